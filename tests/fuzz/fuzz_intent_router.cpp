// SPDX-License-Identifier: GPL-3.0-or-later
// Any text from the service, lower-cased as the request handler does: parse_intent reads it as one intent
// whose values the route's command encoder takes as they stand.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dispatch/intent_router.h"
#include "display/command_set.h"
#include "quiet_console.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view intent, std::string_view argument) {
    std::fprintf(stderr, "%s\nintent: '%.*s'\nargument: '%.*s'\n", what, static_cast<int>(intent.size()),
                 intent.data(), static_cast<int>(argument.size()), argument.data());
    std::abort();
}

bool is_level_text(std::string_view text) {
    const bool digits =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits && (text == "0" || text.front() != '0');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The level a command carries after `prefix`, as two lower-case hexadecimal digits, or -1.
int level_of(const std::optional<std::string>& command, std::string_view prefix) {
    if (!command || command->size() != prefix.size() + 2 || !command->starts_with(prefix)) return -1;
    const int high = hex_value((*command)[prefix.size()]);
    const int low = hex_value((*command)[prefix.size() + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The level that digits without leading zeros stand for, limited to 0..100.
int expected_level(std::string_view digits) {
    return digits.size() > 3 ? 100 : std::min(std::stoi(std::string(digits)), 100);
}

void check_level(std::string_view intent, const LevelIntent& level) {
    if (!intent.starts_with("set " + std::string(level.command->setting) + " "))
        fail("a level without its prefix", intent, level.digits);
    if (!is_level_text(level.digits))
        fail("the level is not digits without leading zeros", intent, level.digits);
    if (parse_level(level.digits) != level.level)
        fail("the level's value is not its digits'", intent, level.digits);
    const std::string_view setting = level.command->setting;
    const std::optional<std::string> command =
        setting == "brightness" ? get_brightness_command(level.digits) : get_contrast_command(level.digits);
    if (level_of(command, level.command->serial_prefix) != expected_level(level.digits) ||
        level_bytes(*level.command, level.level) != command) {
        fail("the command does not carry the level limited to 0..100", intent, level.digits);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QuietConsole quiet;
    const std::string intent = lower_unicode(std::string_view(reinterpret_cast<const char*>(data), size));
    const Intent read = parse_intent(intent);

    if (const auto* level = std::get_if<LevelIntent>(&read)) {
        check_level(intent, *level);
    } else if (const auto* color = std::get_if<ColorIntent>(&read)) {
        if (!intent.starts_with("set color temperature "))
            fail("colour without its prefix", intent, color->value);
        if (trim_unicode(color->value) != color->value)
            fail("the colour value is not trimmed", intent, color->value);
        if (lower_unicode(color->value) != color->value)
            fail("the colour value is not lower case", intent, color->value);
        if (color->known != lookup_color_temperature(color->value))
            fail("the colour's table entry is not its value's", intent, color->value);
    } else if (const auto* fixed = std::get_if<FixedIntent>(&read)) {
        if (fixed->command->keyword != intent) fail("not a fixed command", intent, fixed->command->keyword);
    } else if (std::holds_alternative<CommandListIntent>(read)) {
        if (intent != "command list") fail("not the command list", intent, "");
    } else if (const auto* chat = std::get_if<ChatIntent>(&read)) {
        if (chat->asked != (intent == "chat mode")) fail("chat mode misread", intent, "");
        if (lookup_fixed_command(intent)) fail("a fixed command read as chat", intent, "");
    }
    return 0;
}
