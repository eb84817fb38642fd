; CPU-bound DOS program for the interpreter benchmark: moves, ALU, shifts, a data-dependent
; branch, a call, push/pop and a loop in the inner body, then REP MOVSW and REP STOSB once per
; outer pass. Both sides of the branch execute the same number of instructions, so the count is
; exact: 7 + OUTER * (1 + INNER * 19 + 9) + 1 up to the final INT 21h (not counted).
; OUTER and INNER come from the build (nasm -D), as the benchmark computes the same count.
bits 16
cpu 8086

%include "dos_program.inc"

MZ_HEADER 0x1100                ; room for the ES buffer

start:
    mov ax, cs
    mov ds, ax
    add ax, 0x1000
    mov es, ax
    xor bx, bx
    xor si, si
    mov bp, OUTER
outer:
    mov cx, INNER
inner:
    mov ax, [table + bx]
    add ax, si
    xor dx, ax
    shl ax, 1
    sub si, ax
    and dx, 0x0FF0
    cmp ax, dx
    jb .below
    inc bx
    jmp .join
.below:
    dec bx
    nop
.join:
    mov [scratch], ax
    call mix
    push ax
    pop dx
    loop inner

    mov si, table
    xor di, di
    mov cx, 64
    rep movsw
    mov cx, 256
    mov al, 0x55
    rep stosb
    dec bp
    jnz outer

    mov ax, 0x4C00
    int 0x21

mix:
    add bx, 2
    and bx, 0x3E
    sar dx, 1
    ret

scratch:
    dw 0
table:
%assign i 0
%rep 64
    dw (i * 40503) & 0xFFFF
%assign i i + 1
%endrep

MZ_END
