; Idle skipping fixture: waiting with interrupts disabled. The program installs a timer handler,
; clears IF and polls INT 16h for a key; the ticks pile up unanswered meanwhile. Each key is
; printed, then the program enables interrupts until two ticks have come and waits again.
bits 16
cpu 8086

%include "dos_program.inc"

MZ_HEADER

start:
    push cs
    pop ds
    set_vector 08h, timer_handler

wait_key:
    cli
.poll:
    mov ah, 01h
    int 16h
    jz .poll
    mov ah, 00h
    int 16h
    mov [key], al
    print msg_key
    mov ax, [ticks]
    add ax, 2
    sti
.ticks:
    cmp [ticks], ax
    jb .ticks
    jmp wait_key

timer_handler:
    inc word [cs:ticks]
    iret

ticks: dw 0
msg_key: db 'key '
key: db '?', 10, '$'

MZ_END
