; Torvane demo race: our own small racing game for the emulated PC, played when the real game's
; files are absent. It uses the machine as a 1988 racing game does: EGA mode 0Dh drawn through
; the sequencer and the graphics controller, its own INT 8 (PIT channel 0 at 100 Hz, one picture
; every fifth tick) and INT 9 (port 60h) handlers, the engine tone on PIT channel 2 and port 61h,
; and its tracks, sprites and best laps as files in its folder. Each picture ends by calling the
; routine at the engine's frame-end offset, so the runner captures it and interpolates to 60
; pictures per second: the sky band (rows 0-48) moves as one, the road (rows 49-135) row by row,
; and the dashboard (rows 136-199) stays still.
;
; Keys: Up/Down choose a track and Return starts the race; then Up accelerates, Down brakes,
; Left/Right steer. Escape quits.
bits 16
cpu 8086

%include "dos_program.inc"
%include "glyphs.inc"

; draw_text for a text at a fixed place: its label, pixel row, byte column and colour.
%macro text_at 4
    mov si, %1
    mov di, (%2) * SCREEN_PITCH + (%3)
    mov al, %4
    call draw_text
%endmacro

TIMER_DIVISOR equ 11932             ; 1193182 / 11932 = 100 Hz: a lap time in ticks is 1/100 s
TICKS_PER_PICTURE equ 5             ; 20 pictures per second

SCAN_ESCAPE equ 01h
SCAN_RETURN equ 1Ch
SCAN_SPACE equ 39h
SCAN_UP equ 48h
SCAN_LEFT equ 4Bh
SCAN_RIGHT equ 4Dh
SCAN_DOWN equ 50h

; The road: row HORIZON + i for i = 1..ROAD_ROWS, at depth DEPTH_SCALE / i track units, its
; half width i x 7 / 4 pixels (152 at the bottom row, where the road fills the picture).
HORIZON equ 48
ROAD_ROWS equ 87
DEPTH_SCALE equ 12000
NEAREST_DEPTH equ DEPTH_SCALE / ROAD_ROWS
DASHBOARD_ROW equ 136

; Driving, per picture; lateral positions count 256 to the road's edge.
TOP_SPEED equ 150
GRASS_SPEED equ 50
ACCELERATION equ 3
BRAKING equ 8
OFF_ROAD equ 300
LATERAL_LIMIT equ 700
CAR_SIZE equ 110                    ; a car's width against the road's half width
TREE_SIZE equ 70                    ; small enough to stay below the sky band
TREE_SPACING equ 1024
TREE_SIDE equ 440
CAR_HIT_DEPTH equ 220
CAR_HIT_WIDTH equ 170

MZ_HEADER 1000h, program_segment

; The data segment is the program's own, found as a linked DOS program finds it: through a word
; the loader relocates (and the EXEPACK unpacker, through its relocation table).
program_segment: dw 0

start:
    mov ds, [cs:program_segment]
    print msg_hello
    mov ax, 3508h
    int 21h
    mov [old_int8], bx
    mov [old_int8 + 2], es
    mov ax, 3509h
    int 21h
    mov [old_int9], bx
    mov [old_int9 + 2], es
    mov ax, 000Dh
    int 10h
    set_vector 08h, timer_handler
    set_vector 09h, key_handler
    set_timer_divisor TIMER_DIVISOR

    call load_sprites
    jnc .sprites_ok
    print msg_no_sprites
    jmp quit
.sprites_ok:
    call find_tracks
    cmp byte [track_count], 0
    jne .tracks_ok
    print msg_no_tracks
    jmp quit
.tracks_ok:
    xor bx, bx
.best:
    mov al, bl
    push bx
    call read_best_lap
    pop bx
    shl bx, 1
    mov [best_laps + bx], ax
    shr bx, 1
    inc bx
    cmp bl, [track_count]
    jb .best

title:
    call speaker_off
    call video_begin
    call draw_title
.loop:
    call next_picture
    cmp byte [key_hit + SCAN_ESCAPE], 0
    jne quit
    mov al, [selected]
    cmp byte [key_hit + SCAN_UP], 0
    je .not_up
    dec al
    jns .not_up
    mov al, [track_count]
    dec al
.not_up:
    cmp byte [key_hit + SCAN_DOWN], 0
    je .not_down
    inc al
    cmp al, [track_count]
    jb .not_down
    xor al, al
.not_down:
    cmp al, [selected]
    je .same
    mov [selected], al
    call draw_track_list
.same:
    cmp byte [key_hit + SCAN_RETURN], 0
    jne race
    cmp byte [key_hit + SCAN_SPACE], 0
    jne race
    call clear_key_hits
    call FRAME_END
    jmp .loop

race:
    call clear_key_hits
    mov al, [selected]
    mov [current_track], al
    call load_track
    jnc .loaded
    print msg_bad_track
    jmp title
.loaded:
    call start_race
.loop:
    call next_picture
    cmp byte [key_hit + SCAN_ESCAPE], 0
    jne quit
    call clear_key_hits
    call drive
    call move_opponents
    call engine_sound
    call blit_sky
    call draw_road
    call draw_objects
    call update_dashboard
    call FRAME_END
    jmp .loop

; Puts back what the game changed: the speaker, the timer rate, the two vectors, text mode.
quit:
    call speaker_off
    set_timer_divisor 0
    push ds
    lds dx, [old_int8]
    mov ax, 2508h
    int 21h
    pop ds
    push ds
    lds dx, [old_int9]
    mov ax, 2509h
    int 21h
    pop ds
    mov ax, 0003h
    int 10h
    print msg_bye
    mov ax, 4C00h
    int 21h

; Waits for the next picture's tick, takes ES = A000h for drawing, and empties the BIOS key
; buffer, which this game never reads (its own INT 9 handler sees every key).
next_picture:
.wait:
    mov ax, [ticks]
    sub ax, [drawn_at]
    cmp ax, TICKS_PER_PICTURE
    jb .wait
    mov ax, [ticks]
    mov [drawn_at], ax
    mov ax, 0C06h
    mov dl, 0FFh
    int 21h
    call video_begin
    ret

clear_key_hits:
    push es
    push ds
    pop es
    mov di, key_hit
    mov cx, 64
    xor ax, ax
    rep stosw
    pop es
    ret

; ---------------------------------------------------------------------------------------------
; The title picture

draw_title:
    call clear_screen
    mov di, 0
    mov bx, 0
    mov cx, 320
    mov bp, 76
    mov al, 1
    call fill_rect
    ; a chequered band under the name
    mov di, 68 * SCREEN_PITCH
    mov cx, 2
.chequer_row:
    push cx
    mov bx, 0
.square:
    push bx
    mov cx, bx
    add cx, 8
    mov ax, bx
    push cx
    mov cl, 3
    shr ax, cl
    pop cx
    pop bx
    push bx
    add al, [chequer_phase]
    and al, 1
    mov al, 15
    jz .white
    xor al, al
.white:
    mov bp, 4
    call fill_rect
    pop bx
    add bx, 8
    cmp bx, 320
    jb .square
    xor byte [chequer_phase], 1
    add di, 4 * SCREEN_PITCH
    pop cx
    loop .chequer_row
    mov si, text_name
    mov bx, 80
    mov cx, 22
    mov al, 4
    call draw_big_text
    mov si, text_name
    mov bx, 78
    mov cx, 20
    mov al, 14
    call draw_big_text
    text_at text_subtitle, 54, 7, 11
    text_at text_choose, 90, 4, 15
    text_at text_keys, 180, 2, 7
    text_at text_drive, 190, 2, 7
    call draw_track_list
    ret

; One line per track: a marker at the chosen one, the track's name and its best lap.
TRACK_LIST_ROW equ 106
draw_track_list:
    mov al, 12
    mul byte [track_count]
    mov bp, ax
    mov di, TRACK_LIST_ROW * SCREEN_PITCH
    mov bx, 0
    mov cx, 320
    mov al, 0
    call fill_rect
    xor bx, bx
.line:
    push bx
    mov al, 12
    mul bl
    add ax, TRACK_LIST_ROW + 2
    mov cx, SCREEN_PITCH
    mul cx
    mov di, ax
    add di, 4
    cmp bl, [selected]
    jne .name
    push di
    mov di, TRACK_LIST_ROW * SCREEN_PITCH
    mov al, 12
    mul bl
    mov cx, SCREEN_PITCH
    mul cx
    add di, ax
    mov bx, 24
    mov cx, 296
    mov bp, 11
    mov al, 1
    call fill_rect
    pop di
    mov si, text_marker
    mov al, 14
    call draw_text
.name:
    pop bx
    push bx
    add di, 2
    mov al, TITLE_SIZE
    mul bl
    add ax, track_titles
    mov si, ax
    mov ax, di
    mov di, text_buffer
    call copy_title
    mov di, ax
    mov si, text_buffer
    mov al, 15
    call draw_text
    pop bx
    push bx
    add di, TITLE_SIZE + 2
    shl bx, 1
    mov ax, [best_laps + bx]
    call format_time
    mov si, time_text
    mov al, 10
    call draw_text
    pop bx
    inc bx
    cmp bl, [track_count]
    jb .line
    ret

; A track's padded name at SI as a 0-terminated text at DI (DS = ES not needed: plain moves).
copy_title:
    mov cx, TITLE_SIZE
.copy:
    mov dl, [si]
    mov [di], dl
    inc si
    inc di
    loop .copy
    mov byte [di], 0
    ret

; ---------------------------------------------------------------------------------------------
; The race

start_race:
    xor ax, ax
    mov [position], ax
    mov [speed], ax
    mov [lateral], ax
    mov [sky_pos], ax
    mov [sound_left], al
    mov byte [lap], 1
    mov ax, [ticks]
    mov [lap_start], ax
    mov al, [current_track]
    xor ah, ah
    mov bx, ax
    shl bx, 1
    mov ax, [best_laps + bx]
    mov [best_lap], ax
    ; the log line: which track, and its best lap when one was kept
    mov di, msg_buffer
    mov si, msg_racing
    call append
    mov al, [current_track]
    call track_name
    mov si, dx
    call append
    mov si, msg_best
    call append
    mov ax, [best_lap]
    cmp ax, 0FFFFh
    jne .has_best
    mov si, msg_no_best
    call append
    jmp .log
.has_best:
    call format_time
    mov si, time_text
    call append
.log:
    call print_buffer
    call video_begin
    call build_sky
    call clear_screen
    call draw_dashboard
    call speaker_on
    ret

; Speed, steering, the pull of the curve, the grass, and the lap line.
drive:
    mov ax, [speed]
    cmp byte [key_down + SCAN_UP], 0
    je .coast
    add ax, ACCELERATION
    jmp .limit
.coast:
    or ax, ax
    jz .limit
    dec ax
.limit:
    cmp byte [key_down + SCAN_DOWN], 0
    je .no_brake
    sub ax, BRAKING
    jnc .no_brake
    xor ax, ax
.no_brake:
    cmp ax, TOP_SPEED
    jbe .fast_ok
    mov ax, TOP_SPEED
.fast_ok:
    mov bx, [lateral]
    or bx, bx
    jns .abs
    neg bx
.abs:
    cmp bx, OFF_ROAD
    jb .on_road
    cmp ax, GRASS_SPEED
    jbe .on_road
    sub ax, 6
.on_road:
    mov [speed], ax
    ; steering bites harder the faster the car goes
    or ax, ax
    jz .curve
    mov cl, 2
    shr ax, cl
    add ax, 4
    mov bx, ax
    cmp byte [key_down + SCAN_LEFT], 0
    je .not_left
    sub [lateral], bx
    sub word [sky_pos], 24
.not_left:
    cmp byte [key_down + SCAN_RIGHT], 0
    je .curve
    add [lateral], bx
    add word [sky_pos], 24
.curve:
    ; the curve under the car pushes it outwards and turns the sky
    mov bx, [position]
    mov bl, bh
    xor bh, bh
    mov al, [track_blocks + bx]
    cbw
    mov bx, ax
    imul word [speed]
    mov cl, 3
    sar ax, cl
    add [sky_pos], ax
    mov ax, bx
    imul word [speed]
    mov cl, 4
    sar ax, cl
    sub [lateral], ax
    ; keep the sky in its panorama
    mov ax, [sky_pos]
    or ax, ax
    jns .sky_not_negative
    add ax, SKY_WIDTH * 16
.sky_not_negative:
    cmp ax, SKY_WIDTH * 16
    jb .sky_ok
    sub ax, SKY_WIDTH * 16
.sky_ok:
    mov [sky_pos], ax
    mov ax, [lateral]
    cmp ax, LATERAL_LIMIT
    jle .not_right_limit
    mov ax, LATERAL_LIMIT
.not_right_limit:
    cmp ax, -LATERAL_LIMIT
    jge .not_left_limit
    mov ax, -LATERAL_LIMIT
.not_left_limit:
    mov [lateral], ax
    ; forward, and over the line
    mov ax, [position]
    add ax, [speed]
    jc .lap_done
    cmp ax, [lap_length]
    jb .moved
.lap_done:
    sub ax, [lap_length]
    mov [position], ax
    call finish_lap
    ret
.moved:
    mov [position], ax
    ret

; A lap ends: its time in the log, a new best kept in the track's file, a chime.
finish_lap:
    mov ax, [ticks]
    mov bx, ax
    sub ax, [lap_start]
    mov [lap_start], bx
    mov [last_lap], ax
    mov di, msg_buffer
    mov si, msg_lap
    call append
    push ax
    mov al, [lap]
    call append_number
    mov si, msg_colon
    call append
    pop ax
    push ax
    call format_time
    mov si, time_text
    call append
    pop ax
    cmp ax, [best_lap]
    jae .not_best
    mov [best_lap], ax
    mov bl, [current_track]
    xor bh, bh
    shl bx, 1
    mov [best_laps + bx], ax
    push ax
    mov si, msg_new_best
    call append
    pop ax
    call write_best_lap
.not_best:
    call print_buffer
    inc byte [lap]
    mov byte [sound_kind], SOUND_LAP
    mov byte [sound_left], 8
    ret

; The others drive on at their own pace; running into one costs most of the speed.
move_opponents:
    xor bx, bx
.next:
    cmp bl, [opponent_count]
    jae .done
    push bx
    shl bx, 1
    mov ax, [opponent_pos + bx]
    add ax, [opponent_speed + bx]
    jc .wrap
    cmp ax, [lap_length]
    jb .stored
.wrap:
    sub ax, [lap_length]
.stored:
    mov [opponent_pos + bx], ax
    call distance_ahead
    cmp ax, CAR_HIT_DEPTH
    jae .clear
    mov ax, [opponent_lane + bx]
    sub ax, [lateral]
    jns .abs
    neg ax
.abs:
    cmp ax, CAR_HIT_WIDTH
    jae .clear
    mov ax, [opponent_speed + bx]
    cmp [speed], ax
    jbe .clear
    shr ax, 1
    mov [speed], ax
    mov byte [sound_kind], SOUND_CRASH
    mov byte [sound_left], 6
    print msg_crash
.clear:
    pop bx
    inc bx
    jmp .next
.done:
    ret

; AX = how far the point AX lies ahead of the car, around the lap.
distance_ahead:
    sub ax, [position]
    jnc .ahead
    add ax, [lap_length]
.ahead:
    ret

; ---------------------------------------------------------------------------------------------
; The road, one row at a time from the bottom: the curve ahead bends it (each row's bend grows
; by the curve of its block), the car's place beside the centre moves it by its own width, and
; stripes every 256 units show the speed.

draw_road:
    xor ax, ax
    mov [bend], ax
    mov [bend_step], ax
    mov bp, ROAD_ROWS
.row:
    mov bx, bp
    shl bx, 1
    mov ax, [position]
    add ax, [row_depth + bx]
    jc .wrap
    cmp ax, [lap_length]
    jb .in_lap
.wrap:
    sub ax, [lap_length]
.in_lap:
    mov [row_point], ax
    mov bl, ah
    xor bh, bh
    mov al, [track_blocks + bx]
    cbw
    add [bend_step], ax
    mov ax, [bend_step]
    add [bend], ax
    ; centre = 160 + bend / 256 - lateral x half width / 256
    mov bx, bp
    shl bx, 1
    mov ax, [lateral]
    imul word [row_half + bx]
    mov al, ah
    mov ah, dl
    mov cx, ax
    mov ax, [bend]
    mov al, ah
    cbw
    add ax, 160
    sub ax, cx
    mov [row_centre + bx], ax
    mov [centre], ax
    ; the row's place on the screen
    mov ax, bp
    add ax, HORIZON
    mov cx, SCREEN_PITCH
    mul cx
    mov di, ax
    ; grass across the row, then kerbs, road and centre line over it
    mov al, [track_grass_dark]
    test byte [row_point + 1], 1
    jz .grass
    mov al, [track_grass_light]
.grass:
    mov dx, 3CFh
    push ax
    mov al, 0FFh
    out dx, al
    pop ax
    mov cx, SCREEN_PITCH
    rep stosb
    sub di, SCREEN_PITCH
    mov bx, bp
    shl bx, 1
    mov si, [row_half + bx]
    mov [half], si
    mov cl, 3
    shr si, cl
    inc si                          ; kerb width
    add si, [half]
    mov bx, [centre]
    sub bx, si
    mov cx, [centre]
    add cx, si
    mov al, 4
    test byte [row_point + 1], 1
    jz .kerb
    mov al, 15
.kerb:
    call hline
    mov bx, [centre]
    sub bx, [half]
    mov cx, [centre]
    add cx, [half]
    mov al, 8
    call hline
    test byte [row_point + 1], 1
    jz .next_row
    mov si, [half]
    mov cl, 4
    shr si, cl
    inc si
    mov bx, [centre]
    sub bx, si
    mov cx, [centre]
    add cx, si
    mov al, 15
    call hline
.next_row:
    dec bp
    jnz .row
    ret

; ---------------------------------------------------------------------------------------------
; Opponents and roadside trees, furthest first so that nearer ones cover them.

OBJECT_SIZE equ 8                   ; distance, lateral, size, sprite, colour
MAX_OBJECTS equ 24
draw_objects:
    mov di, objects
    ; the trees, on alternate sides
    mov ax, [position]
    add ax, TREE_SPACING - 1
    and ax, ~(TREE_SPACING - 1)
    sub ax, [position]
.tree:
    cmp ax, DEPTH_SCALE / 2
    jae .trees_done
    cmp ax, NEAREST_DEPTH
    jb .next_tree
    mov [di], ax
    mov dx, ax
    add dx, [position]
    mov word [di + 2], TREE_SIDE
    test dh, TREE_SPACING >> 8
    jz .right_side
    mov word [di + 2], -TREE_SIDE
.right_side:
    mov word [di + 4], TREE_SIZE
    mov byte [di + 6], SPRITE_TREE
    mov byte [di + 7], 0
    add di, OBJECT_SIZE
.next_tree:
    add ax, TREE_SPACING
    jmp .tree
.trees_done:
    xor bx, bx
.opponent:
    cmp bl, [opponent_count]
    jae .sort
    push bx
    shl bx, 1
    mov ax, [opponent_pos + bx]
    call distance_ahead
    cmp ax, DEPTH_SCALE / 2
    jae .hidden
    cmp ax, NEAREST_DEPTH
    jb .hidden
    mov [di], ax
    mov ax, [opponent_lane + bx]
    mov [di + 2], ax
    mov word [di + 4], CAR_SIZE
    mov byte [di + 6], SPRITE_CAR
    mov al, [opponent_colour + bx]
    mov [di + 7], al
    add di, OBJECT_SIZE
.hidden:
    pop bx
    inc bx
    jmp .opponent
.sort:
    ; insertion sort, furthest first
    mov [objects_end], di
    mov si, objects + OBJECT_SIZE
.pick:
    cmp si, [objects_end]
    jae .draw
    mov di, si
.sink:
    cmp di, objects
    jbe .placed
    mov ax, [di]
    cmp ax, [di - OBJECT_SIZE]
    jbe .placed
    mov cx, OBJECT_SIZE / 2
    mov bx, di
.swap:
    mov ax, [bx]
    xchg ax, [bx - OBJECT_SIZE]
    mov [bx], ax
    add bx, 2
    loop .swap
    sub di, OBJECT_SIZE
    jmp .sink
.placed:
    add si, OBJECT_SIZE
    jmp .pick
.draw:
    mov si, objects
.each:
    cmp si, [objects_end]
    jae .done
    push si
    call draw_object
    pop si
    add si, OBJECT_SIZE
    jmp .each
.done:
    ret

; The object at SI: its road row from its distance, its place and size from that row's width.
draw_object:
    xor dx, dx
    mov ax, DEPTH_SCALE
    div word [si]
    cmp ax, 2
    jb .skip
    cmp ax, ROAD_ROWS
    ja .skip
    mov bx, ax
    add ax, HORIZON
    mov [sprite_bottom], ax
    shl bx, 1
    mov ax, [si + 2]
    imul word [row_half + bx]
    mov al, ah
    mov ah, dl
    add ax, [row_centre + bx]
    mov [sprite_centre], ax
    mov ax, [si + 4]
    mul word [row_half + bx]
    mov al, ah
    mov ah, dl
    cmp ax, 2
    jb .skip
    cmp ax, 250
    jbe .width_ok
    mov ax, 250
.width_ok:
    mov [sprite_width], ax
    mov al, [si + 7]
    mov [sprite_colour], al
    mov bl, [si + 6]
    xor bh, bh
    call draw_sprite
.skip:
    ret

; Sprite BX scaled to [sprite_width] pixels, centred on [sprite_centre], standing on row
; [sprite_bottom], cut at the top of the road: the sky band above moves as one when the runner
; interpolates, so nothing that moves with the road may reach into it. Colour 4 of a car becomes
; [sprite_colour]. Each source row's runs of one colour become spans.
draw_sprite:
    shl bx, 1
    mov al, [sprite_size + bx]
    xor ah, ah
    mov [source_width], ax
    mov al, [sprite_size + bx + 1]
    mov [source_height], ax
    mov ax, [sprite_data + bx]
    mov [source_pixels], ax
    mov ax, [source_height]
    mul word [sprite_width]
    div word [source_width]
    or ax, ax
    jnz .height_ok
    inc ax
.height_ok:
    mov [sprite_height], ax
    mov ax, [sprite_width]
    shr ax, 1
    neg ax
    add ax, [sprite_centre]
    mov [sprite_left], ax
    xor bp, bp                      ; target row
.row:
    mov ax, [sprite_bottom]
    sub ax, [sprite_height]
    inc ax
    add ax, bp
    cmp ax, HORIZON + 1
    jl .next_row
    mov cx, SCREEN_PITCH
    mul cx
    mov di, ax
    mov ax, bp
    mul word [source_height]
    div word [sprite_height]
    mul word [source_width]
    add ax, [source_pixels]
    mov si, ax                      ; the source row
    xor cx, cx                      ; source column
.run:
    cmp cx, [source_width]
    jae .next_row
    mov bx, si
    add bx, cx
    mov al, [bx]
    mov dx, cx                      ; the run's first column
.same:
    inc cx
    cmp cx, [source_width]
    jae .run_end
    cmp al, [bx + 1]
    jne .run_end
    inc bx
    jmp .same
.run_end:
    cmp al, 0FFh
    je .run
    cmp al, 4
    jne .colour_ok
    mov al, [sprite_colour]
.colour_ok:
    push si
    push cx
    push ax
    mov ax, dx
    call scale_column
    mov bx, ax
    mov ax, cx
    call scale_column
    mov cx, ax
    pop ax
    push ax
    call hline
    pop ax
    pop cx
    pop si
    jmp .run
.next_row:
    inc bp
    cmp bp, [sprite_height]
    jb .row
    ret

; AX = the screen column of source column AX. Keeps CX.
scale_column:
    push dx
    push cx
    mul word [sprite_width]
    div word [source_width]
    add ax, [sprite_left]
    pop cx
    pop dx
    ret

; ---------------------------------------------------------------------------------------------
; The dashboard: drawn once per race, its numbers every picture.

BOX_TOP equ 150
draw_dashboard:
    mov di, DASHBOARD_ROW * SCREEN_PITCH
    mov bx, 0
    mov cx, 320
    mov bp, 200 - DASHBOARD_ROW
    mov al, 8
    call fill_rect
    mov di, DASHBOARD_ROW * SCREEN_PITCH
    mov bx, 0
    mov cx, 320
    mov bp, 2
    mov al, 7
    call fill_rect
    ; the bonnet, widening towards the driver
    mov di, (DASHBOARD_ROW + 2) * SCREEN_PITCH
    mov bp, 60
.bonnet:
    mov bx, 160
    sub bx, bp
    mov cx, 160
    add cx, bp
    mov al, 4
    push bp
    call hline
    pop bp
    add di, SCREEN_PITCH
    add bp, 5
    cmp bp, 60 + 5 * 10
    jb .bonnet
    mov si, boxes
.box:
    lodsw
    or ax, ax
    jz .labels
    mov bx, ax
    lodsw
    mov cx, ax
    push si
    mov di, BOX_TOP * SCREEN_PITCH
    mov bp, 44
    mov al, 7
    call fill_rect
    inc bx
    dec cx
    add di, SCREEN_PITCH
    mov bp, 42
    mov al, 0
    call fill_rect
    pop si
    jmp .box
.labels:
    text_at text_speed, BOX_TOP + 5, 3, 7
    text_at text_kmh, BOX_TOP + 30, 4, 7
    text_at text_time, BOX_TOP + 5, 30, 7
    text_at text_best, BOX_TOP + 24, 30, 7
    mov al, [current_track]
    mov bl, TITLE_SIZE
    mul bl
    add ax, track_titles
    mov si, ax
    mov di, text_buffer
    call copy_title
    text_at text_buffer, BOX_TOP + 5, 13, 14
    text_at text_lap, BOX_TOP + 30, 13, 7
    ret

update_dashboard:
    ; speed in km/h, three digits
    mov ax, [speed]
    mov bx, ax
    shr bx, 1
    add ax, bx
    mov di, text_buffer
    call format_3
    mov di, (BOX_TOP + 16) * SCREEN_PITCH + 3
    mov bx, 24
    mov cx, 56
    call clear_field
    mov si, text_buffer
    mov al, 15
    call draw_text
    ; the speed bar: green, then yellow, then red
    mov di, (BOX_TOP + 18) * SCREEN_PITCH
    mov bx, 104
    mov cx, 216
    mov bp, 8
    mov al, 0
    call fill_rect
    mov ax, [speed]
    mov dx, ax
    shr dx, 1
    shr dx, 1
    sub ax, dx                      ; three quarters: 112 pixels flat out
    mov bx, 104
    mov dx, 104
    add dx, ax
    mov si, bar_colours
.bar_part:
    lodsw
    or ax, ax
    jz .bar_done
    mov cx, ax
    lodsb
    cmp cx, dx
    jbe .whole
    mov cx, dx
.whole:
    cmp bx, cx
    jae .bar_done
    push si
    push dx
    push cx
    mov bp, 8
    call fill_rect
    pop bx
    pop dx
    pop si
    jmp .bar_part
.bar_done:
    ; lap number
    mov di, text_buffer
    mov al, [lap]
    call append_number
    mov byte [di], 0
    mov di, (BOX_TOP + 30) * SCREEN_PITCH + 17
    mov bx, 136
    mov cx, 168
    call clear_field
    mov si, text_buffer
    mov al, 15
    call draw_text
    ; this lap's time and the best
    mov ax, [ticks]
    sub ax, [lap_start]
    call format_time
    mov di, (BOX_TOP + 14) * SCREEN_PITCH + 30
    mov bx, 240
    mov cx, 304
    call clear_field
    mov si, time_text
    mov al, 15
    call draw_text
    mov ax, [best_lap]
    call format_time
    mov di, (BOX_TOP + 33) * SCREEN_PITCH + 30
    mov bx, 240
    mov cx, 304
    call clear_field
    mov si, time_text
    mov al, 10
    call draw_text
    ret

; Black under a text about to be drawn at DI: pixels BX..CX-1 of its seven rows. Keeps DI.
clear_field:
    push di
    mov ax, di
    xor dx, dx
    mov si, SCREEN_PITCH
    div si
    mul si
    mov di, ax                      ; the row's start
    mov bp, 7
    mov al, 0
    call fill_rect
    pop di
    ret

; ---------------------------------------------------------------------------------------------
; Sound: the engine's pitch follows the speed; a crash growls, a lap chimes.

SOUND_LAP equ 1
SOUND_CRASH equ 2

speaker_on:
    in al, 61h
    or al, 3
    out 61h, al
    ret

speaker_off:
    in al, 61h
    and al, 0FCh
    out 61h, al
    ret

engine_sound:
    mov ax, [speed]
    shl ax, 1
    add ax, 50                      ; 50 Hz standing, 350 Hz flat out
    cmp byte [sound_left], 0
    je .tone
    dec byte [sound_left]
    mov bl, [sound_left]
    cmp byte [sound_kind], SOUND_CRASH
    je .crash
    mov ax, 880
    cmp bl, 4
    jae .tone
    mov ax, 1320
    jmp .tone
.crash:
    mov ax, 90
    test bl, 1
    jz .tone
    mov ax, 60
.tone:
    ; fall through to set_tone

; PIT channel 2 at AX Hz (square wave, low byte then high byte).
set_tone:
    mov bx, ax
    mov dx, 1193182 >> 16
    mov ax, 1193182 & 0FFFFh
    div bx
    mov bx, ax
    mov al, 0B6h
    out 43h, al
    mov al, bl
    out 42h, al
    mov al, bh
    out 42h, al
    ret

; ---------------------------------------------------------------------------------------------
; Text helpers

; Appends the 0-terminated text at SI at DI; DI ends on the terminating 0.
append:
    push ax
.copy:
    mov al, [si]
    mov [di], al
    or al, al
    jz .done
    inc si
    inc di
    jmp .copy
.done:
    pop ax
    ret

; Appends AL in decimal at DI (0-terminated).
append_number:
    push ax
    push bx
    xor ah, ah
    mov bl, 10
    div bl
    or al, al
    jz .units
    add al, '0'
    mov [di], al
    inc di
.units:
    add ah, '0'
    mov [di], ah
    inc di
    mov byte [di], 0
    pop bx
    pop ax
    ret

; AX (0-999) as three characters at DI, leading spaces, 0-terminated.
format_3:
    mov bx, 10
    mov cx, 3
    add di, 3
    mov byte [di], 0
.digit:
    xor dx, dx
    div bx
    add dl, '0'
    dec di
    mov [di], dl
    loop .digit
    cmp byte [di], '0'
    jne .done
    mov byte [di], ' '
    cmp byte [di + 1], '0'
    jne .done
    mov byte [di + 1], ' '
.done:
    ret

; AX ticks as "M:SS.CC" in time_text; 0FFFFh (no time) as "-:--.--". Keeps DI only.
format_time:
    push di
    mov di, time_text
    cmp ax, 0FFFFh
    jne .time
    mov si, text_no_time
    call append
    pop di
    ret
.time:
    xor dx, dx
    mov bx, 6000
    div bx
    cmp ax, 9
    jbe .minutes
    mov ax, 9
    mov dx, 5999
.minutes:
    add al, '0'
    mov [di], al
    mov byte [di + 1], ':'
    mov ax, dx
    mov bl, 100
    div bl                          ; AL = seconds, AH = hundredths
    mov bh, ah
    xor ah, ah
    mov bl, 10
    div bl
    add ax, '00'
    mov [di + 2], ax
    mov byte [di + 4], '.'
    mov al, bh
    xor ah, ah
    div bl
    add ax, '00'
    mov [di + 5], ax
    mov byte [di + 7], 0
    pop di
    ret

; Prints msg_buffer (0-terminated, built with append) as a line through INT 21h 09h.
print_buffer:
    mov al, 10
    mov [di], al
    mov byte [di + 1], '$'
    print msg_buffer
    ret

; ---------------------------------------------------------------------------------------------
; Interrupt handlers

timer_handler:
    counting_timer_handler ticks

; Make codes mark a key down and hit, break codes (bit 7) mark it up. A key pressed and let go
; between two looks at the keyboard shows only its break code: that counts as a hit too.
key_handler:
    push ax
    push bx
    in al, 60h
    mov bl, al
    and bx, 7Fh
    test al, 80h
    jnz .up
    mov byte [cs:key_down + bx], 1
    mov byte [cs:key_hit + bx], 1
    jmp .done
.up:
    cmp byte [cs:key_down + bx], 0
    jne .released
    mov byte [cs:key_hit + bx], 1
.released:
    mov byte [cs:key_down + bx], 0
.done:
    mov al, 20h
    out 20h, al
    pop bx
    pop ax
    iret

%include "video.inc"
%include "files.inc"

%if ($ - $$) > FRAME_END
    %error "the code has grown past the engine's frame-end offset"
%endif
    times FRAME_END - ($ - $$) db 0
frame_end:
    ret

; ---------------------------------------------------------------------------------------------
; Data

%include "font.inc"

row_depth:
    dw 0FFFFh
%assign i 1
%rep ROAD_ROWS
    dw DEPTH_SCALE / i
%assign i i + 1
%endrep
row_half:
%assign i 0
%rep ROAD_ROWS + 1
    dw i * 7 / 4
%assign i i + 1
%endrep

; clouds: panorama x, top row; then the half widths of a cloud's rows
clouds:
    dw 40, 6
    dw 200, 12
    dw 330, 4
    dw 470, 10
    dw 590, 15
    dw 0FFFFh
cloud_shape:
    db 8, 14, 20, 24, 22, 12, 0

; boxes of the dashboard: left and right pixel
boxes:
    dw 8, 88, 96, 224, 232, 312, 0
; the speed bar's parts: end pixel and colour
bar_colours:
    dw 104 + 60
    db 10
    dw 104 + 90
    db 14
    dw 216
    db 12
    dw 0

track_pattern: db '*.TRK', 0
track_magic: db 'TVTRACK1'
sprite_file: db 'SPRITES.SPR', 0
sprite_magic: db 'TVSPRITE'
lap_extension: db '.LAP', 0
LAP_MAGIC_SIZE equ 6
LAP_RECORD_SIZE equ LAP_MAGIC_SIZE + 2
lap_magic: db 'TVLAP', 1Ah

hline_limit: dw 320
chequer_phase: db 0
selected: db 0

text_name: db 'TORVANE', 0
text_subtitle: db 'A RACE ON THE EMULATED PC', 0
text_choose: db 'CHOOSE A TRACK             BEST LAP', 0
text_keys: db 'UP DOWN CHOOSE  RETURN RACE  ESC QUIT', 0
text_drive: db 'UP GAS  DOWN BRAKE  LEFT RIGHT STEER', 0
text_marker: db '>', 0
text_no_time: db '-:--.--', 0
text_speed: db 'SPEED', 0
text_kmh: db 'KM/H', 0
text_time: db 'TIME', 0
text_best: db 'BEST', 0
text_lap: db 'LAP', 0

msg_hello: db '[DEMO] Torvane demo race: Up/Down choose a track, Return races, the arrows drive, '
           db 'Escape quits', 10, '$'
msg_no_sprites: db '[DEMO] SPRITES.SPR is missing or damaged', 10, '$'
msg_no_tracks: db '[DEMO] No tracks (*.TRK) found', 10, '$'
msg_bad_track: db '[DEMO] The track file is damaged', 10, '$'
msg_bye: db '[DEMO] Bye', 10, '$'
msg_crash: db '[DEMO] Crash into the car ahead', 10, '$'
msg_racing: db '[DEMO] Racing on ', 0
msg_best: db ', best lap ', 0
msg_no_best: db 'none yet', 0
msg_lap: db '[DEMO] Lap ', 0
msg_colon: db ': ', 0
msg_new_best: db ', a new best', 0

ticks: dw 0
drawn_at: dw 0

end_of_image:
MZ_END

; Zeroed by nobody: everything below is written before it is read.
absolute end_of_image
old_int8: resd 1
old_int9: resd 1
key_down: resb 128
key_hit: resb 128
dta: resb 128
track_count: resb 1
current_track: resb 1
track_names: resb MAX_TRACKS * NAME_SIZE
track_titles: resb MAX_TRACKS * TITLE_SIZE
best_laps: resw MAX_TRACKS
track_header: resb TRACK_HEADER_SIZE
track_body: resb MAX_SEGMENTS * 2 + MAX_OPPONENTS * 4
track_profile: resb PROFILE_SIZE
track_sky_top: resb 1
track_sky_low: resb 1
track_hills: resb 1
track_grass_light: resb 1
track_grass_dark: resb 1
track_blocks: resb 256
lap_blocks: resw 1
lap_length: resw 1
opponent_count: resb 1
opponent_pos: resw MAX_OPPONENTS
opponent_lane: resw MAX_OPPONENTS
opponent_speed: resw MAX_OPPONENTS
opponent_colour: resw MAX_OPPONENTS
sprite_header: resb 10 + 2 * SPRITE_COUNT
sprite_size: resb 2 * SPRITE_COUNT
sprite_data: resw SPRITE_COUNT
sprite_pixels: resb SPRITE_COUNT * SPRITE_MAX_PIXELS
lap_file_name: resb NAME_SIZE
lap_record: resb LAP_RECORD_SIZE
position: resw 1
speed: resw 1
lateral: resw 1
sky_pos: resw 1
lap: resb 1
lap_start: resw 1
last_lap: resw 1
best_lap: resw 1
sound_kind: resb 1
sound_left: resb 1
bend: resw 1
bend_step: resw 1
row_point: resw 1
centre: resw 1
half: resw 1
row_centre: resw ROAD_ROWS + 1
objects: resb MAX_OBJECTS * OBJECT_SIZE
objects_end: resw 1
sprite_centre: resw 1
sprite_bottom: resw 1
sprite_width: resw 1
sprite_height: resw 1
sprite_left: resw 1
sprite_colour: resb 1
source_width: resw 1
source_height: resw 1
source_pixels: resw 1
sky_copy: resw 1
cloud_x: resw 1
cloud_row: resw 1
big_colour: resb 1
big_x: resw 1
big_row: resw 1
hline_colour: resb 1
time_text: resb 12
text_buffer: resb 40
msg_buffer: resb 96
