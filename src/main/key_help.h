// The runner's keys in one table: the README's key table, the F1 help drawn over the picture and
// the list at the top of a written configuration file all come from it, so none of them can name
// a key the runner no longer has.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct RunnerKeyRow {
    const char* keys;    // as the README's key table writes them: "F7 / F8", "Shift+F12"
    const char* readme;  // the README's text for them, Markdown and all
    const char* help;    // the help's shorter line; shown in capitals, the only letters it has
};

std::span<const RunnerKeyRow> runner_keys();

// The help's text lines, in the capitals it is drawn in: a heading, then one line per row with
// the keys in a column of their own.
std::vector<std::string> key_help_lines();

// The help box over a 320x200 picture, below the tag's rows so that a tag stays readable while the
// help is up; in the tag's colours of the C64 or the DOS mode.
void draw_key_help(uint32_t* picture, bool c64_mode);

// Whether the help can draw this character (a blank counts): the tag font, and the few marks the
// key names and the help lines need beyond it.
bool key_help_draws(char c);
