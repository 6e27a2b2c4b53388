// Any text from the service, lower-cased as the request handler does: route_of gives one route whose
// argument the route's command encoder takes as it stands.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/intent_router.h"
#include "display/command_set.h"
#include "quiet_console.h"

namespace {

// clang-format off
constexpr std::string_view BRIGHTNESS_PREFIX = "\x81";
constexpr std::string_view CONTRAST_PREFIX = "\x82" "a";
// clang-format on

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

void check_level(std::string_view intent, const RoutedIntent& routed, std::string_view prefix,
                 const std::optional<std::string>& command) {
    if (!is_level_text(routed.argument))
        fail("the level is not digits without leading zeros", intent, routed.argument);
    if (level_of(command, prefix) != expected_level(routed.argument)) {
        fail("the command does not carry the level limited to 0..100", intent, routed.argument);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QuietConsole quiet;
    const std::string intent = lower_unicode(std::string_view(reinterpret_cast<const char*>(data), size));
    const RoutedIntent routed = route_of(intent);
    const std::string& argument = routed.argument;

    switch (routed.route) {
        case Route::brightness:
            if (!intent.starts_with("set brightness "))
                fail("brightness without its prefix", intent, argument);
            check_level(intent, routed, BRIGHTNESS_PREFIX, get_brightness_command(argument));
            break;
        case Route::contrast:
            if (!intent.starts_with("set contrast ")) fail("contrast without its prefix", intent, argument);
            check_level(intent, routed, CONTRAST_PREFIX, get_contrast_command(argument));
            break;
        case Route::color_temperature:
            if (!intent.starts_with("set color temperature "))
                fail("colour without its prefix", intent, argument);
            if (trim_unicode(argument) != argument) fail("the colour value is not trimmed", intent, argument);
            if (lower_unicode(argument) != argument)
                fail("the colour value is not lower case", intent, argument);
            break;
        case Route::fixed_command:
            if (argument != intent || !find_fixed_command(argument))
                fail("not a fixed command", intent, argument);
            break;
        case Route::command_list:
            if (intent != "command list" || !argument.empty()) fail("not the command list", intent, argument);
            break;
        case Route::chat_mode:
            if (intent != "chat mode" || !argument.empty()) fail("not chat mode", intent, argument);
            break;
        case Route::chat_fallback:
            if (!argument.empty()) fail("the chat fallback carries an argument", intent, argument);
            break;
        default:
            fail("no route", intent, argument);
    }
    return 0;
}
