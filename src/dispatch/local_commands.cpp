#include "dispatch/local_commands.h"

#include <algorithm>

#include "dispatch/intent_router.h"
#include "display/command_set.h"

namespace {

constexpr std::string_view SET = "set ";
constexpr std::string_view COLOR_TEMPERATURE_PREFIX = "set color temperature ";
constexpr long long MAX_LEVEL = 100;

// Decimal digits worth 0 to 100; leading zeros are read away by the route, as in a service answer.
bool is_requestable_level(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const std::optional<long long> level = parse_level(text);
    return level && *level <= MAX_LEVEL;
}

// "set {setting} N" for "set {setting} N" and "{setting} N".
std::optional<std::string> level_intent(std::string_view text, std::string_view setting) {
    if (text.starts_with(SET)) text.remove_prefix(SET.size());
    if (!text.starts_with(setting) || !text.substr(setting.size()).starts_with(' ')) return std::nullopt;
    const std::string_view level = text.substr(setting.size() + 1);
    if (!is_requestable_level(level)) return std::nullopt;
    return std::string(SET) + std::string(setting) + " " + std::string(level);
}

}  // namespace

std::optional<std::string> match_local_command(std::string_view sentence) {
    const std::string text = lower_unicode(trim_unicode(sentence));
    if (text == "command list" || lookup_fixed_command(text)) return text;
    if (auto intent = level_intent(text, "brightness")) return intent;
    if (auto intent = level_intent(text, "contrast")) return intent;
    if (text.starts_with(COLOR_TEMPERATURE_PREFIX) &&
        lookup_color_temperature(std::string_view(text).substr(COLOR_TEMPERATURE_PREFIX.size()))) {
        return text;
    }
    return std::nullopt;
}
