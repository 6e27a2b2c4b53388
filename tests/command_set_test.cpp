// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/command_set.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string bytes(std::initializer_list<unsigned char> values) {
    return std::string(values.begin(), values.end());
}

const std::string THIRTY_DIGITS = "123456789012345678901234567890";

struct LevelCase {
    std::string level;
    std::string hex_digits;  // the two ASCII characters after the prefix
};

class LevelCommandTest : public testing::TestWithParam<LevelCase> {};

TEST_P(LevelCommandTest, LimitsTheLevelAndWritesItInLowerCaseHex) {
    const LevelCase& row = GetParam();
    testing::internal::CaptureStdout();
    const std::optional<std::string> brightness = get_brightness_command(row.level);
    const std::optional<std::string> contrast = get_contrast_command(row.level);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(brightness, bytes({0x81}) + row.hex_digits);
    EXPECT_EQ(contrast, bytes({0x82, 'a'}) + row.hex_digits);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelCommandTest,
                         testing::Values(LevelCase{"-20", "00"}, LevelCase{"0", "00"}, LevelCase{"-0", "00"},
                                         LevelCase{"7", "07"}, LevelCase{"10", "0a"}, LevelCase{"52", "34"},
                                         LevelCase{"75", "4b"}, LevelCase{"100", "64"},
                                         LevelCase{"101", "64"}, LevelCase{"255", "64"},
                                         LevelCase{"+50", "32"}, LevelCase{"007", "07"},
                                         LevelCase{"00000000000000000000000000000099", "63"},
                                         LevelCase{THIRTY_DIGITS, "64"},
                                         LevelCase{"-" + THIRTY_DIGITS, "00"}));

TEST(LevelCommand, TextThatIsNoWholeNumberWritesTheErrorLineAndGivesNone) {
    const struct {
        std::string level;
        std::string brightness_line;
        std::string contrast_line;
    } cases[] = {
        {"abc", "[ERROR] Invalid brightness level specified: invalid literal for a whole number: 'abc'\n",
         "[ERROR] Invalid contrast level specified: invalid literal for a whole number: 'abc'\n"},
        {"", "[ERROR] Invalid brightness level specified: invalid literal for a whole number: ''\n",
         "[ERROR] Invalid contrast level specified: invalid literal for a whole number: ''\n"},
        {"7.5", "[ERROR] Invalid brightness level specified: invalid literal for a whole number: '7.5'\n",
         "[ERROR] Invalid contrast level specified: invalid literal for a whole number: '7.5'\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.level);
        testing::internal::CaptureStdout();
        EXPECT_EQ(get_brightness_command(row.level), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.brightness_line);

        testing::internal::CaptureStdout();
        EXPECT_EQ(get_contrast_command(row.level), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.contrast_line);
    }
}

TEST(ParseLevel, ReadsSignedDecimalTextAndSaturatesInsteadOfOverflowing) {
    constexpr long long max = std::numeric_limits<long long>::max();
    constexpr long long min = std::numeric_limits<long long>::min();
    const std::pair<std::string, std::optional<long long>> cases[] = {
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"42", 42},
        {"-42", -42},
        {"007", 7},
        {"9223372036854775807", max},
        {"9223372036854775808", max},
        {"18446744073709551616", max},  // 2^64: would wrap to 0 in 64 unsigned bits
        {"-9223372036854775808", min},
        {"-9223372036854775809", min},
        {THIRTY_DIGITS, max},
        {"-" + THIRTY_DIGITS, min},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"--5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5a", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_level(text), expected) << "'" << text << "'";
    }
}

TEST(ColorTempCommand, LooksUpTheExactValue) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"6500k", bytes({0xB3, '2'})},
        {"9300k", bytes({0xB3, '5'})},
        {"7500k", bytes({0xB3, '6'})},
        {"5800k", bytes({0xB3, '7'})},
        {"srgb", bytes({0xB3, '8'})},
        {"6500K", std::nullopt},
        {"sRGB", std::nullopt},
        {"6500", std::nullopt},
        {" 6500k", std::nullopt},
        {"invalid", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(get_color_temp_command(value), expected) << "'" << value << "'";
    }
}

TEST(FixedCommands, MatchTheControllerByteTableInOrder) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"osd menu on", bytes({0xF7})},
        {"osd menu off", bytes({0xF7})},
        {"osd select down", bytes({0xFA})},
        {"osd select up", bytes({0xFB})},
        {"osd select right", bytes({0xFC})},
        {"osd select left", bytes({0xFD})},
        {"power on", bytes({0xC8, 0x31})},
        {"power off", bytes({0xC8, 0x30})},
        {"brightness max", bytes({0x81, 0x36, 0x34})},
        {"brightness min", bytes({0x81, 0x30, 0x30})},
        {"brightness normal", bytes({0x81, 0x33, 0x34})},
        {"contrast max", bytes({0x82, 0x61, 0x36, 0x34})},
        {"contrast min", bytes({0x82, 0x61, 0x30, 0x30})},
        {"contrast normal", bytes({0x82, 0x61, 0x33, 0x34})},
        {"reset parameters", bytes({0xCE})},
        {"reset all parameters", bytes({0xCF})},
        {"volume max", bytes({0x80, 0x61, 0x36, 0x34})},
        {"volume min", bytes({0x80, 0x61, 0x30, 0x30})},
        {"volume normal", bytes({0x80, 0x61, 0x33, 0x32})},
        {"mute", bytes({0x80, 0x6D, 0x30})},
        {"unmute", bytes({0x80, 0x6D, 0x31})},
    };
    std::vector<std::pair<std::string, std::string>> command_map;
    for (const FixedCommand& command : COMMAND_MAP) {
        command_map.emplace_back(command.keyword, command.bytes);
    }
    EXPECT_EQ(command_map, table);

    for (const auto& [keyword, command] : table) {
        EXPECT_EQ(find_fixed_command(keyword), command) << keyword;
    }
}

TEST(FixedCommands, LookupIsExact) {
    for (const char* keyword : {"", "Mute", "mute ", "osd menu", "set brightness 50", "command list"}) {
        EXPECT_EQ(find_fixed_command(keyword), std::nullopt) << "'" << keyword << "'";
    }
}

TEST(FixedCommands, LevelPresetsAgreeWithTheEncoders) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"brightness max", get_brightness_command("100")},   {"brightness min", get_brightness_command("0")},
        {"brightness normal", get_brightness_command("52")}, {"contrast max", get_contrast_command("100")},
        {"contrast min", get_contrast_command("0")},         {"contrast normal", get_contrast_command("52")},
    };
    for (const auto& [keyword, encoded] : cases) {
        EXPECT_EQ(std::optional<std::string>(find_fixed_command(keyword)), encoded) << keyword;
    }
}

TEST(CommandList, WritesTheConsoleBlockAndReturnsTheListText) {
    testing::internal::CaptureStdout();
    const std::string list = provide_command_list();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), R"(
--- Tarsel Controller Command List ---
Fixed Commands:
- osd menu on
- osd menu off
- osd select down
- osd select up
- osd select right
- osd select left
- power on
- power off
- brightness max
- brightness min
- brightness normal
- contrast max
- contrast min
- contrast normal
- reset parameters
- reset all parameters
- volume max
- volume min
- volume normal
- mute
- unmute

Dynamic Commands:
- set brightness <number> (e.g., set brightness 50)
- set contrast <number> (e.g., set contrast 75)

To get this list, type 'command list'.
------------------------------

)");
    EXPECT_EQ(list, R"(Available Commands:
- osd menu on
- osd menu off
- osd select down
- osd select up
- osd select right
- osd select left
- power on
- power off
- brightness max
- brightness min
- brightness normal
- contrast max
- contrast min
- contrast normal
- reset parameters
- reset all parameters
- volume max
- volume min
- volume normal
- mute
- unmute
- set brightness <number> (e.g., set brightness 50)
- set contrast <number> (e.g., set contrast 75)
)");
}

}  // namespace
