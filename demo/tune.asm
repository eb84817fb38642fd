; tune.asm - the demo's C64 soundtrack: a PSID tune (6502 + SID 6581), our own composition.
; ACME syntax; the assembler writes the whole file, the PSID header included:
;
;   acme -f plain -o Torvane.sid tune.asm
;
; A minor, about 125 beats per minute: 16 rows to a bar, 6 play calls to a row, 12 bars, so the
; song comes back to its start after 1152 play calls (23.04 s at 50 calls a second) and repeats
; for as long as it is played.
;
;   voice 1  pulse lead with a pulse-width sweep and a delayed vibrato
;   voice 2  sawtooth bass in octave jumps, the voice routed through the low-pass filter, whose
;            cut-off rises and falls every 4 bars
;   voice 3  chord arpeggios (one chord note per play call) for 4 bars, then kick, snare and
;            hi-hat on the noise waveform with arpeggio stabs between them
;
; Chords, a bar each: Am F C G | Am F C G | Dm F G E
;
; The player is a small sequencer. Each voice plays one pattern per bar; a pattern is a list of
; events (note, instrument, length in play calls) whose lengths add up to exactly one bar, which
; the assembler checks, so the three voices can never drift apart. The order list names each
; voice's pattern and transposition bar by bar. An instrument gives the envelope, a wave table
; (waveform and pitch per play call, for arpeggios and drums), the pulse width and its sweep, and
; whether it has vibrato. Every note ends with a hard restart (below), so the envelope's release
; is that of the hard restart and the instruments' release rates go unheard.
; The play routine writes every voice's frequency, pulse width and control register on every
; call, so the SID's registers depend only on the song position: the second time round writes
; exactly what the first did.
;
; Only documented opcodes (!cpu 6502 refuses the others); no interrupts, timers or ROM routines:
; init and play return with RTS. A play call takes under 2000 cycles of the 19705 in a PAL frame.

!cpu 6502

SID       = $d400
FC_LO     = SID + $15           ; filter cut-off, low 3 bits
FC_HI     = SID + $16           ; filter cut-off, high 8 bits
RES_FILT  = SID + $17
MODE_VOL  = SID + $18
SID_VOICE_REGS = 7              ; each voice: freq lo/hi, pulse lo/hi, control, AD, SR

ptr       = $fb                 ; zero-page pointer to the event being read

LOAD      = $1000

FRAMES_PER_ROW = 6
ROWS_PER_BAR   = 16
BAR_FRAMES     = FRAMES_PER_ROW * ROWS_PER_BAR
VOICES         = 3
ORDER_ENTRY_BYTES = 3           ; pattern address lo, hi, transposition
EVENT_BYTES    = 3              ; note, instrument, length in play calls

REST      = $ff                 ; note of an event that releases the gate and starts nothing
GATE      = $01
WT_JUMP   = $ff                 ; wave table: continue at the index in the next byte
ABS       = $80                 ; wave table pitch with bit 7 set: a fixed frequency, see below

; Filter: voice 2 through the filter at resonance 10; low-pass at full volume.
RES_FILT_VALUE = $a2
MODE_VOL_VALUE = $1f
; The cut-off (11 bits) rises by SWEEP_STEP a play call for SWEEP_FRAMES calls, then falls back:
; from $0c0 to $3c0 and down again every 4 bars.
SWEEP_START  = $00c0
SWEEP_STEP   = 4
SWEEP_FRAMES = 2 * BAR_FRAMES

PW_TOP_HI    = $0e              ; pulse width sweeps between about 12 % and 88 %
PW_BOTTOM_HI = $02
; The 6581's envelope counts towards the period of its current rate and only notices a shorter
; one after wrapping its 15-bit counter, which holds a new note's attack back by up to 33 ms. So a
; note ends with its gate closed and attack, decay and release at the fastest rate (period 9)
; for two play calls: the envelope is silent and its counter small when the next gate opens.
HARD_RESTART_FRAMES = 2
VIB_DELAY    = 12               ; vibrato starts this many play calls into a note
VIB_HOLD     = $f0              ; the vibrato counter stays in $f0-$f7 once there (same phase)

; Notes: semitones from C0. Patterns of the lead name them; bass and chord patterns are written
; from 0 and transposed by the order list.
NOTE_COUNT = 96
E2 = 28
F2 = 29
G2 = 31
A2 = 33
C3 = 36
D3 = 38
E3 = 40
F3 = 41
G3 = 43
A3 = 45
C4 = 48
D4 = 50
G4 = 55
GS4 = 56
A4 = 57
B4 = 59
C5 = 60
D5 = 62
E5 = 64
F5 = 65
G5 = 67
GS5 = 68
A5 = 69
B5 = 71
C6 = 72

; ---------------------------------------------------------------- PSID header
* = 0
        !text "PSID"
        !be16 2                 ; version
        !be16 $007c             ; data offset
        !be16 0                 ; load address: the first two data bytes
        !be16 init              ; init address
        !be16 play              ; play address
        !be16 1                 ; songs
        !be16 1                 ; start song
        !be32 0                 ; speed: song 1 on the 50 Hz vertical blank
name    !text "Torvane demo tune"
        !fill 32 - (* - name), 0
author  !text "Torvane developers"
        !fill 32 - (* - author), 0
rel     !text "2026 Torvane runner"
        !fill 32 - (* - rel), 0
        !be16 $0014             ; flags: built-in player, PAL, MOS6581
        !byte 0                 ; start page: none given
        !byte 0                 ; page length
        !be16 0                 ; reserved
!if * != $7c { !error "the PSID header is not 124 bytes" }

        !word LOAD              ; C64 load address, little-endian

; ---------------------------------------------------------------- C64 code
!pseudopc LOAD {

init    jmp init_tune
play    jmp play_frame

init_tune
        cld
        lda #0
        ldx #$18                ; silence the SID: $D400-$D418
-       sta SID,x
        dex
        bpl -
        ldx #state_end - state - 1
-       sta state,x             ; every voice on the silent instrument, at the song's start
        dex
        bpl -
        lda #RES_FILT_VALUE
        sta RES_FILT
        lda #MODE_VOL_VALUE
        sta MODE_VOL
        jmp restart_song

; One play call: a new bar's patterns when a bar begins, the three voices, the filter sweep, then
; the song position moves on, back to the first bar after the last.
play_frame
        cld
        lda bar_frame
        bne +
        jsr start_bar
+       ldx #VOICES - 1
-       jsr update_voice
        dex
        bpl -
        jsr sweep_filter
        inc bar_frame
        lda bar_frame
        cmp #BAR_FRAMES
        bne +
        lda #0
        sta bar_frame
        lda order_pos
        cmp #order_end - order
        bne +
        jsr restart_song
+       rts

restart_song
        lda #0
        sta order_pos
        sta sweep_dir
        sta sweep_count
        lda #<SWEEP_START
        sta sweep_lo
        lda #>SWEEP_START
        sta sweep_hi
        rts

; Each voice takes its pattern and transposition for the bar and starts the pattern's first
; event now, whatever was left of the previous one.
start_bar
        ldy order_pos
        ldx #0
-       lda order,y
        sta pat_lo,x
        lda order+1,y
        sta pat_hi,x
        lda order+2,y
        sta transpose,x
        lda #0
        sta left,x
        iny
        iny
        iny
        inx
        cpx #VOICES
        bne -
        sty order_pos
        rts

; Voice X (0-2) for one play call; keeps X.
update_voice
        lda left,x
        bne +
        jsr next_event
+       lda #HARD_RESTART_FRAMES ; hard restart: the gate closes this many play calls before
        cmp left,x              ; the event's end, with the envelope's rates at their fastest
        bcc +
        lda #0
        sta gate,x
        ldy voice_regs,x
        sta SID+5,y
        sta SID+6,y

+       ldy wt,x                ; this play call's waveform and pitch from the wave table
        lda wavetable,y
        cmp #WT_JUMP
        bne +
        lda wavetable+1,y
        tay
        lda wavetable,y
+       sta wave,x
        lda wavetable+1,y
        sta pitch
        iny
        iny
        tya
        sta wt,x

        lda pitch
        bmi .fixed
        clc
        adc note,x
        bcs .highest
        cmp #NOTE_COUNT
        bcc +
.highest
        lda #NOTE_COUNT - 1
+       tay
        lda freq_lo,y
        sta f_lo
        lda freq_hi,y
        sta f_hi
        jmp .vibrato
.fixed  asl                     ; drums: a fixed frequency, the high byte given
        sta f_hi
        lda #0
        sta f_lo

.vibrato                        ; +-1/128 or +-2/128 of the frequency, an 8-call cycle
        ldy ins,x
        lda ins_vibrato,y
        beq .counted
        lda vib,x
        cmp #VIB_DELAY
        bcc .counted
        and #7
        tay
        lda vib_amount,y
        beq .counted
        sta vib_size
        lda f_hi
        sta d_lo
        lda #0
        sta d_hi
        lda vib_size
        cmp #2
        bne +
        asl d_lo
        rol d_hi
+       tya
        and #4
        bne .below
        clc
        lda f_lo
        adc d_lo
        sta f_lo
        lda f_hi
        adc d_hi
        sta f_hi
        bcc .counted
        lda #$ff                ; keep the top note from wrapping to a low one
        sta f_lo
        sta f_hi
        bne .counted
.below  sec                     ; d is at most f / 128: no borrow
        lda f_lo
        sbc d_lo
        sta f_lo
        lda f_hi
        sbc d_hi
        sta f_hi
.counted
        inc vib,x
        lda vib,x
        cmp #VIB_HOLD + 8
        bcc +
        lda #VIB_HOLD
        sta vib,x

+       ldy ins,x               ; pulse width up and down between its bounds
        lda ins_pw_step,y
        beq .write
        sta pw_step
        lda pw_dir,x
        bne .narrower
        clc
        lda pw_lo,x
        adc pw_step
        sta pw_lo,x
        lda pw_hi,x
        adc #0
        sta pw_hi,x
        cmp #PW_TOP_HI
        bcc .write
        lda #1
        sta pw_dir,x
        bne .write
.narrower
        sec
        lda pw_lo,x
        sbc pw_step
        sta pw_lo,x
        lda pw_hi,x
        sbc #0
        sta pw_hi,x
        cmp #PW_BOTTOM_HI
        bcs .write
        lda #0
        sta pw_dir,x

.write  ldy voice_regs,x
        lda f_lo
        sta SID+0,y
        lda f_hi
        sta SID+1,y
        lda pw_lo,x
        sta SID+2,y
        lda pw_hi,x
        sta SID+3,y
        lda wave,x
        ora gate,x
        sta SID+4,y
        dec left,x
        rts

; Reads voice X's next event and starts it: a rest only closes the gate; a note sets pitch,
; instrument, wave table, pulse width and envelope, and opens the gate.
next_event
        lda pat_lo,x
        sta ptr
        lda pat_hi,x
        sta ptr+1
        ldy #0
        lda (ptr),y
        sta ev_note
        iny
        lda (ptr),y
        sta ev_ins
        iny
        lda (ptr),y
        sta left,x
        clc
        lda pat_lo,x
        adc #EVENT_BYTES
        sta pat_lo,x
        lda pat_hi,x
        adc #0
        sta pat_hi,x

        lda ev_note
        cmp #REST
        bne +
        lda #0
        sta gate,x
        rts
+       clc
        adc transpose,x
        sta note,x
        ldy ev_ins
        tya
        sta ins,x
        lda ins_wt,y
        sta wt,x
        lda ins_pw,y
        sta pw_hi,x
        lda #0
        sta pw_lo,x
        sta pw_dir,x
        sta vib,x
        lda #GATE
        sta gate,x
        lda ins_ad,y
        sta env_ad
        lda ins_sr,y
        sta env_sr
        ldy voice_regs,x
        lda env_ad
        sta SID+5,y
        lda env_sr
        sta SID+6,y
        rts

; The filter's cut-off moves every play call; only voice 2 goes through the filter.
sweep_filter
        lda sweep_dir
        bne .falling
        clc
        lda sweep_lo
        adc #SWEEP_STEP
        sta sweep_lo
        lda sweep_hi
        adc #0
        sta sweep_hi
        jmp .turn
.falling
        sec
        lda sweep_lo
        sbc #SWEEP_STEP
        sta sweep_lo
        lda sweep_hi
        sbc #0
        sta sweep_hi
.turn   inc sweep_count
        lda sweep_count
        cmp #SWEEP_FRAMES
        bne +
        lda #0
        sta sweep_count
        lda sweep_dir
        eor #1
        sta sweep_dir
+       lda sweep_lo
        and #7
        sta FC_LO
        lda sweep_hi            ; the high register holds bits 3-10
        sta shift
        lda sweep_lo
        lsr shift
        ror
        lsr shift
        ror
        lsr shift
        ror
        sta FC_HI
        rts

; ---------------------------------------------------------------- tables

voice_regs
        !byte 0 * SID_VOICE_REGS, 1 * SID_VOICE_REGS, 2 * SID_VOICE_REGS
vib_amount
        !byte 0, 1, 2, 1, 0, 1, 2, 1   ; phases 4-7 go below the note

; SID frequency values for PAL (985248 Hz clock), equal temperament, A4 = 440 Hz; B7 is above
; what the 16-bit register holds and stays at its top.
!macro freq_byte .n, .high {
        !if .n = NOTE_COUNT - 1 {
                .value = $ffff
        } else {
                .value = int(16.351597831287414 * 2.0 ^ (float(.n) / 12.0) * 16777216.0 / 985248.0 + 0.5)
        }
        !if .high { !byte >.value } else { !byte <.value }
}
freq_lo !for n, 0, NOTE_COUNT - 1 { +freq_byte n, 0 }
freq_hi !for n, 0, NOTE_COUNT - 1 { +freq_byte n, 1 }

; ---------------------------------------------------------------- instruments

; Wave tables, one list for all instruments: pairs of (waveform without gate, pitch), pitch a
; semitone offset from the note, or ABS + n for a fixed frequency with high byte 2n. WT_JUMP, i
; goes on at index i (always a pair that is not a jump).
wavetable
wt_silent = * - wavetable
        !byte $00, 0
        !byte WT_JUMP, wt_silent
wt_lead = * - wavetable
        !byte $40, 12           ; an octave blip makes the attack bite
        !byte $40, 0
        !byte WT_JUMP, wt_lead + 2
wt_bass = * - wavetable
        !byte $20, 0
        !byte WT_JUMP, wt_bass
wt_minor = * - wavetable
        !byte $40, 0, $40, 3, $40, 7, $40, 12
        !byte WT_JUMP, wt_minor
wt_major = * - wavetable
        !byte $40, 0, $40, 4, $40, 7, $40, 12
        !byte WT_JUMP, wt_major
wt_kick = * - wavetable
        !byte $80, ABS + $10    ; a click of noise, then a falling triangle
        !byte $10, ABS + $08
        !byte $10, ABS + $05
        !byte $10, ABS + $03
        !byte $10, ABS + $02
        !byte WT_JUMP, wt_kick + 8
wt_snare = * - wavetable
        !byte $40, ABS + $08    ; a pulse thump under the noise
        !byte $80, ABS + $6e
        !byte $80, ABS + $60
        !byte $80, ABS + $50
        !byte WT_JUMP, wt_snare + 6
wt_hat = * - wavetable
        !byte $80, ABS + $7e
        !byte WT_JUMP, wt_hat
!if * - wavetable > 256 { !error "the wave tables do not fit one index register" }

; Instruments, one column each.
I_SILENT = 0
I_LEAD   = 1
I_BASS   = 2
I_MINOR  = 3
I_MAJOR  = 4
I_KICK   = 5
I_SNARE  = 6
I_HAT    = 7
INSTRUMENTS = 8
;                silent     lead      bass      minor     major     kick      snare     hat
ins_ad   !byte   $00,       $09,      $06,      $04,      $04,      $07,      $07,      $02
ins_sr   !byte   $00,       $a6,      $a3,      $73,      $73,      $00,      $00,      $00
ins_wt   !byte   wt_silent, wt_lead,  wt_bass,  wt_minor, wt_major, wt_kick,  wt_snare, wt_hat
ins_pw   !byte   $08,       $06,      $08,      $04,      $04,      $08,      $08,      $08
ins_pw_step !byte 0,        $18,      0,        $30,      $30,      0,        0,        0
ins_vibrato !byte 0,        1,        0,        0,        0,        0,        0,        0

; ---------------------------------------------------------------- patterns

pattern_frames = 0
!macro note .n, .ins, .rows {
        !if .rows < 1 { !error "an event lasts at least one row" }
        !if .ins >= INSTRUMENTS { !error "no such instrument" }
        !byte .n, .ins, .rows * FRAMES_PER_ROW
        !set pattern_frames = pattern_frames + .rows * FRAMES_PER_ROW
}
!macro rest .rows {
        !byte REST, I_SILENT, .rows * FRAMES_PER_ROW
        !set pattern_frames = pattern_frames + .rows * FRAMES_PER_ROW
}
; Closes a pattern: its events must fill exactly one bar.
!macro bar_filled {
        !if pattern_frames != BAR_FRAMES { !error "a pattern does not fill its bar" }
        !set pattern_frames = 0
}

; Lead, voice 1, at its own pitch.
lead1   +note E5, I_LEAD, 4
        +note A5, I_LEAD, 2
        +note G5, I_LEAD, 2
        +note E5, I_LEAD, 4
        +note C5, I_LEAD, 2
        +note D5, I_LEAD, 2
        +bar_filled
lead2   +note C5, I_LEAD, 6
        +note A4, I_LEAD, 2
        +note C5, I_LEAD, 4
        +note F5, I_LEAD, 4
        +bar_filled
lead3   +note E5, I_LEAD, 4
        +note G5, I_LEAD, 2
        +note E5, I_LEAD, 2
        +note C5, I_LEAD, 4
        +note D5, I_LEAD, 2
        +note E5, I_LEAD, 2
        +bar_filled
lead4   +note D5, I_LEAD, 8
        +note B4, I_LEAD, 4
        +note G4, I_LEAD, 4
        +bar_filled
lead5   +note E5, I_LEAD, 2
        +note E5, I_LEAD, 2
        +note A5, I_LEAD, 4
        +note B5, I_LEAD, 2
        +note A5, I_LEAD, 2
        +note G5, I_LEAD, 4
        +bar_filled
lead6   +note F5, I_LEAD, 4
        +note E5, I_LEAD, 2
        +note C5, I_LEAD, 2
        +note A4, I_LEAD, 8
        +bar_filled
lead7   +note G5, I_LEAD, 4
        +note E5, I_LEAD, 2
        +note G5, I_LEAD, 2
        +note C6, I_LEAD, 6
        +note B5, I_LEAD, 2
        +bar_filled
lead8   +note B5, I_LEAD, 4
        +note G5, I_LEAD, 4
        +note D5, I_LEAD, 8
        +bar_filled
lead9   +note F5, I_LEAD, 4
        +note E5, I_LEAD, 2
        +note D5, I_LEAD, 2
        +note A5, I_LEAD, 8
        +bar_filled
lead10  +note C6, I_LEAD, 4
        +note A5, I_LEAD, 2
        +note F5, I_LEAD, 2
        +note A5, I_LEAD, 4
        +note C6, I_LEAD, 4
        +bar_filled
lead11  +note B5, I_LEAD, 4
        +note G5, I_LEAD, 2
        +note D5, I_LEAD, 2
        +note G5, I_LEAD, 4
        +note B5, I_LEAD, 4
        +bar_filled
lead12  +note GS5, I_LEAD, 4
        +note E5, I_LEAD, 2
        +note B4, I_LEAD, 2
        +note GS4, I_LEAD, 2
        +note B4, I_LEAD, 2
        +note E5, I_LEAD, 2
        +rest 2                 ; a breath before the song starts again
        +bar_filled

; Bass, voice 2, from the chord's root.
bass    +note 0, I_BASS, 2
        +note 0, I_BASS, 1
        +note 12, I_BASS, 1
        +note 0, I_BASS, 2
        +note 12, I_BASS, 2
        +note 0, I_BASS, 2
        +note 0, I_BASS, 1
        +note 12, I_BASS, 1
        +note 7, I_BASS, 2
        +note 12, I_BASS, 2
        +bar_filled
bass_walk                       ; E, then up through F# and G# to the A of the first bar
        +note 0, I_BASS, 2
        +note 12, I_BASS, 2
        +note 0, I_BASS, 2
        +note 12, I_BASS, 2
        +note 0, I_BASS, 2
        +note 12, I_BASS, 2
        +note 2, I_BASS, 2
        +note 4, I_BASS, 2
        +bar_filled

; Voice 3, from the chord's root: arpeggios alone, then with the drums.
!macro chords .ins {
        +note 0, .ins, 4
        +note 0, .ins, 4
        +note 0, .ins, 4
        +note 0, .ins, 4
        +bar_filled
}
!macro groove .ins {
        +note 0, I_KICK, 2
        +note 0, .ins, 2
        +note 0, I_SNARE, 2
        +note 0, .ins, 2
        +note 0, I_KICK, 1
        +note 0, I_KICK, 1
        +note 0, .ins, 2
        +note 0, I_SNARE, 2
        +note 0, I_HAT, 1
        +note 0, I_HAT, 1
        +bar_filled
}
chords_minor    +chords I_MINOR
chords_major    +chords I_MAJOR
groove_minor    +groove I_MINOR
groove_major    +groove I_MAJOR
fill_major                      ; the last bar ends in a snare roll
        +note 0, I_KICK, 2
        +note 0, I_MAJOR, 2
        +note 0, I_SNARE, 2
        +note 0, I_MAJOR, 2
        +note 0, I_SNARE, 1
        +note 0, I_SNARE, 1
        +note 0, I_SNARE, 1
        +note 0, I_SNARE, 1
        +note 0, I_SNARE, 1
        +note 0, I_HAT, 1
        +note 0, I_SNARE, 1
        +note 0, I_SNARE, 1
        +bar_filled

; ---------------------------------------------------------------- order list

!macro bar .lead, .bass, .root, .chords, .chord_root {
        !byte <.lead, >.lead, 0
        !byte <.bass, >.bass, .root
        !byte <.chords, >.chords, .chord_root
}
order   +bar lead1,  bass,      A2, chords_minor, A3
        +bar lead2,  bass,      F2, chords_major, F3
        +bar lead3,  bass,      C3, chords_major, C4
        +bar lead4,  bass,      G2, chords_major, G3
        +bar lead5,  bass,      A2, groove_minor, A3
        +bar lead6,  bass,      F2, groove_major, F3
        +bar lead7,  bass,      C3, groove_major, C4
        +bar lead8,  bass,      G2, groove_major, G3
        +bar lead9,  bass,      D3, groove_minor, D4
        +bar lead10, bass,      F2, groove_major, F3
        +bar lead11, bass,      G2, groove_major, G3
        +bar lead12, bass_walk, E2, fill_major,   E3
order_end
!if order_end - order > 256 - VOICES * ORDER_ENTRY_BYTES { !error "the order list is too long" }

; ---------------------------------------------------------------- state (cleared by init)

state
bar_frame   !byte 0             ; play calls into the current bar
order_pos   !byte 0             ; offset of the next bar in the order list
sweep_lo    !byte 0             ; filter cut-off, 11 bits
sweep_hi    !byte 0
sweep_dir   !byte 0             ; 0 rising, 1 falling
sweep_count !byte 0             ; play calls since the sweep last turned
pat_lo      !fill VOICES, 0     ; next event of each voice
pat_hi      !fill VOICES, 0
transpose   !fill VOICES, 0
left        !fill VOICES, 0     ; play calls left in the current event
note        !fill VOICES, 0
ins         !fill VOICES, 0
wt          !fill VOICES, 0     ; wave table index for the next play call
wave        !fill VOICES, 0
gate        !fill VOICES, 0
pw_lo       !fill VOICES, 0
pw_hi       !fill VOICES, 0
pw_dir      !fill VOICES, 0
vib         !fill VOICES, 0     ; play calls into the note, for the vibrato
state_end
!if state_end - state > 128 { !error "the state no longer clears with one index loop" }

; scratch for one voice's update
pitch    !byte 0
f_lo     !byte 0
f_hi     !byte 0
d_lo     !byte 0
d_hi     !byte 0
vib_size !byte 0
pw_step  !byte 0
ev_note  !byte 0
ev_ins   !byte 0
env_ad   !byte 0
env_sr   !byte 0
shift    !byte 0
}
