// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/console_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The input is a std::string because one case holds a NUL: "a\0b\bc\x7f" is given with its length,
// 6, where a plain C string would end after the "a".
struct EscapeCase {
    const char* name;
    std::string outside;
    std::string as_text;  // console_text: line feeds and tabs kept
    std::string as_line;  // console_line: nothing may start a line of its own
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. Printing the
// name keeps the cases readable; without it the struct would be shown as a dump of its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class ConsoleTextTest : public testing::TestWithParam<EscapeCase> {};

// Both functions get the same input, and the expected results differ only where it holds a line
// feed or a tab: console_text keeps those, console_line writes them as \x0a and \x09.
TEST_P(ConsoleTextTest, EscapesWhatATerminalWouldObey) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(console_text(c.outside), c.as_text);
    EXPECT_EQ(console_line(c.outside), c.as_line);
}

// Escaping works byte by byte, in lower-case hex: C2 9B becomes the eight characters \xc2\x9b. A
// backslash already in the text is not doubled. Bytes that form no valid UTF-8 are escaped while
// their neighbours stay, so E6 98 before a line feed gives \xe6\x98 and then the line feed. The
// literal "\xc2\x9b" is split before "2J" because a hex escape takes in every hex digit that
// follows it. The lambda turns each name into the test's suffix, so names must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleTextTest,
    testing::Values(
        EscapeCase{"PlainText", "Hello, world!", "Hello, world!", "Hello, world!"},
        EscapeCase{"Empty", "", "", ""},
        EscapeCase{"BackslashStaysAsItIs", R"(C:\x1b)", R"(C:\x1b)", R"(C:\x1b)"},
        EscapeCase{"MultilineReply", "first\n\tsecond", "first\n\tsecond", R"(first\x0a\x09second)"},
        EscapeCase{"CarriageReturnOverwritesALine", "ok\rforged", R"(ok\x0dforged)", R"(ok\x0dforged)"},
        EscapeCase{"WindowTitle", "\x1b]0;owned\x07", R"(\x1b]0;owned\x07)", R"(\x1b]0;owned\x07)"},
        EscapeCase{"ClearScreen", "\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)", R"(\x1b[2J\x1b[H)"},
        EscapeCase{"NulBackspaceAndDelete", std::string("a\0b\bc\x7f", 6), R"(a\x00b\x08c\x7f)",
                   R"(a\x00b\x08c\x7f)"},
        EscapeCase{"OtherC0", "\x01\x0b\x0c\x1f", R"(\x01\x0b\x0c\x1f)", R"(\x01\x0b\x0c\x1f)"},
        // CSI as one C1 character does what ESC [ does on many terminals.
        EscapeCase{"C1Controls",
                   "\xc2\x9b"
                   "2J \xc2\x80 \xc2\x9f",
                   R"(\xc2\x9b2J \xc2\x80 \xc2\x9f)", R"(\xc2\x9b2J \xc2\x80 \xc2\x9f)"},
        EscapeCase{"TextAroundC1StaysWhole", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        EscapeCase{"MultiByteText", "\xe6\x98\x8e\xe3\x82\x8b\xe3\x81\x84 \xf0\x9f\x92\xa1",
                   "\xe6\x98\x8e\xe3\x82\x8b\xe3\x81\x84 \xf0\x9f\x92\xa1",
                   "\xe6\x98\x8e\xe3\x82\x8b\xe3\x81\x84 \xf0\x9f\x92\xa1"},
        EscapeCase{"LoneContinuationAndLeadBytes", "a\x80z\xc3", R"(a\x80z\xc3)", R"(a\x80z\xc3)"},
        EscapeCase{"CutSequenceBeforeALineFeed", "\xe6\x98\n", "\\xe6\\x98\n", R"(\xe6\x98\x0a)"},
        // An overlong ESC would otherwise reach a terminal that decodes leniently.
        EscapeCase{"OverlongForms", "\xc0\x9b \xe0\x80\x9b", R"(\xc0\x9b \xe0\x80\x9b)",
                   R"(\xc0\x9b \xe0\x80\x9b)"},
        EscapeCase{"SurrogatesAndBeyondUnicode", "\xed\xa0\x80 \xf4\x90\x80\x80 \xff",
                   R"(\xed\xa0\x80 \xf4\x90\x80\x80 \xff)", R"(\xed\xa0\x80 \xf4\x90\x80\x80 \xff)"},
        // A right-to-left override makes the rest of the line read backwards.
        EscapeCase{"RightToLeftOverride", "file\xe2\x80\xaetxt.exe", R"(file\xe2\x80\xaetxt.exe)",
                   R"(file\xe2\x80\xaetxt.exe)"},
        EscapeCase{"EveryBidiControl", "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
                   R"(\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9)",
                   R"(\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9)"},
        // Their neighbours are text: a zero-width joiner, an en dash, the word joiner.
        EscapeCase{"CharactersBesideTheBidiControlsStay", "\xe2\x80\x8d\xe2\x80\x93\xe2\x81\xa0",
                   "\xe2\x80\x8d\xe2\x80\x93\xe2\x81\xa0", "\xe2\x80\x8d\xe2\x80\x93\xe2\x81\xa0"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

}  // namespace
