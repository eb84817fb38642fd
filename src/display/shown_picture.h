// The picture the window shows, so that presenting the same picture again can leave the window
// as it is. Without a graphics card, drawing the enlarged picture costs the program far more than
// emulating the game, and a game presents the same picture several times in a row whenever it
// waits: between its own pictures when nothing moves, on a title screen, while paused.
#pragma once

#include "bus/picture.h"

#include <cstdint>
#include <vector>

struct ShownPicture {
    std::vector<uint32_t> pixels = std::vector<uint32_t>(SCREEN_PIXELS, 0);
    // The window must be drawn whatever the picture: nothing is shown yet, or the window was
    // resized, uncovered or changed its picture shape since.
    bool stale = true;

    // Whether presenting `picture` (SCREEN_PIXELS pixels) has to draw the window; when it has,
    // `picture` becomes the one shown.
    bool needs_drawing(const uint32_t* picture);
    void invalidate() { stale = true; }
};
