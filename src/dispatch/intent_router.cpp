#include "dispatch/intent_router.h"

#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>

#include "display/command_set.h"

namespace {

constexpr std::string_view BRIGHTNESS_PREFIX = "set brightness ";
constexpr std::string_view CONTRAST_PREFIX = "set contrast ";
constexpr std::string_view COLOR_TEMPERATURE_PREFIX = "set color temperature ";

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

}  // namespace

std::string trim_unicode(std::string_view text) { return to_qstring(text).trimmed().toStdString(); }

std::string lower_unicode(std::string_view text) { return to_qstring(text).toLower().toStdString(); }

RoutedIntent route_of(std::string_view intent) {
    if (intent == "command list") return {Route::command_list, {}};
    if (intent.starts_with(BRIGHTNESS_PREFIX)) {
        if (auto level = trailing_number(intent)) return {Route::brightness, std::move(*level)};
    }
    if (intent.starts_with(CONTRAST_PREFIX)) {
        if (auto level = trailing_number(intent)) return {Route::contrast, std::move(*level)};
    }
    if (intent.starts_with(COLOR_TEMPERATURE_PREFIX)) {
        return {Route::color_temperature,
                lower_unicode(trim_unicode(intent.substr(COLOR_TEMPERATURE_PREFIX.size())))};
    }
    if (find_fixed_command(intent)) return {Route::fixed_command, std::string(intent)};
    if (intent == "chat mode") return {Route::chat_mode, {}};
    return {Route::chat_fallback, {}};
}
