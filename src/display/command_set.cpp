#include "display/command_set.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <utility>

namespace {

constexpr long long MIN_LEVEL = 0;
constexpr long long MAX_LEVEL = 100;

// clang-format off
constexpr std::string_view BRIGHTNESS_PREFIX = "\x81";
constexpr std::string_view CONTRAST_PREFIX = "\x82" "a";
// clang-format on

constexpr std::string_view BRIGHTNESS_DYNAMIC = "- set brightness <number> (e.g., set brightness 50)";
constexpr std::string_view CONTRAST_DYNAMIC = "- set contrast <number> (e.g., set contrast 75)";

// `prefix` followed by the level, limited to 0..100, as two lower-case hexadecimal digits.
std::optional<std::string> level_command(std::string_view prefix, std::string_view level,
                                         std::string_view setting) {
    const std::optional<long long> number = parse_level(level);
    if (!number) {
        std::cout << "[ERROR] Invalid " << setting
                  << " level specified: invalid literal for a whole number: '" << level << "'" << std::endl;
        return std::nullopt;
    }
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02llx", std::clamp(*number, MIN_LEVEL, MAX_LEVEL));
    return std::string(prefix) + digits;
}

}  // namespace

const FixedCommand* lookup_fixed_command(std::string_view keyword) {
    const auto found =
        std::find_if(COMMAND_MAP.begin(), COMMAND_MAP.end(),
                     [keyword](const FixedCommand& command) { return command.keyword == keyword; });
    return found == COMMAND_MAP.end() ? nullptr : &*found;
}

const ColorTemperature* lookup_color_temperature(std::string_view value) {
    const auto found = std::find_if(COLOR_TEMPERATURES.begin(), COLOR_TEMPERATURES.end(),
                                    [value](const ColorTemperature& entry) { return entry.value == value; });
    return found == COLOR_TEMPERATURES.end() ? nullptr : &*found;
}

std::optional<std::string_view> find_fixed_command(std::string_view keyword) {
    const FixedCommand* command = lookup_fixed_command(keyword);
    if (!command) return std::nullopt;
    return command->bytes;
}

std::optional<long long> parse_level(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // The magnitude sticks at 2^63, one past the largest long long, so no number of digits overflows it.
    constexpr unsigned long long beyond_range =
        static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1;
    unsigned long long magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<unsigned long long>(c - '0');
        magnitude = magnitude > (beyond_range - digit) / 10 ? beyond_range : magnitude * 10 + digit;
    }
    if (negative) {
        return magnitude == beyond_range ? std::numeric_limits<long long>::min()
                                         : -static_cast<long long>(magnitude);
    }
    return static_cast<long long>(std::min(magnitude, beyond_range - 1));
}

std::optional<std::string> get_brightness_command(std::string_view level) {
    return level_command(BRIGHTNESS_PREFIX, level, "brightness");
}

std::optional<std::string> get_contrast_command(std::string_view level) {
    return level_command(CONTRAST_PREFIX, level, "contrast");
}

std::optional<std::string> get_color_temp_command(std::string_view value) {
    const ColorTemperature* entry = lookup_color_temperature(value);
    if (!entry) return std::nullopt;
    return std::string(entry->serial_command);
}

std::string provide_command_list() {
    std::ostringstream console;
    console << "\n--- Tarsel Controller Command List ---\n"
            << "Fixed Commands:\n";
    for (const FixedCommand& command : COMMAND_MAP) {
        console << "- " << command.keyword << '\n';
    }
    console << "\nDynamic Commands:\n"
            << BRIGHTNESS_DYNAMIC << '\n'
            << CONTRAST_DYNAMIC << '\n'
            << "\nTo get this list, type 'command list'.\n"
            << std::string(30, '-') << "\n\n";
    std::cout << console.str() << std::flush;

    std::string list = "Available Commands:\n";
    for (const FixedCommand& command : COMMAND_MAP) {
        list += "- ";
        list += command.keyword;
        list += '\n';
    }
    list += BRIGHTNESS_DYNAMIC;
    list += '\n';
    list += CONTRAST_DYNAMIC;
    list += '\n';
    return list;
}
