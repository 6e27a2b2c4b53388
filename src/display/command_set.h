// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "display/vocabulary.h"

// The bytes of a fixed command, or nullopt when `keyword` is not one.
std::optional<std::string_view> find_fixed_command(std::string_view keyword);

// A whole number written as decimal digits with an optional sign, saturated to the range of long long
// however many digits it has; nullopt for any other text.
std::optional<long long> parse_level(std::string_view text);

// The controller's bytes that set `command` to `level`, limited to MIN_LEVEL..MAX_LEVEL.
std::string level_bytes(const LevelCommand& command, long long level);

// Levels are decimal text of any length, optionally signed; they are limited to 0..100 without ever
// overflowing. Text that is not a whole number writes the error line and gives nullopt.
std::optional<std::string> get_brightness_command(std::string_view level);
std::optional<std::string> get_contrast_command(std::string_view level);

// Exact, case-sensitive lookup of "6500k", "9300k", "7500k", "5800k", "srgb".
std::optional<std::string> get_color_temp_command(std::string_view value);

// Writes the command list block to standard output and returns the list text.
std::string provide_command_list();
