; Save-state fixture: reads the EGA input status port 3DAh once per BIOS tick and prints what it
; gave. Every read flips the port's retrace bits, so the value printed depends on how many reads
; came before it: a load that lost their count prints the other value from then on.
bits 16
cpu 8086

%include "dos_program.inc"

MZ_HEADER

start:
    push cs
    pop ds
    mov ax, 40h
    mov es, ax
    mov bx, [es:6Ch]
wait_tick:
    cmp bx, [es:6Ch]
    je wait_tick
    mov bx, [es:6Ch]
    mov dx, 3DAh
    in al, dx
    add al, '0'                 ; the port gives 00h or 09h
    mov [digit], al
    print msg_status
    jmp wait_tick

msg_status: db 'status 0'
digit: db '0', 10, '$'

MZ_END
