; A small DOS program that exercises the file services the way a game does: open with a drive
; and folder in front, read, seek from each origin, refuse a negative position, create, write,
; truncate, delete, be refused a create through a link out of the folder, open through the 8.3
; form, list the folder with FindFirst/FindNext and read attributes. It prints what it finds
; with function 09h (and through handles 1 and 2), so the test can compare the whole standard
; output. Only plain 8086 instructions.
bits 16
cpu 8086

%include "dos_program.inc"

MZ_HEADER

; 8086 conditional jumps reach only 127 bytes, so the far ones go around a plain jump
%macro fail_if_carry 0
    jnc %%ok
    jmp failed
%%ok:
%endmacro

%macro fail_unless_carry 0
    jc %%ok
    jmp failed
%%ok:
%endmacro

start:
    push cs
    pop ds
    mov dx, dta                 ; the search record lands in our own data
    mov ah, 1Ah
    int 21h

    ; open with a drive and folder in front: only the last part is looked up
    mov dx, name_track
    mov ax, 3D00h
    int 21h
    fail_if_carry
    mov [handle], ax
    print text_open
    call print_ax_line

    mov cx, 4                   ; the first four bytes
    call read_and_echo

    mov ax, 4202h               ; 3 bytes back from the end
    mov cx, 0FFFFh
    mov dx, 0FFFDh
    call seek
    print text_seek
    call print_dx_ax_line
    mov cx, 16                  ; asks for more than is left
    call read_and_echo

    mov bx, [handle]            ; at the end: nothing more
    mov cx, 16
    mov dx, buffer
    mov ah, 3Fh
    int 21h
    print text_eof
    call print_ax_line

    mov ax, 4200h               ; to 1 from the start, then 2 on from there
    xor cx, cx
    mov dx, 1
    call seek
    mov ax, 4201h
    xor cx, cx
    mov dx, 2
    call seek
    mov cx, 2
    call read_and_echo

    mov ax, 4200h               ; before the start of the file
    mov cx, 0FFFFh
    mov dx, 0FFFFh
    call seek
    fail_unless_carry
    print text_negative

    mov bx, [handle]
    mov ah, 3Eh
    int 21h

    ; a new file: create, write, close, open again and read it back
    mov dx, name_new
    xor cx, cx
    mov ah, 3Ch
    int 21h
    fail_if_carry
    mov [handle], ax
    print text_create
    call print_ax_line
    mov bx, [handle]
    mov cx, 7
    mov dx, text_written
    mov ah, 40h
    int 21h
    mov bx, [handle]
    mov ah, 3Eh
    int 21h
    mov dx, name_new
    mov ax, 3D00h
    int 21h
    fail_if_carry
    mov [handle], ax
    print text_open
    call print_ax_line
    mov bx, [handle]
    mov cx, 16
    mov dx, buffer
    mov ah, 3Fh
    int 21h
    mov cx, ax                  ; echo through handle 1 ...
    mov bx, 1
    mov dx, buffer
    mov ah, 40h
    int 21h
    mov cx, 2                   ; ... and handle 2, which is standard output too
    mov bx, 2
    mov dx, text_bang
    mov ah, 40h
    int 21h
    mov bx, [handle]
    mov ah, 3Eh
    int 21h

    ; creating an existing file empties it
    mov dx, name_old
    xor cx, cx
    mov ah, 3Ch
    int 21h
    fail_if_carry
    mov [handle], ax
    print text_create
    call print_ax_line
    mov ax, 4202h
    xor cx, cx
    xor dx, dx
    call seek
    print text_size
    call print_dx_ax_line
    mov bx, [handle]
    mov ah, 3Eh
    int 21h

    ; delete it; opening it afterwards fails with "file not found"
    mov dx, name_old
    mov ah, 41h
    int 21h
    mov dx, name_old
    mov ax, 3D00h
    int 21h
    fail_unless_carry
    print text_gone
    call print_ax_line

    ; a create through a link out of the game folder is denied; deleting the link removes only
    ; the link; deleting a missing file says "file not found"
    mov dx, name_link
    xor cx, cx
    mov ah, 3Ch
    int 21h
    fail_unless_carry
    print text_denied
    call print_ax_line
    mov dx, name_link
    mov ah, 41h
    int 21h
    fail_if_carry
    mov dx, name_never
    mov ah, 41h
    int 21h
    fail_unless_carry
    print text_missing
    call print_ax_line

    ; the host name is longer than 8.3
    mov dx, name_long
    mov ax, 3D00h
    int 21h
    fail_if_carry
    mov [handle], ax
    print text_open
    call print_ax_line
    mov cx, 16
    call read_and_echo

    ; list the folder
    mov dx, pattern_all
    xor cx, cx
    mov ah, 4Eh
    int 21h
    fail_if_carry
.next_entry:
    call print_dta_entry
    mov ah, 4Fh
    int 21h
    jnc .next_entry
    print text_end
    call print_ax_line

    mov dx, name_new
    mov ax, 4300h
    int 21h
    fail_if_carry
    print text_attr
    mov ax, cx
    call print_ax_line

    mov ax, 4C00h
    int 21h

failed:
    print text_failed
    mov ax, 4C01h
    int 21h

; seek on [handle] with AX, CX:DX as given; DX:AX and CF as DOS returns them
seek:
    mov bx, [handle]
    int 21h
    ret

; reads up to CX bytes from [handle] and writes what came, then a new line
read_and_echo:
    mov bx, [handle]
    mov dx, buffer
    mov ah, 3Fh
    int 21h
    mov bx, ax
    mov byte [buffer + bx], '$'
    print buffer
    print text_newline
    ret

; the name from the search record (13 bytes at most, maybe without a zero), a space, the low
; word of the size, a new line
print_dta_entry:
    mov si, dta + 1Eh
    mov di, name_out
    mov cx, 13
.copy:
    mov al, [si]
    cmp al, 0
    je .copied
    mov [di], al
    inc si
    inc di
    dec cx
    jnz .copy
.copied:
    mov byte [di], '$'
    print name_out
    print text_space
    mov ax, [dta + 1Ah]
    call print_ax_line
    ret

print_dx_ax_line:
    push ax
    mov ax, dx
    call print_ax
    pop ax
print_ax_line:
    call print_ax
    print text_newline
    ret

; AX as four hexadecimal digits through function 06h
print_ax:
    push ax
    push cx
    push dx
    mov cx, 4
.digit:
    push cx
    mov cl, 4
    rol ax, cl
    pop cx
    push ax
    and al, 0Fh
    cmp al, 10
    jb .decimal
    add al, 'A' - '0' - 10
.decimal:
    add al, '0'
    mov dl, al
    mov ah, 06h
    int 21h
    pop ax
    dec cx
    jnz .digit
    pop dx
    pop cx
    pop ax
    ret

name_track      db 'C:\GAME\TRACK1.DAT', 0
name_new        db 'NEW.TXT', 0
name_old        db 'OLD.TMP', 0
name_long       db 'LONGFILE.DAT', 0
name_link       db 'LINKOUT2.TXT', 0
name_never      db 'NEVER.DAT', 0
pattern_all     db '*.*', 0
text_open       db 'open $'
text_create     db 'create $'
text_seek       db 'seek $'
text_size       db 'size $'
text_eof        db 'eof $'
text_gone       db 'gone $'
text_denied     db 'denied $'
text_missing    db 'missing $'
text_end        db 'end $'
text_attr       db 'attr $'
text_negative   db 'negative seek refused', 10, '$'
text_failed     db 'unexpected DOS answer', 10, '$'
text_written    db 'written'
text_bang       db '!', 10
text_space      db ' $'
text_newline    db 10, '$'
handle          dw 0
buffer          times 32 db 0
name_out        times 14 db 0
dta             times 43 db 0
MZ_END
