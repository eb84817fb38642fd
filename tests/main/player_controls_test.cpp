// The runner's own keys: they act on the runner and never reach the program, neither their
// presses nor their releases. F11 switches the picture between 4:3 and square pixels, tells the
// display and names the new shape in the tag.
#include "loop_rig.h"
#include "main/player_controls.h"

#include <gtest/gtest.h>

TEST(PlayerControls, F11SwitchesThePictureShapeWithATag) {
    LoopRig rig;
    rig.set_vector(9, RIG_SEGMENT, RIG_INT9_HANDLER);
    FakeDisplay display(4);
    display.keys[0] = KeyEvents{{Key::F11}, {}};
    display.keys[1] = KeyEvents{{}, {Key::F11}};
    display.keys[2] = KeyEvents{{Key::F11}, {Key::F11}};
    FrameLoop loop;
    loop.run(rig.emu, display);

    EXPECT_EQ(display.shapes,
              (std::vector<PictureShape>{PictureShape::SquarePixels, PictureShape::Tv4x3}));
    EXPECT_EQ(loop.controls.shape, PictureShape::Tv4x3);
    EXPECT_EQ(rig.bus->tag.overlay_text, "[ 4:3 PICTURE ]");
    EXPECT_GT(rig.bus->tag.overlay_frames, 0u);
    // The program heard nothing: no queued key, no INT 9, the latch untouched.
    EXPECT_TRUE(rig.dos.key_queue.empty());
    EXPECT_EQ(rig.int9_runs(), 0);
    EXPECT_EQ(rig.bus->keyboard.key_latch, 0);
}
