; Idle skipping fixture: waiting for the vertical retrace by polling port 3DAh, as games time
; their drawing. Every read of that port toggles what it returns, so this loop is never idle;
; each retrace seen is counted and every 1000th one printed.
bits 16
cpu 8086

%include "dos_program.inc"

MZ_HEADER

start:
    push cs
    pop ds
    mov dx, 3DAh
wait_retrace:
    in al, dx
    test al, 8
    jz wait_retrace
    inc word [retraces]
    mov ax, [retraces]
    xor dx, dx
    mov bx, 1000
    div bx
    mov dx, 3DAh
    test ax, ax
    jz wait_retrace
    cmp word [reported], ax
    je wait_retrace
    mov [reported], ax
    print msg_thousand
    jmp wait_retrace

retraces: dw 0
reported: dw 0
msg_thousand: db 'another 1000 retraces', 10, '$'

MZ_END
