// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "display/vocabulary.h"

// An intent keyword, read once into what it asks for; the routes switch on the alternative.
struct CommandListIntent {};

struct LevelIntent {
    const LevelCommand* command = nullptr;
    std::string digits;   // as the keyword wrote the level, without leading zeros, of any length
    long long level = 0;  // its value, saturated to the range of long long
};

struct ColorIntent {
    std::string value;                        // trimmed and lower-cased
    const ColorTemperature* known = nullptr;  // null for a value outside the table, "invalid" among them
};

struct FixedIntent {
    const FixedCommand* command = nullptr;
};

// The monitors with their settings; only ever typed, never answered by the service.
struct MonitorListIntent {};

struct ChatIntent {
    bool asked = false;  // "chat mode" itself; false for a keyword that is no command at all
};

using Intent =
    std::variant<CommandListIntent, LevelIntent, ColorIntent, FixedIntent, ChatIntent, MonitorListIntent>;

// Reads a lower-cased intent keyword. The first reading that fits wins, in the order of the alternatives.
Intent parse_intent(std::string_view keyword);

// `text` without `words` and the one blank after them, or nullopt when it does not start so.
std::optional<std::string_view> after_words(std::string_view text, std::string_view words);

// Unicode-aware helpers for the keyword and the sentence.
std::string trim_unicode(std::string_view text);
std::string lower_unicode(std::string_view text);
