; End-to-end program for the PC speaker: runs PIT channel 0 at about 60 Hz (divisor 19886, one
; tick per presented frame), counts its ticks in an INT 8 handler, and plays a table of tones
; through PIT channel 2 and the gate bits of port 61h, each held for a number of ticks. Then it
; closes the gate and ends. The table is what the test expects to hear.
bits 16
cpu 8086

%include "dos_program.inc"

MZ_HEADER

start:
    push cs
    pop ds
    set_vector 08h, timer_handler
    set_timer_divisor 19886     ; 60 Hz
    sti
    mov si, tones
.next:
    mov bx, [si]                ; channel 2 divisor
    mov cl, [si + 2]            ; gate bits for port 61h
    mov dx, [si + 3]            ; ticks to hold, 0 ends the table
    add si, 5
    test dx, dx
    jz .done
    mov al, 0B6h                ; channel 2, low then high byte, square wave
    out 43h, al
    mov al, bl
    out 42h, al
    mov al, bh
    out 42h, al
    in al, 61h
    and al, 0FCh
    or al, cl
    out 61h, al
    add dx, [ticks]
.wait:
    cmp [ticks], dx
    jb .wait
    jmp .next
.done:
    in al, 61h
    and al, 0FCh
    out 61h, al
    mov ax, 4C00h
    int 21h

timer_handler:
    counting_timer_handler ticks

ticks: dw 0

; divisor, gate bits, ticks
tones:
    dw 1193
    db 0
    dw 6                        ; gate closed: silence
    dw 1193
    db 3
    dw 12                       ; 1000 Hz
    dw 2712
    db 3
    dw 12                       ; 439 Hz (1193182 / 2712 = 439.96, whole Hz only)
    dw 2712
    db 1
    dw 6                        ; timer gate alone: silence, the phase waits
    dw 2712
    db 3
    dw 6                        ; 439 Hz again, from where it stopped
    dw 60000
    db 3
    dw 6                        ; 19 Hz: too low to hear
    dw 80
    db 3
    dw 6                        ; 14914 Hz: the top of the range
    dw 80
    db 0
    dw 30                       ; gate closed: the last tone is well over before the end
    dw 0
    db 0
    dw 0

MZ_END
