// The mode tag: a short text in a box at the top right of the picture, shown for a while after
// a mode key and drawn over every presented picture until its frames run out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// 1.5 s of presented frames at 60 per second.
constexpr uint32_t MODE_TAG_FRAMES = 90;
// The longest tag text is 24 characters; a save may hold a little more, never a book.
constexpr size_t MAX_TAG_TEXT_BYTES = 64;

struct ModeTag {
    std::string overlay_text;  // empty: the name of the current colour mode
    uint32_t overlay_frames = 0;

    bool operator==(const ModeTag&) const = default;
    template <typename Io> void serialize(Io& io) {
        io.text(overlay_text, MAX_TAG_TEXT_BYTES);
        io(overlay_frames);
        io.check(overlay_frames <= MODE_TAG_FRAMES, "shows a tag for longer than any tag is shown");
    }

    // Shows `text` for the next MODE_TAG_FRAMES presented frames.
    void show(std::string text) {
        overlay_text = std::move(text);
        overlay_frames = MODE_TAG_FRAMES;
    }

    // ega_render.cpp
    // The tag over `output`, in the colours of the C64 or the DOS mode (does not count down
    // overlay_frames).
    void draw(uint32_t* output, bool c64_mode) const;
};
