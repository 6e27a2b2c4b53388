// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "display/features.h"
#include "display/mccs.h"

// Every command word the program knows, with what carries it out. The intent router, the local matcher,
// the command list and the LED panel all read these tables, so a word exists in one place only.

// What a fixed or level command sets over DDC/CI, where it has a meaning there at all.
enum class MonitorSetting { none, power, brightness, contrast };

struct MonitorAction {
    MonitorSetting setting = MonitorSetting::none;
    // power: 1 on, 0 soft off; brightness, contrast: the level.
    long long value = 0;
};

// A controller command is a raw byte string, sent unchanged: no framing, no checksum.
struct FixedCommand {
    std::string_view keyword;
    std::string_view bytes;
    MonitorAction monitor{};
};

// The fixed commands, keyed by intent keyword; the order is that of the LEDs and of the command list.
// Over DDC/CI "normal" is the middle of the range, 50, while the controller's own normal is 52 (0x34).
// clang-format off
inline constexpr std::array<FixedCommand, 21> COMMAND_MAP{{
    {"osd menu on", "\xF7"},
    {"osd menu off", "\xF7"},
    {"osd select down", "\xFA"},
    {"osd select up", "\xFB"},
    {"osd select right", "\xFC"},
    {"osd select left", "\xFD"},
    {"power on", "\xC8" "1", {MonitorSetting::power, 1}},
    {"power off", "\xC8" "0", {MonitorSetting::power, 0}},
    {"brightness max", "\x81" "64", {MonitorSetting::brightness, 100}},
    {"brightness min", "\x81" "00", {MonitorSetting::brightness, 0}},
    {"brightness normal", "\x81" "34", {MonitorSetting::brightness, 50}},
    {"contrast max", "\x82" "a64", {MonitorSetting::contrast, 100}},
    {"contrast min", "\x82" "a00", {MonitorSetting::contrast, 0}},
    {"contrast normal", "\x82" "a34", {MonitorSetting::contrast, 50}},
    {"reset parameters", "\xCE"},
    {"reset all parameters", "\xCF"},
    {"volume max", "\x80" "a64"},
    {"volume min", "\x80" "a00"},
    {"volume normal", "\x80" "a32"},
    {"mute", "\x80" "m0"},
    {"unmute", "\x80" "m1"},
}};
// clang-format on

// The range the service is asked for, and the one every level is limited to before it is sent.
inline constexpr long long MIN_LEVEL = 0;
inline constexpr long long MAX_LEVEL = 100;

// "set {setting} N": a level of one setting. The controller takes the level as two lower-case
// hexadecimal digits after `serial_prefix`.
struct LevelCommand {
    std::string_view setting;  // "brightness"
    std::string_view serial_prefix;
    MonitorSetting monitor;
    std::string_view help;  // its line in the command list
};

// The setting word and the bytes come from the feature table.
// clang-format off
inline constexpr std::array<LevelCommand, 2> LEVEL_COMMANDS{{
    {feature_info(MccsFeature::brightness).name, feature_info(MccsFeature::brightness).controller_level_prefix,
     MonitorSetting::brightness, "- set brightness <number> (e.g., set brightness 50)"},
    {feature_info(MccsFeature::contrast).name, feature_info(MccsFeature::contrast).controller_level_prefix,
     MonitorSetting::contrast, "- set contrast <number> (e.g., set contrast 75)"},
}};
// clang-format on

// A colour-temperature value with what each way of carrying it out needs.
struct ColorTemperature {
    std::string_view value;           // as the intent keyword carries it, lower-cased
    std::string_view serial_command;  // the controller's bytes
    std::uint16_t mccs_preset;        // Select Color Preset; MCCS has no 5800 K, so the nearest is used
    std::string_view action;          // the response box text after "Action: "
};

// clang-format off
inline constexpr std::array<ColorTemperature, 5> COLOR_TEMPERATURES{{
    {"6500k", "\xB3" "2", vcp::PRESET_6500K, "Setting color temperature to 6500K"},
    {"9300k", "\xB3" "5", vcp::PRESET_9300K, "Setting color temperature to 9300K"},
    {"7500k", "\xB3" "6", vcp::PRESET_7500K, "Setting color temperature to 7500K"},
    {"5800k", "\xB3" "7", vcp::PRESET_5000K, "Setting color temperature to 5800K"},
    {"srgb", "\xB3" "8", vcp::PRESET_SRGB, "Setting color temperature to sRGB"},
}};
// clang-format on

// What the response box says for any value not in the table, "invalid" among them.
inline constexpr std::string_view INVALID_COLOR_TEMPERATURE = "Invalid color temperature specified";

// The words that begin the keywords with an argument, each followed by one blank and the argument.
inline constexpr std::string_view SET_WORD = "set";
inline constexpr std::string_view COLOR_TEMPERATURE_WORDS = "set color temperature";

// The keywords answered without a device.
inline constexpr std::string_view COMMAND_LIST_KEYWORD = "command list";
inline constexpr std::string_view CHAT_MODE_KEYWORD = "chat mode";

// Typed as the whole sentence, in either command type: every monitor with its settings, read now, without
// the service. Not among the service's answers.
inline constexpr std::array<std::string_view, 2> MONITOR_LIST_KEYWORDS{"monitor list", "list monitors"};

// Every controller command the feature table names is a fixed command.
consteval bool feature_table_names_fixed_commands() {
    for (const FeatureInfo& feature : FEATURES) {
        for (const FeatureValue& value : feature.values) {
            if (value.controller_keyword.empty()) continue;
            bool found = false;
            for (const FixedCommand& command : COMMAND_MAP)
                found = found || command.keyword == value.controller_keyword;
            if (!found) return false;
        }
    }
    return true;
}
static_assert(feature_table_names_fixed_commands());

// The table entry named exactly `keyword` / `value` / `setting`, or null.
const FixedCommand* lookup_fixed_command(std::string_view keyword);
const ColorTemperature* lookup_color_temperature(std::string_view value);
const LevelCommand* lookup_level_command(std::string_view setting);
