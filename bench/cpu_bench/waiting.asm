; A program that spends its time waiting, as a game does between its pictures: a 70 Hz timer
; of its own (INT 8 through INT 21h 25h), a main loop that polls INT 16h for a key and compares
; the tick count, and a small piece of work every third tick (a counter and a word of the
; picture written, then the engine's frame-end offset). Escape ends it.
bits 16
cpu 8086

%include "dos_program.inc"

TIMER_DIVISOR equ 17045         ; 1193182 / 17045 = 70 Hz
WORK_EVERY equ 3

MZ_HEADER

start:
    push cs
    pop ds
    mov ax, 000Dh
    int 10h
    set_vector 08h, timer_handler
    set_timer_divisor TIMER_DIVISOR

main_loop:
    mov ah, 01h
    int 16h
    jz .wait
    mov ah, 00h
    int 16h
    cmp ah, 01h                 ; Escape
    jne .wait
    mov ax, 4C00h
    int 21h
.wait:
    mov ax, [ticks]
    sub ax, [worked_at]
    cmp ax, WORK_EVERY
    jb main_loop
    mov ax, [ticks]
    mov [worked_at], ax
    call work
    call FRAME_END
    jmp main_loop

work:
    push es
    mov ax, 0A000h
    mov es, ax
    inc word [pictures]
    mov ax, [pictures]
    mov [es:0], ax
    pop es
    ret

timer_handler:
    counting_timer_handler ticks

ticks: dw 0
worked_at: dw 0
pictures: dw 0

    times FRAME_END - ($ - $$) db 0
    ret

MZ_END
