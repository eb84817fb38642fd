/*
 * Compares a presented picture with the kept copy, adopting it when they differ or `stale` is set.
 */
#include "display/shown_picture.h"

#include <algorithm>

bool ShownPicture::needs_drawing(const uint32_t* picture) {
    if (!stale && std::equal(pixels.begin(), pixels.end(), picture)) {
        return false;
    }
    std::copy(picture, picture + SCREEN_PIXELS, pixels.begin());
    stale = false;
    return true;
}
