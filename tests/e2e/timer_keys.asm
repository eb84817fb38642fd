; End-to-end test program for the interactive loop: sets EGA mode 0Dh, installs its own INT 8
; and INT 9 handlers through INT 21h 25h, runs PIT channel 0 at 100 Hz (divisor 11932), counts
; the ticks, redraws the planes every fifth tick (background colour plus a white bar that moves
; with the ticks), passes the engine's frame-end offset after each picture, and reacts to keys:
; R, G and B pick the background colour, Escape ends the program. Every key is reported with
; the tick counts and what the INT 9 handler saw, in hexadecimal, through function 09h.
bits 16
cpu 8086

%include "dos_program.inc"

DRAW_EVERY equ 5                ; ticks per picture: 20 pictures per second at 100 Hz

MZ_HEADER

start:
    push cs
    pop ds
    mov ax, 000Dh
    int 10h
    set_vector 08h, timer_handler
    set_vector 09h, key_handler
    set_timer_divisor 11932     ; 100 Hz
    print msg_ready

main_loop:
    cmp word [reported_500], 0
    jne .keys
    cmp word [ticks], 500
    jb .keys
    call report_500
.keys:
    mov ah, 01h
    int 16h
    jz .draw
    mov ah, 00h
    int 16h
    call on_key
.draw:
    mov ax, [ticks]
    sub ax, [drawn_at]
    cmp ax, DRAW_EVERY
    jb main_loop
    mov ax, [ticks]
    mov [drawn_at], ax
    call draw
    call FRAME_END
    jmp main_loop

; AL = ASCII, AH = scan code
on_key:
    cmp ah, 01h
    jne .colour
    print msg_bye
    mov ax, 4C00h
    int 21h
.colour:
    mov bl, 4
    cmp al, 'r'
    je .set
    mov bl, 2
    cmp al, 'g'
    je .set
    mov bl, 1
    cmp al, 'b'
    je .set
    jmp .report
.set:
    mov [background], bl
.report:
    push ax
    print msg_key
    pop ax
    push ax
    mov al, ah
    call print_hex8             ; scan code
    print msg_space
    pop ax
    call print_hex8             ; ASCII
    call print_counts
    print msg_int9
    mov ax, [int9_count]
    call print_hex16
    print msg_port60
    mov al, [int9_code]
    call print_hex8
    print msg_newline
    ret

report_500:
    mov word [reported_500], 1
    print msg_500
    call print_counts
    print msg_newline
    ret

; " ticks TTTT bios BBBB": our own count and the BIOS word at 0000:046C, read together
print_counts:
    cli
    mov ax, [ticks]
    push ds
    xor bx, bx
    mov ds, bx
    mov bx, [046Ch]
    pop ds
    sti
    push bx
    push ax
    print msg_ticks
    pop ax
    call print_hex16
    print msg_bios
    pop ax
    call print_hex16
    ret

draw:
    push es
    mov ax, 0A000h
    mov es, ax
    cld
    mov dx, 3C4h
    mov al, 2                   ; map mask
    out dx, al
    inc dx
    mov al, 0Fh
    out dx, al
    xor di, di
    xor ax, ax
    mov cx, 4000
    rep stosw                   ; all planes clear
    mov al, [background]
    out dx, al
    xor di, di
    mov ax, 0FFFFh
    mov cx, 4000
    rep stosw                   ; the background colour's planes set
    mov al, 0Fh
    out dx, al
    mov ax, [ticks]             ; bar column = (ticks / 5) mod 40
    xor dx, dx
    mov bx, DRAW_EVERY
    div bx
    xor dx, dx
    mov bx, 40
    div bx
    mov di, dx
    mov cx, 200
    mov al, 0FFh
.bar:
    mov [es:di], al
    add di, 40
    loop .bar
    pop es
    ret

timer_handler:
    counting_timer_handler ticks

key_handler:
    push ax
    in al, 60h
    mov [cs:int9_code], al
    inc word [cs:int9_count]
    mov al, 20h
    out 20h, al
    pop ax
    iret

print_hex16:
    push ax
    mov al, ah
    call print_hex8
    pop ax
    ; fall through for the low byte
print_hex8:
    push ax
    push bx
    push cx
    mov ah, al
    mov bl, al
    mov cl, 4
    shr bl, cl
    xor bh, bh
    mov al, [hex_digits + bx]
    mov [hex_out], al
    mov bl, ah
    and bl, 0Fh
    mov al, [hex_digits + bx]
    mov [hex_out + 1], al
    print hex_out
    pop cx
    pop bx
    pop ax
    ret

ticks: dw 0
drawn_at: dw 0
reported_500: dw 0
int9_count: dw 0
int9_code: db 0
background: db 1
hex_digits: db '0123456789ABCDEF'
hex_out: db '00$'
msg_ready: db '[TEST] ready', 10, '$'
msg_bye: db '[TEST] bye', 10, '$'
msg_key: db '[TEST] key $'
msg_space: db ' $'
msg_ticks: db ' ticks $'
msg_bios: db ' bios $'
msg_int9: db ' int9 $'
msg_port60: db ' port60 $'
msg_500: db '[TEST] 500 ticks:$'
msg_newline: db 10, '$'

    times FRAME_END - ($ - $$) db 0
frame_end:
    ret

MZ_END
