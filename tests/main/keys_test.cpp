// Key handling once per presented frame: the codes the program reads for each key, presses queued
// with their ASCII and scan codes, the port 60h latch holding make then break codes, INT 9
// delivered only while IF allows (so the second key of a frame is seen through the latch, not a
// second interrupt), the F9 and F10 mode keys that never reach the program, and keys the table
// ignores.
#include "loop_rig.h"
#include "main/keys.h"

#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Checks the path of a key from its name, through the codes the program reads, to the machine
// state a press or release leaves behind. Tests that call the key handling directly execute no
// program instruction, so a delivered interrupt stays visible as words on the stack and as CS:IP
// at the handler. Tests that go through the frame loop let the handler run, and read its own run
// count and the last code it saw. Nearly every case builds a fresh rig, because the pair queue,
// the port latch, the interrupt flag and the stack all carry over from one key to the next.
TEST(KeyNames, SdlSpellingsCaseInsensitive) {
    struct Row {
        const char* name;
        std::optional<Key> key;
    };
    // Case is ignored but spacing is not: "Left Shift" names a key while "LeftShift" gives
    // nullopt, as does an empty name. "Return" and "enter" both lead to the one Enter key.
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
    // Without a vector for INT 9 no interrupt would be delivered, so the handler is installed
    // before any test sends a key.
    KeyRig() { set_vector(9, RIG_SEGMENT, RIG_INT9_HANDLER); }
    // Interrupts delivered, seen from the stack: each delivery pushes three words.
    int deliveries() const { return (RIG_STACK_TOP - cpu.sp) / 6; }
    void handle(KeyEvents events) { handle_key_events(events, cpu, *bus, dos); }
};

using QueuePairs = std::deque<std::pair<uint8_t, uint8_t>>;
}  // namespace

// What the program's own INT 9 handler reads from port 60h when a key goes down and up, and the
// pair its keyboard services then hand out. Letters and digits take the keyboard's rows, which
// scan code set 1 numbers left to right; the other keys are listed by their place.
TEST(KeyCodes, TheProgramReadsMakeAndBreakCodesAtPort60) {
    // `scan` is the make code; the break code is derived from it by setting bit 7. Keys that
    // produce no character expect ASCII 0.
    struct Expected {
        Key key;
        uint8_t ascii, scan;
    };
    std::vector<Expected> keys;
    // Each row gives the scan code of its first key and the rest count up from there: 'e' is at
    // index 2 of its row, so 0x10 + 2 = 0x12, and '0' ends the digits at 0x02 + 9 = 0x0B.
    const std::pair<std::string_view, uint8_t> keyboard_rows[] = {
        {"1234567890", 0x02}, {"qwertyuiop", 0x10}, {"asdfghjkl", 0x1E}, {"zxcvbnm", 0x2C}};
    for (const auto& [row, first_scan] : keyboard_rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            // The same character serves as the key's name and as its expected ASCII code, which is
            // why the rows are in lower case.
            const std::optional<Key> key = key_from_name(std::string(1, row[i]));
            ASSERT_TRUE(key.has_value()) << row[i];
            keys.push_back(
                {*key, static_cast<uint8_t>(row[i]), static_cast<uint8_t>(first_scan + i)});
        }
    }
    // clang-format off
    const Expected others[] = {
        {Key::Escape, 0x1B, 0x01}, {Key::Backspace, 0x08, 0x0E}, {Key::Tab, 0x09, 0x0F},
        {Key::Enter, 0x0D, 0x1C},  {Key::Space, 0x20, 0x39},
        {Key::LeftShift, 0, 0x2A}, {Key::RightShift, 0, 0x36}, {Key::LeftCtrl, 0, 0x1D},
        {Key::RightCtrl, 0, 0x1D}, {Key::LeftAlt, 0, 0x38},    {Key::RightAlt, 0, 0x38},
        {Key::Up, 0, 0x48},        {Key::Down, 0, 0x50},       {Key::Left, 0, 0x4B},  {Key::Right, 0, 0x4D},
        {Key::Keypad8, 0, 0x48},   {Key::Keypad2, 0, 0x50},    {Key::Keypad4, 0, 0x4B},
        {Key::Keypad6, 0, 0x4D},   {Key::Keypad5, 0, 0x4C},
    };
    // clang-format on
    keys.insert(keys.end(), std::begin(others), std::end(others));
    // 10 + 10 + 9 + 7 keys from the rows and 20 from the list; a change to either table has to
    // change this number too.
    ASSERT_EQ(keys.size(), 56u);

    for (const Expected& expected : keys) {
        SCOPED_TRACE(std::string(key_name(expected.key)));
        KeyRig rig;
        FakeDisplay press(2);
        press.keys[0] = {{expected.key}, {}};
        FrameLoop first;
        first.run(rig.emu, press);
        EXPECT_EQ(rig.int9_runs(), 1);
        EXPECT_EQ(rig.int9_last_code(), expected.scan) << "make code";
        EXPECT_EQ(rig.dos.key_queue, (QueuePairs{{expected.ascii, expected.scan}}));

        FakeDisplay release(2);
        release.keys[0] = {{}, {expected.key}};
        // A new loop and display, but the same machine: the release arrives at the state the press
        // left, so the handler must have returned with interrupts enabled for the second INT 9 to
        // get in.
        FrameLoop second;
        second.run(rig.emu, release);
        // The count is cumulative: one run for the press and one for the release.
        EXPECT_EQ(rig.int9_runs(), 2);
        EXPECT_EQ(rig.int9_last_code(), expected.scan | 0x80) << "break code";
    }
}

TEST(KeyCodes, KeysTheGameNeverHears) {
    for (const Key key : {Key::F1, Key::F5, Key::F11, Key::F12, Key::Unknown}) {
        SCOPED_TRACE(std::string(key_name(key)));
        KeyRig rig;
        FakeDisplay display(2);
        // Press and release come in the same frame, so both paths have to ignore the key.
        display.keys[0] = {{key}, {key}};
        FrameLoop loop;
        loop.run(rig.emu, display);
        EXPECT_EQ(rig.int9_runs(), 0);
        // Zero is the latch's value before any key, so reading it back shows that neither a make
        // nor a break code was stored.
        EXPECT_EQ(rig.bus->port_in_u8(0x60), 0x00);
        EXPECT_TRUE(rig.dos.key_queue.empty());
    }
}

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
        // The mode keys print a message when pressed; capturing it and dropping the result keeps
        // it out of the test output.
        testing::internal::CaptureStdout();
        rig.handle(c.events);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rig.dos.key_queue, c.queue);
        EXPECT_EQ(rig.bus->keyboard.key_latch, c.latch);
        EXPECT_EQ(rig.deliveries(), c.deliveries);
        // Entering the interrupt clears IF, and no instruction has run since to set it again. That
        // is what holds back a second INT 9 in the same call, so two keys still give one delivery.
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
    // Each case blocks delivery by one condition alone: the first keeps the vector, the second
    // keeps IF set.
    const Case cases[] = {{"IF clear", false, true}, {"no INT 9 handler", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        KeyRig rig;
        rig.cpu.flags.if_flag = c.if_flag;
        if (!c.handler) {
            // A vector of 0:0 counts as no handler.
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
    // One run for the make code in frame 1 and one for the break code in frame 4.
    EXPECT_EQ(rig.int9_runs(), 2);
    EXPECT_EQ(rig.int9_last_code(), 0x9E);
    // The stack pointer is back at the top, so each run of the handler popped the three words its
    // delivery pushed.
    EXPECT_EQ(rig.cpu.sp, RIG_STACK_TOP);

    // Press and release in one frame: the handler runs once and reads the break code.
    KeyRig same_frame;
    FakeDisplay one(2);
    one.keys[0] = {{Key::Space}, {Key::Space}};
    FrameLoop loop2;
    loop2.run(same_frame.emu, one);
    // The press raises INT 9, and the release replaces the latched code before the handler gets to
    // run, so it reads 0x39 | 0x80 = 0xB9. The queued pair still records the press.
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
    // The order matters: smoothing is on in a new rig, so the first press turns it off and the
    // second restores it.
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
        // A new rig starts in DOS mode, so the first press enters C64 mode and the second leaves
        // it.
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
            // A tag with few frames left; otherwise the 90 set by the first press would still be
            // there at the second, and the check below could not tell a restart from an untouched
            // count.
            rig.bus->tag.overlay_frames = 3;
            testing::internal::CaptureStdout();
            rig.handle({{Key::F10}, {}});
            EXPECT_EQ(testing::internal::GetCapturedStdout(), step.message);
            EXPECT_EQ(rig.bus->c64_mode, step.c64);
            EXPECT_EQ(rig.bus->tag.overlay_text, step.tag);
            EXPECT_EQ(rig.bus->tag.overlay_frames, 90u) << "a second press restarts the count";
            // The speaker's cells carry their own mode flag, which has to change with the bus's
            // flag on the same press.
            EXPECT_EQ(rig.bus->speaker.cells->c64_mode.load(), step.c64);
        }
        EXPECT_EQ(rig.deliveries(), 0);
        EXPECT_EQ(rig.bus->keyboard.key_latch, 0);
    }
}
