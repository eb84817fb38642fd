// Key handling once per presented frame: the key table, presses queued with their ASCII and scan
// codes, the port 60h latch holding make then break codes, INT 9 delivered only while IF allows
// (so the second key of a frame is seen through the latch, not a second interrupt), the F9 and
// F10 mode keys that never reach the program, and keys the table ignores.
#include "loop_rig.h"
#include "main/keys.h"

#include <gtest/gtest.h>
#include <string>

TEST(MapKey, Table) {
    struct Row {
        Key key;
        uint8_t ascii, scan;
    };
    const Row rows[] = {
        {Key::Num0, '0', 0x0B},   {Key::Num1, '1', 0x02},    {Key::Num9, '9', 0x0A},
        {Key::A, 'a', 0x1E},      {Key::B, 'b', 0x30},       {Key::G, 'g', 0x22},
        {Key::H, 'h', 0x23},      {Key::N, 'n', 0x31},       {Key::O, 'o', 0x18},
        {Key::Q, 'q', 0x10},      {Key::U, 'u', 0x16},       {Key::V, 'v', 0x2F},
        {Key::Z, 'z', 0x2C},      {Key::Up, 0, 0x48},        {Key::Down, 0, 0x50},
        {Key::Left, 0, 0x4B},     {Key::Right, 0, 0x4D},     {Key::Backspace, 0x08, 0x0E},
        {Key::Tab, 0x09, 0x0F},   {Key::Enter, 0x0D, 0x1C},  {Key::Escape, 0x1B, 0x01},
        {Key::Space, 0x20, 0x39}, {Key::LeftShift, 0, 0x2A}, {Key::RightShift, 0, 0x36},
        {Key::LeftCtrl, 0, 0x1D}, {Key::RightCtrl, 0, 0x1D}, {Key::LeftAlt, 0, 0x38},
        {Key::RightAlt, 0, 0x38}, {Key::Keypad8, 0, 0x48},   {Key::Keypad2, 0, 0x50},
        {Key::Keypad4, 0, 0x4B},  {Key::Keypad6, 0, 0x4D},   {Key::Keypad5, 0, 0x4C},
        {Key::F1, 0, 0},          {Key::F9, 0, 0},           {Key::F10, 0, 0},
        {Key::F12, 0, 0},         {Key::Unknown, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(key_name(row.key)));
        EXPECT_EQ(map_key(row.key), (KeyCode{row.ascii, row.scan}));
    }
    // Every letter and digit, not just the sampled ones: lower-case ASCII in order.
    for (int i = 0; i < 26; ++i) {
        EXPECT_EQ(map_key(static_cast<Key>(static_cast<int>(Key::A) + i)).ascii, 'a' + i);
    }
    const uint8_t letter_scans[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                      0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                      0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (int i = 0; i < 26; ++i) {
        EXPECT_EQ(map_key(static_cast<Key>(static_cast<int>(Key::A) + i)).scan, letter_scans[i]);
    }
}

TEST(KeyNames, SdlSpellingsCaseInsensitive) {
    struct Row {
        const char* name;
        std::optional<Key> key;
    };
    const Row rows[] = {
        {"A", Key::A},
        {"a", Key::A},
        {"7", Key::Num7},
        {"Return", Key::Enter},
        {"enter", Key::Enter},
        {"Left Shift", Key::LeftShift},
        {"Keypad 8", Key::Keypad8},
        {"F10", Key::F10},
        {"Escape", Key::Escape},
        {"Space", Key::Space},
        {"LeftShift", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(key_from_name(row.name), row.key);
    }
}

namespace {
struct KeyRig : LoopRig {
    KeyRig() { set_vector(9, RIG_SEGMENT, RIG_INT9_HANDLER); }
    // Interrupts delivered, seen from the stack: each delivery pushes three words.
    int deliveries() const { return (RIG_STACK_TOP - cpu.sp) / 6; }
    void handle(KeyEvents events) { handle_key_events(events, cpu, *bus, dos); }
};

using QueuePairs = std::deque<std::pair<uint8_t, uint8_t>>;
}  // namespace

TEST(KeyEvents, PressesAndReleasesWithinOneFrame) {
    struct Case {
        const char* why;
        KeyEvents events;
        QueuePairs queue;
        uint8_t latch;
        int deliveries;
    };
    const Case cases[] = {
        {"a press queues its pair, latches the make code, raises INT 9",
         {{Key::A}, {}},
         {{0x61, 0x1E}},
         0x1E,
         1},
        {"a release latches the break code and queues nothing", {{}, {Key::A}}, {}, 0x9E, 1},
        {"modifiers are queued with ASCII 0", {{Key::LeftShift}, {}}, {{0x00, 0x2A}}, 0x2A, 1},
        {"two presses: both queued, latch holds the later, one INT 9 (IF now clear)",
         {{Key::A, Key::S}, {}},
         {{0x61, 0x1E}, {0x73, 0x1F}},
         0x1F,
         1},
        {"press and release: queued once, break code already latched, one INT 9",
         {{Key::Escape}, {Key::Escape}},
         {{0x1B, 0x01}},
         0x81,
         1},
        {"an unmapped key does nothing at all", {{Key::F1}, {Key::F1}}, {}, 0x00, 0},
        {"mode keys never reach the program",
         {{Key::F9, Key::F10, Key::F10, Key::F9}, {}},
         {},
         0x00,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        KeyRig rig;
        testing::internal::CaptureStdout();
        rig.handle(c.events);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rig.dos.key_queue, c.queue);
        EXPECT_EQ(rig.bus->keyboard.key_latch, c.latch);
        EXPECT_EQ(rig.deliveries(), c.deliveries);
        if (c.deliveries > 0) {
            EXPECT_EQ(rig.cpu.cs, RIG_SEGMENT);
            EXPECT_EQ(rig.cpu.ip, RIG_INT9_HANDLER);
            EXPECT_FALSE(rig.cpu.flags.if_flag);
        }
    }
}

TEST(KeyEvents, InterruptsRefusedStillLatchAndQueue) {
    struct Case {
        const char* why;
        bool if_flag;
        bool handler;
    };
    const Case cases[] = {{"IF clear", false, true}, {"no INT 9 handler", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        KeyRig rig;
        rig.cpu.flags.if_flag = c.if_flag;
        if (!c.handler) {
            rig.set_vector(9, 0, 0);
        }
        rig.handle({{Key::Up}, {}});
        EXPECT_EQ(rig.dos.key_queue, (QueuePairs{{0x00, 0x48}}));
        EXPECT_EQ(rig.bus->keyboard.key_latch, 0x48);
        EXPECT_EQ(rig.deliveries(), 0);
    }
}

// Press, hold for many frames, release: through the loop and the program's own INT 9 handler.
TEST(KeyEvents, PressHoldReleaseReachTheHandler) {
    KeyRig rig;
    rig.cpu.halted = false;
    FrameLoop loop;
    FakeDisplay display(6);
    display.keys[1] = {{Key::A}, {}};
    display.keys[4] = {{}, {Key::A}};  // frames 2 and 3 report nothing while A is held
    loop.run(rig.emu, display);
    EXPECT_EQ(rig.dos.key_queue, (QueuePairs{{0x61, 0x1E}})) << "no repeats while held";
    EXPECT_EQ(rig.int9_runs(), 2);
    EXPECT_EQ(rig.int9_last_code(), 0x9E);
    EXPECT_EQ(rig.cpu.sp, RIG_STACK_TOP);

    // Press and release in one frame: the handler runs once and reads the break code.
    KeyRig same_frame;
    FakeDisplay one(2);
    one.keys[0] = {{Key::Space}, {Key::Space}};
    FrameLoop loop2;
    loop2.run(same_frame.emu, one);
    EXPECT_EQ(same_frame.int9_runs(), 1);
    EXPECT_EQ(same_frame.int9_last_code(), 0xB9);
    EXPECT_EQ(same_frame.dos.key_queue, (QueuePairs{{0x20, 0x39}}));
}

TEST(ModeKeys, F9TwiceTogglesInterpolationWithMessagesAndTags) {
    KeyRig rig;
    struct Step {
        bool smooth;
        const char* message;
        const char* tag;
    };
    const Step steps[] = {
        {false, "\n>>> [FPS SMOOTHING] Activated Classic 20 FPS Mode! <<<\n", "[ 20 FPS CLASSIC ]"},
        {true,
         "\n>>> [FPS SMOOTHING] Activated 60 FPS Spatial Motion Interpolation (Zero Blur Scanline "
         "Warp)! <<<\n",
         "[ 60 FPS INTERPOLATION ]"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.tag);
        testing::internal::CaptureStdout();
        rig.handle({{Key::F9}, {}});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), step.message);
        EXPECT_EQ(rig.bus->smooth_mode, step.smooth);
        EXPECT_EQ(rig.bus->tag.overlay_text, step.tag);
        EXPECT_EQ(rig.bus->tag.overlay_frames, 90u);
    }
    EXPECT_TRUE(rig.dos.key_queue.empty());
    EXPECT_EQ(rig.deliveries(), 0);
}

TEST(ModeKeys, F10TwiceSwitchesC64ModeAndTheSpeakerCell) {
    {
        KeyRig rig;
        struct Step {
            bool c64;
            const char* message;
            const char* tag;
        };
        const Step steps[] = {
            {true,
             "\n>>> [MODE SWITCH] Activated COMMODORE 64 (C64) Mode! (VIC-II Palette + SID 6581 "
             "Audio) <<<\n",
             "[ C64 MODE ]"},
            {false,
             "\n>>> [MODE SWITCH] Activated MS-DOS Mode! (EGA Palette + PC Speaker / AdLib Audio) "
             "<<<\n",
             "[ DOS MODE ]"},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.tag);
            rig.bus->tag.overlay_frames = 3;
            testing::internal::CaptureStdout();
            rig.handle({{Key::F10}, {}});
            EXPECT_EQ(testing::internal::GetCapturedStdout(), step.message);
            EXPECT_EQ(rig.bus->c64_mode, step.c64);
            EXPECT_EQ(rig.bus->tag.overlay_text, step.tag);
            EXPECT_EQ(rig.bus->tag.overlay_frames, 90u) << "a second press restarts the count";
            EXPECT_EQ(rig.bus->speaker.cells->c64_mode.load(), step.c64);
        }
        EXPECT_EQ(rig.deliveries(), 0);
        EXPECT_EQ(rig.bus->keyboard.key_latch, 0);
    }
}
