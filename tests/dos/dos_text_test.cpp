// The text rules behind every DOS string and log line: bytes from emulated memory become UTF-8
// with one U+FFFD per maximal broken sequence, and the quoted form of names and paths escapes
// backslash, double quote and control characters.
#include "dos/dos_environment.h"

#include <gtest/gtest.h>

namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// The length is passed along with the pointer, so a NUL inside the text does not cut it short.
std::string lossy(const std::string& bytes) {
    return utf8_lossy({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
    struct Case {
        const char* why;
        std::string bytes;
        std::string expected;
    };
    // A sequence ends at the first byte that cannot continue it. After E0 only A0 to BF may
    // follow, so E0 80 is two faults, while E0 A0 is a correct beginning cut short and counts
    // once. For the same reason ED A0 80 gives three and F4 90 80 80 four. Literals such as "\x80"
    // "A" are split because a hex escape would take the A as another digit.
    const Case cases[] = {
        {"ASCII passes", "TRACK1.DAT", "TRACK1.DAT"},
        {"valid two-byte character", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"lone high byte", "\xFF", REPLACEMENT},
        {"overlong lead and its continuation are two faults", "\xE0\x80",
         REPLACEMENT + REPLACEMENT},
        {"truncated three-byte sequence is one fault", "\xE0\xA0", REPLACEMENT},
        {"truncated four-byte sequence before ASCII",
         "\xF0\x90\x80"
         "A",
         REPLACEMENT + "A"},
        {"surrogate code point", "\xED\xA0\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT},
        {"above U+10FFFF", "\xF4\x90\x80\x80",
         REPLACEMENT + REPLACEMENT + REPLACEMENT + REPLACEMENT},
        {"Latin-1 byte between ASCII",
         "A\xE9"
         "B",
         "A" + REPLACEMENT + "B"},
        {"NUL is a character like any other", std::string("A\0B", 3), std::string("A\0B", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(lossy(c.bytes), c.expected);
        EXPECT_TRUE(is_valid_utf8(lossy(c.bytes)));
        // Ties the two functions together: text comes through unchanged exactly when it was valid.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
    }
}

TEST(QuoteForLog, EscapesBackslashQuotesAndControlCharacters) {
    struct Case {
        const char* why;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"DOS path separators", "A\\B", "\"A\\\\B\""},
        {"double quotes", "say \"hi\"", "\"say \\\"hi\\\"\""},
        {"single quote stays", "it's", "\"it's\""},
        {"named control escapes", std::string("\n\t\r\0", 4), "\"\\n\\t\\r\\0\""},
        {"other control characters", "\x01\x1B\x7F", "\"\\u{1}\\u{1b}\\u{7f}\""},
        {"C1 control character", "\xC2\x85", "\"\\u{85}\""},
        {"printable non-ASCII stays", "\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},
        {"host bytes that are not UTF-8", "/tmp/a\xFF", "\"/tmp/a\\xFF\""},
        {"empty", "", "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(quote_for_log(c.text), c.expected);
    }
}

TEST(QuoteForLog, BareNamesAreEscapedWithoutQuotes) {
    struct Case {
        const char* why;
        std::string text;
        std::string expected;
    };
    // The rules are those of the quoted form except for the double quote, which needs an escape
    // only where it could end the text.
    const Case cases[] = {
        {"a plain name as it is", "longfilename.data", "longfilename.data"},
        {"double quotes need no escape outside quotes", "a\"b", "a\"b"},
        {"backslashes doubled", "A\\B", "A\\\\B"},
        {"control characters escaped", "a\nb\x1B[2J", "a\\nb\\u{1b}[2J"},
        {"host bytes that are not UTF-8", "a\xFF", "a\\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(escape_for_log(c.text), c.expected);
    }
}

}  // namespace
