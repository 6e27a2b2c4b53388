// SPDX-License-Identifier: GPL-3.0-or-later
#include "dispatch/intent_router.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>

#include "display/command_set.h"

namespace {

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The last white-space-separated word, when it is made of ASCII digits only, without leading zeros.
std::optional<std::string> trailing_number(std::string_view intent) {
    const QStringList words = to_qstring(intent).simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) return std::nullopt;
    const std::string last = words.back().toStdString();
    const bool digits = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (last.empty() || !digits) return std::nullopt;
    const auto first_significant = last.find_first_not_of('0');
    return first_significant == std::string::npos ? std::string("0") : last.substr(first_significant);
}

std::optional<LevelIntent> level_intent(std::string_view keyword) {
    const std::optional<std::string_view> rest = after_words(keyword, SET_WORD);
    if (!rest) return std::nullopt;
    for (const LevelCommand& command : LEVEL_COMMANDS) {
        if (!after_words(*rest, command.setting)) continue;
        if (std::optional<std::string> digits = trailing_number(keyword)) {
            const long long level = parse_level(*digits).value_or(0);
            return LevelIntent{&command, std::move(*digits), level};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> after_words(std::string_view text, std::string_view words) {
    if (!text.starts_with(words) || !text.substr(words.size()).starts_with(' ')) return std::nullopt;
    return text.substr(words.size() + 1);
}

std::string trim_unicode(std::string_view text) { return to_qstring(text).trimmed().toStdString(); }

std::string lower_unicode(std::string_view text) { return to_qstring(text).toLower().toStdString(); }

Intent parse_intent(std::string_view keyword) {
    if (keyword == COMMAND_LIST_KEYWORD) return CommandListIntent{};
    if (std::optional<LevelIntent> level = level_intent(keyword)) return std::move(*level);
    if (const std::optional<std::string_view> value = after_words(keyword, COLOR_TEMPERATURE_WORDS)) {
        std::string color = lower_unicode(trim_unicode(*value));
        const ColorTemperature* known = lookup_color_temperature(color);
        return ColorIntent{std::move(color), known};
    }
    if (const FixedCommand* fixed = lookup_fixed_command(keyword)) return FixedIntent{fixed};
    return ChatIntent{keyword == CHAT_MODE_KEYWORD};
}
