; The unpacker that runs on a real PC in front of a packed program: the 18-byte EXEPACK header
; (the packer fills in its fields), the code, the error text, and then, appended by the packer,
; the relocation table of 16 groups (a count, then that many offsets).
;
; DOS starts it at CS:0012 with DS = ES = PSP. The packed data lies from the image start (PSP +
; 10h paragraphs) up to this segment: operand bytes, a count word and an opcode per command,
; read from the top down, with 0FFh padding above the first command. The image is rebuilt from
; the top down into the same memory, so the packer guarantees that no write overtakes a byte
; still to be read; below the final command the image already stands where it belongs.
;
; Build: nasm -f bin stub.asm (the packer embeds the result)
        bits 16
        cpu 8086
        org 0

STUB_LENGTH equ 283             ; code and text after the header, as in EXEPACK's own stubs
MESSAGE_LENGTH equ 22           ; "Packed file is corrupt": the unpacker finds the table after it
MAX_COUNT   equ 0FFF0h          ; the largest count a command may carry

real_ip:        dw 0
real_cs:        dw 0            ; relative; the image segment is added before the jump
mem_start:      dw 0            ; filled in at run time: the image segment
exepack_size:   dw 0            ; header + code + text + relocation table
real_sp:        dw 0
real_ss:        dw 0
dest_len:       dw 0            ; paragraphs of the unpacked image
skip_len:       dw 1
signature:      db "RB"

start:
        mov ax, es
        add ax, 10h             ; image segment
        push cs
        pop ds
        mov [mem_start], ax
        mov bx, cs              ; the packed data ends where this segment begins
        mov dx, ax
        add dx, [dest_len]      ; the unpacked image ends here
        std                     ; everything moves from the top down
        cmp dx, bx
        jbe unpack              ; it ends below us: nothing here is overwritten
        ; Move header, code and table to the end of the unpacked image. The target lies above
        ; the source and may overlap it, so copy from the top down.
        mov es, dx
        mov cx, [exepack_size]
        mov si, cx
        dec si
        mov di, si
        rep movsb
        push es
        mov ax, unpack
        push ax
        retf

unpack:                         ; bx = end of the packed data, dx = end of the image
        mov ds, bx
        xor si, si
        mov es, dx
        xor di, di
.padding:                       ; also where each next opcode is read: none is 0FFh
        call source_byte
        cmp al, 0FFh
        je .padding
.command:
        mov dl, al              ; opcode
        call source_byte
        mov ch, al              ; the count's high byte lies above its low byte
        call source_byte
        mov cl, al
        mov al, dl
        and al, 0FEh
        cmp al, 0B2h            ; copy: the count bytes below
        je .block
        cmp al, 0B0h            ; fill: one byte below, repeated count times
        jne corrupt
        call source_byte
.block:                         ; one REP: the packer keeps every count at or below 0FFF0h
        call normalise
        dec di
        test dl, 2
        jz .store
        dec si
        rep movsb
        inc si
        jmp short .stored
.store:
        rep stosb
.stored:
        inc di
        test dl, 1              ; final command: the rest of the image is in place
        jz .padding

; Adds the image segment to every word the table names; group k covers the k-th 64 KiB.
relocate:
        cld
        push cs
        pop ds
        mov si, relocation_table
        mov bp, [mem_start]
        mov dx, bp
.group:
        lodsw
        mov cx, ax
        jcxz .next_group
        mov es, dx
.entry:
        lodsw
        mov di, ax
        add [es:di], bp
        loop .entry
.next_group:
        add dx, 1000h
        cmp dx, bp              ; sixteen groups bring it round to the image segment again
        jne .group

        ; The program starts as DOS would start it unpacked: DS = ES = PSP, its own stack.
        add [real_cs], bp
        add [real_ss], bp
        sub bp, 10h
        cli
        mov ss, [real_ss]
        mov sp, [real_sp]
        sti
        mov ds, bp
        mov es, bp
        xor ax, ax
        jmp far [cs:real_ip]

corrupt:
        push cs
        pop ds
        mov ah, 40h
        mov bx, 2               ; standard error
        mov cx, MESSAGE_LENGTH
        mov dx, message
        int 21h
        mov ax, 4CFFh
        int 21h

; al = the byte below DS:SI, which moves down by one.
source_byte:
        call normalise
        dec si
        mov al, [si]
        ret

; DS:SI and ES:DI point just above the bytes still to be handled. Both are rewritten to the same
; addresses with the offset at least MAX_COUNT (or, low in memory, the whole address in the
; offset), so that a block of up to MAX_COUNT bytes below them never crosses offset 0. The
; segment never goes below 0, which would reach past 1 MiB with the A20 line enabled.
; Keeps ax, cx and dx.
normalise:
        push cx
        mov cl, 4
        mov bx, ds
        mov bp, si
        call .pointer
        mov ds, bx
        mov si, bp
        mov bx, es
        mov bp, di
        call .pointer
        mov es, bx
        mov di, bp
        pop cx
        ret
.pointer:                       ; bx:bp in, the same address out
        push bp
        shr bp, cl
        add bx, bp
        pop bp
        and bp, 0Fh
        sub bx, MAX_COUNT >> 4
        jb .low
        or bp, MAX_COUNT
        ret
.low:
        add bx, MAX_COUNT >> 4
        shl bx, cl
        add bp, bx
        xor bx, bx
        ret

%if ($ - start) > STUB_LENGTH - MESSAGE_LENGTH
%error "the stub's code has outgrown its fixed length"
%endif
        times STUB_LENGTH - MESSAGE_LENGTH - ($ - start) db 0
message:
        db "Packed file is corrupt"
%if $ - message != MESSAGE_LENGTH
%error "the error text must keep its length"
%endif
relocation_table:
