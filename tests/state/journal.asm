; Save-state test program: keeps two files open for its whole run and works on them a little at
; every tenth timer tick (100 Hz): reads the next byte of INPUT.DAT (back to its start at the
; end), appends a line about it to JOURNAL.TXT and prints the same line, sounds the byte as a
; speaker pitch, and draws a bar of it into the EGA planes, passing the engine's frame-end offset
; after each picture. After ROUNDS rounds it closes both files and ends. A run saved and loaded
; anywhere in between must write, print, sound and show exactly what an unbroken run does.
bits 16
cpu 8086

%include "dos_program.inc"

ROUNDS equ 40
TICKS_PER_ROUND equ 10

MZ_HEADER

start:
    push cs
    pop ds
    mov ax, 000Dh
    int 10h
    set_vector 08h, timer_handler
    set_timer_divisor 11932     ; 100 Hz
    mov dx, input_name
    mov ax, 3D00h               ; open, read only
    int 21h
    jc failed
    mov [input], ax
    mov dx, journal_name
    mov cx, 0
    mov ah, 3Ch                 ; create
    int 21h
    jc failed
    mov [journal], ax
    mov al, 0B6h                ; channel 2, low then high byte, square wave
    out 43h, al

round:
    mov ax, [ticks]
    sub ax, [round_at]
    cmp ax, TICKS_PER_ROUND
    jb round
    mov ax, [ticks]
    mov [round_at], ax
    call read_byte
    call write_line
    call sound
    call draw
    call FRAME_END
    inc word [rounds]
    cmp word [rounds], ROUNDS
    jb round

    mov bx, [input]
    mov ah, 3Eh
    int 21h
    mov bx, [journal]
    mov ah, 3Eh
    int 21h
    in al, 61h
    and al, 0FCh
    out 61h, al
    print msg_done
    mov ax, 4C00h
    int 21h

failed:
    print msg_failed
    mov ax, 4C01h
    int 21h

; The next byte of INPUT.DAT into [byte_read]; at the end of the file, from its start again.
read_byte:
    mov bx, [input]
    mov dx, byte_read
    mov cx, 1
    mov ah, 3Fh
    int 21h
    cmp ax, 1
    je .done
    mov bx, [input]
    mov ax, 4200h               ; seek from the start
    xor cx, cx
    xor dx, dx
    int 21h
    jmp read_byte
.done:
    ret

; "round RRRR tick TTTT byte C" with CR LF, into the journal and onto standard output.
write_line:
    mov ax, [rounds]
    mov di, line_round
    call hex16
    mov ax, [ticks]
    mov di, line_tick
    call hex16
    mov al, [byte_read]
    mov [line_byte], al
    mov bx, [journal]
    mov dx, line
    mov cx, line_end - line
    mov ah, 40h
    int 21h
    mov bx, 1
    mov dx, line
    mov cx, line_end - line
    mov ah, 40h
    int 21h
    ret

; The byte as a pitch: divisor byte * 64, gate on for odd bytes.
sound:
    mov al, [byte_read]
    xor ah, ah
    mov cl, 6
    shl ax, cl
    out 42h, al
    mov al, ah
    out 42h, al
    in al, 61h
    and al, 0FCh
    test byte [byte_read], 1
    jz .gate
    or al, 3
.gate:
    out 61h, al
    ret

; A bar of colour (byte & 15) on row (rounds * 4), 40 bytes wide, through map mask all planes.
draw:
    mov ax, 0A000h
    mov es, ax
    mov dx, 3C4h
    mov al, 2
    out dx, al
    inc dx
    mov al, [byte_read]
    and al, 0Fh
    out dx, al
    mov ax, [rounds]
    mov cl, 2
    shl ax, cl
    mov bx, 40
    mul bx
    mov di, ax
    mov cx, 40
    mov al, 0FFh
    rep stosb
    ret

; AX as four upper-case hex digits at DS:DI.
hex16:
    mov cx, 4
.digit:
    push cx
    mov cl, 4
    rol ax, cl
    pop cx
    mov bl, al
    and bl, 0Fh
    add bl, '0'
    cmp bl, '9'
    jbe .store
    add bl, 'A' - '9' - 1
.store:
    mov [di], bl
    inc di
    loop .digit
    ret

timer_handler:
    counting_timer_handler ticks

ticks dw 0
round_at dw 0
rounds dw 0
input dw 0
journal dw 0
byte_read db 0
input_name db 'INPUT.DAT', 0
journal_name db 'JOURNAL.TXT', 0
line db 'round '
line_round db '0000 tick '
line_tick db '0000 byte '
line_byte db '?', 13, 10
line_end:
msg_done db 'journal done', 13, 10, '$'
msg_failed db 'journal cannot open its files', 13, 10, '$'

    times FRAME_END - ($ - $$) db 0
frame_end:
    ret

MZ_END
