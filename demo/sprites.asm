; SPRITES.SPR, our own format: "TVSPRITE", the count, a spare byte, one offset per sprite; at each
; offset the width, the height and one character per pixel, row by row: '.' is clear, '0'-'9'
; and 'A'-'F' an EGA colour. A car's colour 4 is painted in each opponent's own colour.

%macro sprite 2             ; width, height; the rows follow as sprite_row lines
    %assign sprite_width %1
    db %1, %2
%endmacro

%macro sprite_row 1
    %strlen %%length %1
    %if %%length != sprite_width
        %error "a sprite row has the sprite's width"
    %endif
    db %1
%endmacro

    db 'TVSPRITE'
    db 2, 0
    dw car, tree

car:                        ; from behind
    sprite 32, 14
    sprite_row "..........444444444444.........."
    sprite_row ".........44BBBBBBBBBB44........."
    sprite_row "........44BBBBBBBBBBBB44........"
    sprite_row ".......44BBBBBBBBBBBBBB44......."
    sprite_row "..4444444444444444444444444444.."
    sprite_row ".444444444444444444444444444444."
    sprite_row "44CC4444444444444444444444444CC4"
    sprite_row "4CCCC44444447777777744444444CCC4"
    sprite_row "44CC4444444470F0F0F7444444444CC4"
    sprite_row "44444444444477777777444444444444"
    sprite_row "88888888888888888888888888888888"
    sprite_row "000000.....................00000"
    sprite_row "000000.....................00000"
    sprite_row ".0000.......................000."

tree:                       ; a fir
    sprite 16, 28
    sprite_row ".......22......."
    sprite_row "......2222......"
    sprite_row "......2222......"
    sprite_row ".....222222....."
    sprite_row "....22222222...."
    sprite_row "......2222......"
    sprite_row ".....222222....."
    sprite_row "....22222222...."
    sprite_row "...2222222222..."
    sprite_row ".....222222....."
    sprite_row "....22222222...."
    sprite_row "...2222222222..."
    sprite_row "..222222222222.."
    sprite_row "....22222222...."
    sprite_row "...2222222222..."
    sprite_row "..222222222222.."
    sprite_row ".22222222222222."
    sprite_row "...2222222222..."
    sprite_row "..222222222222.."
    sprite_row ".22222222222222."
    sprite_row "2222222222222222"
    sprite_row ".......66......."
    sprite_row ".......66......."
    sprite_row ".......66......."
    sprite_row ".......66......."
    sprite_row ".......66......."
    sprite_row "......6666......"
    sprite_row "......6666......"
