#pragma once

#include <string>
#include <string_view>

// The routes of an intent keyword, in the order they are tried; the first that matches wins.
enum class Route {
    command_list,
    brightness,
    contrast,
    color_temperature,
    fixed_command,
    chat_mode,
    chat_fallback
};

struct RoutedIntent {
    Route route;
    // brightness, contrast: the level's decimal digits without leading zeros, of any length;
    // color_temperature: the value, trimmed and lower-cased; fixed_command: the keyword; else empty.
    std::string argument;
};

// Chooses the route of a lower-cased intent keyword.
RoutedIntent route_of(std::string_view intent);

// Unicode-aware helpers for the keyword and the sentence.
std::string trim_unicode(std::string_view text);
std::string lower_unicode(std::string_view text);
