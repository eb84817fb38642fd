; A wild program's idle loop, as many DOS programs wait: an unserved DOS function and an
; unimplemented HLT at every pass. Run for a few frames it passes millions of times; the runner's
; output must still stay a few lines long.
%include "dos_program.inc"
MZ_HEADER

start:
    mov ax, 2A00h       ; get date: not served, logged as unhandled
    int 21h
    sti
    hlt                 ; "[UNHANDLED] Hlt"
    jmp start

MZ_END
