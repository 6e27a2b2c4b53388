#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// A controller command is a raw byte string, sent unchanged: no framing, no checksum.
struct FixedCommand {
    std::string_view keyword;
    std::string_view bytes;
};

// The fixed commands, keyed by intent keyword; the order is that of the LEDs and of the command list.
inline constexpr std::array<FixedCommand, 21> COMMAND_MAP{{
    {"osd menu on", "\xF7"},
    {"osd menu off", "\xF7"},
    {"osd select down", "\xFA"},
    {"osd select up", "\xFB"},
    {"osd select right", "\xFC"},
    {"osd select left", "\xFD"},
    {"power on", "\xC8" "1"},
    {"power off", "\xC8" "0"},
    {"brightness max", "\x81" "64"},
    {"brightness min", "\x81" "00"},
    {"brightness normal", "\x81" "34"},
    {"contrast max", "\x82" "a64"},
    {"contrast min", "\x82" "a00"},
    {"contrast normal", "\x82" "a34"},
    {"reset parameters", "\xCE"},
    {"reset all parameters", "\xCF"},
    {"volume max", "\x80" "a64"},
    {"volume min", "\x80" "a00"},
    {"volume normal", "\x80" "a32"},
    {"mute", "\x80" "m0"},
    {"unmute", "\x80" "m1"},
}};

// The bytes of a fixed command, or nullopt when `keyword` is not one.
std::optional<std::string_view> find_fixed_command(std::string_view keyword);

// A whole number written as decimal digits with an optional sign, saturated to the range of long long
// however many digits it has; nullopt for any other text.
std::optional<long long> parse_level(std::string_view text);

// Levels are decimal text of any length, optionally signed; they are limited to 0..100 without ever
// overflowing. Text that is not a whole number writes the error line and gives nullopt.
std::optional<std::string> get_brightness_command(std::string_view level);
std::optional<std::string> get_contrast_command(std::string_view level);

// Exact, case-sensitive lookup of "6500k", "9300k", "7500k", "5800k", "srgb".
std::optional<std::string> get_color_temp_command(std::string_view value);

// Writes the command list block to standard output and returns the list text.
std::string provide_command_list();
