; Alpine Pass: a twisting road through snow under grey peaks.
%include "track.inc"

    track_header "ALPINE PASS", 1, 9, 8, 15, 7, 15, 2
    stretch 12, 0
    stretch 10, -4
    stretch 8, 5
    stretch 14, 0
    stretch 10, 6
    stretch 6, -6
    stretch 12, 0
    stretch 16, -3
    stretch 8, 4
    stretch 20, 0
    stretch 10, -5
    stretch 12, 5
    stretch 20, 0
    stretch 12, -2
    stretch 20, 0
    opponent 20, 90, 98, 9
    opponent 80, -90, 104, 12
hill_line:
    db 10, 14, 19, 25, 30, 27, 22, 18, 15, 13, 16, 21, 26, 32, 36, 33, 27, 22, 17, 14
    db 12, 11, 13, 17, 23, 28, 24, 19, 15, 12, 10, 12, 16, 22, 29, 34, 38, 34, 28, 21
    db 16, 13, 11, 10, 12, 15, 20, 26, 24, 20, 16, 13, 11, 13, 18, 24, 31, 27, 22, 17
    db 14, 12, 11, 14, 19, 25, 31, 35, 30, 24, 19, 15, 12, 10, 9, 9, 10, 11, 10, 9
