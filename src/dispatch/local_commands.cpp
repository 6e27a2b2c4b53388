#include "dispatch/local_commands.h"

#include <algorithm>

#include "display/command_set.h"

namespace {

// `text` without `words` and the one blank after them, or nullopt when it does not start so.
std::optional<std::string_view> after_words(std::string_view text, std::string_view words) {
    if (!text.starts_with(words) || !text.substr(words.size()).starts_with(' ')) return std::nullopt;
    return text.substr(words.size() + 1);
}

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{setting} N" or "set {setting} N", N decimal digits worth a requestable level.
std::optional<LocalMatch> level_match(std::string_view text) {
    const std::string_view setting_first = after_words(text, SET_WORD).value_or(text);
    for (const LevelCommand& command : LEVEL_COMMANDS) {
        const std::optional<std::string_view> digits = after_words(setting_first, command.setting);
        if (!digits || !all_digits(*digits)) continue;
        const long long level = parse_level(*digits).value_or(MAX_LEVEL + 1);
        if (level > MAX_LEVEL) return std::nullopt;
        // Leading zeros are read away, as in a service answer; the console still names the level as typed.
        const std::string significant =
            level == 0 ? "0" : std::string(digits->substr(digits->find_first_not_of('0')));
        return LocalMatch{
            std::string(SET_WORD) + " " + std::string(command.setting) + " " + std::string(*digits),
            LevelIntent{&command, significant, level}};
    }
    return std::nullopt;
}

}  // namespace

std::optional<LocalMatch> match_local_command(std::string_view sentence) {
    std::string text = lower_unicode(trim_unicode(sentence));
    if (text == COMMAND_LIST_KEYWORD) return LocalMatch{std::move(text), CommandListIntent{}};
    if (const FixedCommand* fixed = lookup_fixed_command(text))
        return LocalMatch{std::move(text), FixedIntent{fixed}};
    if (std::optional<LocalMatch> level = level_match(text)) return level;
    if (const std::optional<std::string_view> value = after_words(text, COLOR_TEMPERATURE_WORDS)) {
        if (const ColorTemperature* known = lookup_color_temperature(*value)) {
            return LocalMatch{text, ColorIntent{std::string(*value), known}};
        }
    }
    return std::nullopt;
}
