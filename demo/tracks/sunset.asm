; Sunset Ring: a fast ring with long bends under a red evening sky.
%include "track.inc"

    track_header "SUNSET RING", 5, 12, 6, 10, 2, 10, 3
    stretch 20, 0
    stretch 16, 2
    stretch 12, 4
    stretch 20, 0
    stretch 10, -3
    stretch 14, -5
    stretch 24, 0
    stretch 16, 3
    stretch 10, 0
    stretch 18, -2
    opponent 12, -110, 100, 1
    opponent 50, 100, 112, 14
    opponent 100, 0, 94, 5
hill_line:
    db 4, 6, 9, 12, 14, 15, 14, 12, 10, 8, 7, 7, 8, 10, 13, 16, 18, 19, 18, 16
    db 13, 10, 8, 6, 5, 5, 6, 8, 11, 13, 14, 13, 11, 9, 7, 6, 6, 7, 9, 12
    db 15, 17, 17, 15, 12, 10, 9, 9, 10, 12, 14, 15, 14, 12, 9, 7, 5, 4, 4, 5
    db 7, 9, 11, 12, 12, 11, 9, 8, 8, 9, 11, 13, 14, 13, 11, 9, 7, 5, 4, 4
