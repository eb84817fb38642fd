/*
 * Holds the ownership rules for open host files and the text helpers that stand between DOS bytes,
 * host names and log lines. One UTF-8 checker underlies the lossy conversion, the validity test
 * and the log escaping, so they agree on what counts as a well-formed character. The folder
 * listing uses the same test to drop names that could not be carried as text.
 */
#include "dos/dos_environment.h"

#include "common/log.h"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <unistd.h>

DosEnvironment::DosEnvironment(std::filesystem::path base_dir) : base_dir(std::move(base_dir)) {}

// The descriptor already held is closed first, as overwriting it would leak it. The source is left
// at -1, so its destructor closes nothing. Without the self-check, moving a file onto itself would
// close the descriptor it is meant to keep.
HostFile& HostFile::operator=(HostFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = std::exchange(other.fd, -1);
        dos_name = std::move(other.dos_name);
        host_name = std::move(other.host_name);
        access = other.access;
    }
    return *this;
}

HostFile::~HostFile() {
    if (fd >= 0) {
        ::close(fd);
    }
}

uint64_t HostFile::position() const {
    // Seeking by 0 from the current place reports the position without moving it. A failed seek
    // gives -1, which the next line turns into 0.
    const off_t at = fd < 0 ? 0 : ::lseek(fd, 0, SEEK_CUR);
    return static_cast<uint64_t>(std::max<off_t>(at, 0));
}

namespace {
// Length of the well-formed UTF-8 sequence at `at`, or 0 when the bytes there are not one. Only
// the first continuation byte has a narrowed range: that rules out overlong forms, surrogates and
// code points above U+10FFFF.
size_t utf8_sequence_length(std::span<const uint8_t> bytes, size_t at) {
    const uint8_t lead = bytes[at];
    if (lead < 0x80) {
        return 1;
    }
    size_t continuation = 0;
    uint8_t low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms. They end in the final
    // branch with stray continuation bytes and leads above F4.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
    } else if (lead == 0xE0) {
        continuation = 2, low = 0xA0;
    } else if (lead == 0xED) {
        continuation = 2, high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        continuation = 2;
    } else if (lead == 0xF0) {
        continuation = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        continuation = 3;
    } else if (lead == 0xF4) {
        continuation = 3, high = 0x8F;
    } else {
        return 0;
    }
    for (size_t k = 1; k <= continuation; ++k) {
        // Running out of bytes counts as malformed, so a character cut off at the end gives 0. For
        // E0 80 80 the first check already fails, as 80 is below the narrowed limit A0.
        if (at + k >= bytes.size() || bytes[at + k] < low || bytes[at + k] > high) {
            return 0;
        }
        // Later continuation bytes have the full range again, whatever the lead was.
        low = 0x80, high = 0xBF;
    }
    return continuation + 1;
}

// Length of the maximal prefix of a broken sequence, which one U+FFFD replaces.
size_t broken_prefix_length(std::span<const uint8_t> bytes, size_t at) {
    // Starts at 1, so a caller that skips this many bytes moves on even when the lead itself is
    // invalid. For E2 82 41 the probe E2 82 can still be completed, but E2 82 41 cannot, so the
    // result is 2 and the 41 is read afresh as "A".
    size_t taken = 1;
    while (taken < 4 && at + taken < bytes.size()) {
        std::span<const uint8_t> probe = bytes.subspan(at, taken + 1);
        // Extend while the bytes so far could still begin a valid sequence.
        std::vector<uint8_t> padded(probe.begin(), probe.end());
        // 0x80 is a valid continuation byte in the third and fourth places after any lead. The
        // second byte, the one with narrowed ranges, is real data in each probe, so the padding
        // never decides the outcome.
        padded.resize(4, 0x80);
        const size_t full = utf8_sequence_length(padded, 0);
        if (full == 0 || full <= taken) {
            break;
        }
        ++taken;
    }
    return taken;
}

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
}  // namespace

// The pieces are views into `text`, so they last only as long as its storage does.
std::vector<std::string_view> split_characters(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<uint8_t>(text[at]);
        size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // A character whose lead promises more bytes than are left is taken one byte at a time,
        // which keeps substr and `at` within the text.
        if (length > text.size() - at) {
            length = 1;
        }
        out.push_back(text.substr(at, length));
        at += length;
    }
    return out;
}

// The result can be longer than the input, up to three times, because one bad byte becomes the
// three bytes of U+FFFD. The reservation is therefore only a starting size.
std::string utf8_lossy(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t length = utf8_sequence_length(bytes, at);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            at += broken_prefix_length(bytes, at);
            continue;
        }
        text.append(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
    }
    return text;
}

bool is_valid_utf8(std::string_view text) {
    const auto bytes = as_bytes(text);
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = utf8_sequence_length(bytes, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

// Works on bytes and ignores the locale. Bytes of multi-byte characters are all 0x80 or above, so
// they pass unchanged and valid UTF-8 stays valid.
std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Upper-casing keeps the length, so texts of different sizes are rejected before any copies
    // are made.
    return a.size() == b.size() && ascii_upper(a) == ascii_upper(b);
}

namespace {
// Control characters, backslashes and bytes that are not UTF-8 escaped; double quotes too when the
// text goes between them.
std::string escaped_for_log(std::string_view text, bool in_quotes) {
    const auto bytes = as_bytes(text);
    std::string out;
    char hex[16];
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = utf8_sequence_length(bytes, at);
        if (length == 0) {
            // Host paths need not be UTF-8; their stray bytes print as \xNN.
            std::snprintf(hex, sizeof hex, "\\x%02X", bytes[at]);
            out += hex;
            // Steps over a single byte rather than the whole broken prefix, so each bad byte
            // appears in the log with its own value.
            ++at;
            continue;
        }
        const uint8_t lead = bytes[at];
        const bool c1_control = length == 2 && lead == 0xC2 && bytes[at + 1] < 0xA0;
        // Doubling the backslash keeps a name that literally contains "\n" apart from one holding
        // a line break.
        if (lead == '\\' || (in_quotes && lead == '"')) {
            out += '\\';
            out += static_cast<char>(lead);
        } else if (lead == '\n') {
            out += "\\n";
        } else if (lead == '\r') {
            out += "\\r";
        } else if (lead == '\t') {
            out += "\\t";
        } else if (lead == 0) {
            out += "\\0";
        } else if (lead < 0x20 || lead == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\u{%x}", lead);
            out += hex;
        } else if (c1_control) {
            std::snprintf(hex, sizeof hex, "\\u{%x}", bytes[at + 1]);
            out += hex;
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}
}  // namespace

std::string quote_for_log(std::string_view text) {
    return "\"" + escaped_for_log(text, true) + "\"";
}

std::string escape_for_log(std::string_view text) {
    return escaped_for_log(text, false);
}

std::vector<std::string> list_folder(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads report failure without throwing. If the folder cannot be opened,
    // `error` is set, the loop never starts and the list is empty.
    std::filesystem::directory_iterator it(folder, error);
    const std::filesystem::directory_iterator end;
    // An entry the host cannot step past ends the listing; what came before it still counts.
    while (!error && it != end) {
        std::string name = it->path().filename().string();
        if (is_valid_utf8(name)) {
            names.push_back(std::move(name));
        }
        // Runs for skipped names as well, otherwise one name that is not UTF-8 would hold the loop
        // in place.
        it.increment(error);
    }
    return names;
}

void write_stdout(std::string_view text) {
    log_text(Stream::Out, text);
}
