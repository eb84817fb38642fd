; Idle skipping fixture: code that is rewritten while the program waits. The main loop waits for
; a tick, then rewrites the immediate of an ADD inside the loop it runs in. Every eighth tick the
; timer handler turns the two-byte `jmp $` at `spin` into a jump to the next instruction, which
; releases the program from the spin; the spin then restores itself.
bits 16
cpu 8086

%include "dos_program.inc"

MZ_HEADER

start:
    push cs
    pop ds
    set_vector 08h, timer_handler
    set_timer_divisor 11932     ; 100 Hz

main_loop:
    mov ah, 01h
    int 16h
    mov ax, [ticks]
    cmp ax, [seen]
    je main_loop
    mov [seen], ax
    inc byte [cs:patched + 4]   ; the ADD's immediate
patched:
    db 83h, 06h                 ; add word [total], imm8
    dw total
    db 0
    test ax, 3
    jnz main_loop
spin:
    jmp short spin              ; rewritten to `jmp short $+2` by the timer handler
    mov byte [cs:spin + 1], 0FEh
    jmp main_loop

timer_handler:
    inc word [cs:ticks]
    test word [cs:ticks], 7
    jnz .done
    mov byte [cs:spin + 1], 0   ; releases the spin
.done:
    iret

ticks: dw 0
seen: dw 0
total: dw 0

MZ_END
