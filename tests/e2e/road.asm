; A road scene, the runner's first demo, kept as a test program: a small moving EGA scene. Mode
; 0Dh, a 70 Hz timer of its own (INT 8 through INT 21h 25h), a keyboard handler (INT 9) that
; tracks the arrow keys held down, a road whose centre line scrolls, a drifting cloud and a car
; that Left and Right steer. A new picture every third tick, each ending at the engine's
; frame-end offset so the runner can interpolate to 60 pictures per second. Escape quits.
bits 16
cpu 8086

%include "dos_program.inc"

TIMER_DIVISOR equ 17045         ; 1193182 / 17045 = 70 Hz
DRAW_EVERY equ 3
ROAD_LEFT equ 12                ; byte columns (8 pixels each)
ROAD_WIDTH equ 16
HORIZON equ 80
CAR_ROW equ 160

MZ_HEADER

; fill_rect with the row, byte column, width in bytes, height and colour given as immediates
; or registers
%macro rect 5
    mov di, (%1) * 40 + (%2)
    mov bx, %3
    mov cx, %4
    mov al, %5
    call fill_rect
%endmacro

start:
    push cs
    pop ds
    mov ax, 000Dh
    int 10h
    set_vector 08h, timer_handler
    set_vector 09h, key_handler
    set_timer_divisor TIMER_DIVISOR
    mov dx, msg_hello
    mov ah, 09h
    int 21h

main_loop:
    mov ah, 01h
    int 16h
    jz .draw
    mov ah, 00h
    int 16h
    cmp ah, 01h                 ; Escape
    jne .draw
    mov dx, msg_bye
    mov ah, 09h
    int 21h
    mov ax, 4C00h
    int 21h
.draw:
    mov ax, [ticks]
    sub ax, [drawn_at]
    cmp ax, DRAW_EVERY
    jb main_loop
    mov ax, [ticks]
    mov [drawn_at], ax
    call steer
    call draw_scene
    call FRAME_END
    jmp main_loop

steer:
    cmp byte [left_held], 0
    je .right
    cmp byte [car_x], ROAD_LEFT
    jbe .right
    dec byte [car_x]
.right:
    cmp byte [right_held], 0
    je .done
    cmp byte [car_x], ROAD_LEFT + ROAD_WIDTH - 3
    jae .done
    inc byte [car_x]
.done:
    ret

draw_scene:
    push es
    mov ax, 0A000h
    mov es, ax
    cld
    mov dx, 3C4h
    mov al, 2                   ; map mask; 3C5h below then takes the planes
    out dx, al
    rect 0, 0, 40, HORIZON, 9                           ; sky
    rect 8, 33, 3, 16, 14                               ; sun
    rect HORIZON, 0, 40, 200 - HORIZON, 2               ; grass
    rect HORIZON, ROAD_LEFT, ROAD_WIDTH, 200 - HORIZON, 8
    rect HORIZON, ROAD_LEFT - 1, 1, 200 - HORIZON, 15   ; kerbs
    rect HORIZON, ROAD_LEFT + ROAD_WIDTH, 1, 200 - HORIZON, 15
    call draw_cloud
    call draw_dashes
    call draw_car
    add word [scroll], 3
    inc word [cloud_pos]
    pop es
    ret

draw_cloud:
    mov ax, [cloud_pos]
    mov cl, 2
    shr ax, cl
    xor dx, dx
    mov bx, 36
    div bx                      ; DX = column 0..35
    mov di, 20 * 40
    add di, dx
    mov bx, 4
    mov cx, 10
    mov al, 15
    call fill_rect
    ret

; six dashes 20 rows apart, moving down the road with `scroll`
draw_dashes:
    mov si, 0
.next:
    mov ax, si
    mov bx, 20
    mul bx
    add ax, [scroll]
    xor dx, dx
    mov bx, 200 - HORIZON
    div bx                      ; DX = 0..119
    mov ax, dx
    add ax, HORIZON
    mov cx, 10                  ; height, clipped at the bottom row
    mov bx, 200
    sub bx, ax
    cmp cx, bx
    jbe .fits
    mov cx, bx
.fits:
    mov bx, 40
    mul bx
    add ax, ROAD_LEFT + ROAD_WIDTH / 2 - 1
    mov di, ax
    mov bx, 2
    mov al, 15
    push si
    call fill_rect
    pop si
    inc si
    cmp si, 6
    jb .next
    ret

draw_car:
    mov al, [car_x]
    xor ah, ah
    mov di, CAR_ROW * 40
    add di, ax
    push di
    mov bx, 3
    mov cx, 24
    mov al, 4                   ; body
    call fill_rect
    pop di
    add di, 4 * 40
    mov bx, 3
    mov cx, 6
    mov al, 11                  ; windscreen
    call fill_rect
    ret

; DI = first byte, BX = width in bytes, CX = rows, AL = colour; ES = A000h, 3C4h index = 2
fill_rect:
    mov [fill_colour], al
    mov dx, 3C5h
.row:
    push cx
    push di
    mov al, 0Fh
    out dx, al
    mov cx, bx
    xor al, al
    rep stosb
    pop di
    push di
    mov al, [fill_colour]
    out dx, al
    mov cx, bx
    mov al, 0FFh
    rep stosb
    pop di
    add di, 40
    pop cx
    loop .row
    ret

timer_handler:
    counting_timer_handler ticks

; make codes set, break codes clear the held flags of the two arrows
key_handler:
    push ax
    in al, 60h
    cmp al, 4Bh
    jne .not_left
    mov byte [cs:left_held], 1
.not_left:
    cmp al, 0CBh
    jne .not_left_up
    mov byte [cs:left_held], 0
.not_left_up:
    cmp al, 4Dh
    jne .not_right
    mov byte [cs:right_held], 1
.not_right:
    cmp al, 0CDh
    jne .done
    mov byte [cs:right_held], 0
.done:
    mov al, 20h
    out 20h, al
    pop ax
    iret

ticks: dw 0
drawn_at: dw 0
scroll: dw 0
cloud_pos: dw 0
car_x: db ROAD_LEFT + ROAD_WIDTH / 2 - 1
left_held: db 0
right_held: db 0
fill_colour: db 0
msg_hello: db '[DEMO] Torvane demo scene: Left/Right steer, F9 interpolation, F10 C64 colours, '
           db 'Escape quits', 10, '$'
msg_bye: db '[DEMO] Bye', 10, '$'

    times FRAME_END - ($ - $$) db 0
frame_end:
    ret

MZ_END
