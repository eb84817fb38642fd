// A window is drawn again only when the picture changed or the window needs it (at first, after
// a resize, an exposure or a shape change): a present of the same picture leaves it as it is.
#include "display/shown_picture.h"

#include <functional>
#include <gtest/gtest.h>
#include <vector>

TEST(ShownPicture, DrawsOnlyChangedPicturesOrAStaleWindow) {
    struct Step {
        const char* why;
        std::function<void(std::vector<uint32_t>&, ShownPicture&)> change;
        bool draws;
    };
    const auto nothing = [](std::vector<uint32_t>&, ShownPicture&) {};
    const Step steps[] = {
        {"the first present draws, even a black picture", nothing, true},
        {"the same picture again: the window already shows it", nothing, false},
        {"one pixel changed in the last column of the last row",
         [](std::vector<uint32_t>& p, ShownPicture&) { p.back() = 0x0000AA; }, true},
        {"and again unchanged", nothing, false},
        {"the first pixel changed", [](std::vector<uint32_t>& p, ShownPicture&) { p[0] = 1; },
         true},
        {"the window needs drawing (resized, uncovered): the same picture is drawn",
         [](std::vector<uint32_t>&, ShownPicture& shown) { shown.invalidate(); }, true},
        {"once drawn, the same picture rests again", nothing, false},
        {"a picture changed and changed back between two presents",
         [](std::vector<uint32_t>& p, ShownPicture&) {
             p[500] = 7;
             p[500] = 0;
         },
         false},
    };
    std::vector<uint32_t> picture(SCREEN_PIXELS, 0);
    ShownPicture shown;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.why);
        step.change(picture, shown);
        EXPECT_EQ(shown.needs_drawing(picture.data()), step.draws);
        EXPECT_EQ(shown.pixels, picture) << "the kept picture is the one on screen";
        EXPECT_FALSE(shown.stale);
    }
}
