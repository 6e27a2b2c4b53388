// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The MCCS features the program reads or sets, each once: its VCP code, its range or values, the name
// the window shows, how a tool call names it and the controller command that does the same. The vcp::
// names (mccs.h), the keyword vocabulary (vocabulary.h), the monitor list and the tool schemas read this
// table, so a code or a name is never written twice.

enum class MccsFeature { brightness, contrast, color_preset, input, volume, mute, power };

// One value of a feature whose values are named.
struct FeatureValue {
    std::uint16_t code;
    std::string_view name;        // as shown: "6500 K", "HDMI 2", "off (soft)"
    std::string_view tool_value;  // as a tool call gives it ("6500k", "hdmi-2", "off"; for a true/false
                                  // argument its JSON text); empty: not offered to tool calls
    std::string_view controller_keyword;  // the fixed command of COMMAND_MAP that sets it on the controller
};

struct FeatureInfo {
    MccsFeature feature;
    std::uint8_t code;
    std::string_view name;           // as shown: "brightness", "color preset"
    std::string_view console_name;   // in the console's lines: "Luminance", "Input source"
    std::string_view tool_function;  // the tool call that sets it: "set_feature", "set_input", ...
    // For set_feature the value of its "feature" argument ("brightness"); for the others the name of the
    // argument that carries the value ("input", "preset", "muted", "state").
    std::string_view tool_argument;
    // A continuous feature's range as the program sends it; the named values of the others, in the order
    // tool schemas list them.
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    std::span<const FeatureValue> values;
    // The bits of a reading that hold the value: some monitors put other bits in the high byte.
    std::uint16_t value_mask = 0xFFFF;
    // Shown before the hexadecimal code of a value without a name: "preset 2Fh", "mode 09h".
    std::string_view unnamed_value;
    // The controller's bytes before a level's two hexadecimal digits; empty where it sets no level.
    std::string_view controller_level_prefix;

    constexpr bool continuous() const { return values.empty(); }
};

// clang-format off
inline constexpr std::array<FeatureValue, 13> COLOR_PRESET_VALUES{{
    {0x01, "sRGB", "srgb", ""},
    {0x02, "native", "", ""},
    {0x03, "4000 K", "4000k", ""},
    {0x04, "5000 K", "5000k", ""},
    {0x05, "6500 K", "6500k", ""},
    {0x06, "7500 K", "7500k", ""},
    {0x07, "8200 K", "", ""},
    {0x08, "9300 K", "9300k", ""},
    {0x09, "10000 K", "", ""},
    {0x0A, "11500 K", "", ""},
    {0x0B, "User 1", "", ""},
    {0x0C, "User 2", "", ""},
    {0x0D, "User 3", "", ""},
}};

// Input Source; USB-C has no code of its own in MCCS, 1Bh is the one monitors use for it.
inline constexpr std::array<FeatureValue, 8> INPUT_VALUES{{
    {0x0F, "DisplayPort 1", "displayport-1", ""},
    {0x10, "DisplayPort 2", "displayport-2", ""},
    {0x11, "HDMI 1", "hdmi-1", ""},
    {0x12, "HDMI 2", "hdmi-2", ""},
    {0x03, "DVI 1", "dvi-1", ""},
    {0x04, "DVI 2", "dvi-2", ""},
    {0x01, "VGA 1", "vga-1", ""},
    {0x1B, "USB-C", "usb-c", ""},
}};

inline constexpr std::array<FeatureValue, 2> MUTE_VALUES{{
    {0x01, "muted", "true", "mute"},
    {0x02, "not muted", "false", "unmute"},
}};

// Off is the soft off: 05h, the hard off, is never sent, since many monitors cannot be woken from it
// over DDC/CI.
inline constexpr std::array<FeatureValue, 5> POWER_VALUES{{
    {0x01, "on", "on", "power on"},
    {0x02, "standby", "", ""},
    {0x03, "suspend", "", ""},
    {0x04, "off (soft)", "off", "power off"},
    {0x05, "off (hard)", "", ""},
}};

// In the order of MccsFeature.
inline constexpr std::array<FeatureInfo, 7> FEATURES{{
    {MccsFeature::brightness, 0x10, "brightness", "Luminance", "set_feature", "brightness", 0, 100, {}, 0xFFFF, "",
     "\x81"},
    {MccsFeature::contrast, 0x12, "contrast", "Contrast", "set_feature", "contrast", 0, 100, {}, 0xFFFF, "",
     "\x82" "a"},
    {MccsFeature::color_preset, 0x14, "color preset", "Color preset", "set_color_preset", "preset", 0, 0,
     COLOR_PRESET_VALUES, 0x00FF, "preset", ""},
    {MccsFeature::input, 0x60, "input", "Input source", "set_input", "input", 0, 0, INPUT_VALUES, 0x00FF, "input", ""},
    {MccsFeature::volume, 0x62, "volume", "Volume", "set_feature", "volume", 0, 100, {}, 0xFFFF, "", "\x80" "a"},
    {MccsFeature::mute, 0x8D, "mute", "Mute", "set_mute", "muted", 0, 0, MUTE_VALUES, 0x00FF, "mute", ""},
    {MccsFeature::power, 0xD6, "power", "Power mode", "set_power", "state", 0, 0, POWER_VALUES, 0xFFFF, "mode", ""},
}};
// clang-format on

constexpr const FeatureInfo& feature_info(MccsFeature feature) {
    return FEATURES[static_cast<std::size_t>(feature)];
}

// The row with VCP code `code`, or null.
constexpr const FeatureInfo* feature_with_code(std::uint8_t code) {
    for (const FeatureInfo& info : FEATURES) {
        if (info.code == code) return &info;
    }
    return nullptr;
}

// The named value that a reading `code` of `feature` stands for (after its value mask), or null.
constexpr const FeatureValue* feature_value(const FeatureInfo& feature, std::uint16_t code) {
    for (const FeatureValue& value : feature.values) {
        if (value.code == (code & feature.value_mask)) return &value;
    }
    return nullptr;
}

// The value a tool call names `tool_value` (exactly, case-sensitive), or null; never one not offered.
constexpr const FeatureValue* feature_value_of_tool(const FeatureInfo& feature, std::string_view tool_value) {
    if (tool_value.empty()) return nullptr;
    for (const FeatureValue& value : feature.values) {
        if (value.tool_value == tool_value) return &value;
    }
    return nullptr;
}

// The code of the value a tool call names `tool_value`; for naming codes in constants, where an unknown
// name stops the build.
// (No pointer is compared here: GCC's UndefinedBehaviorSanitizer makes that no constant expression.)
consteval std::uint16_t tool_value_code(MccsFeature feature, std::string_view tool_value) {
    for (const FeatureValue& value : feature_info(feature).values) {
        if (!value.tool_value.empty() && value.tool_value == tool_value) return value.code;
    }
    throw "no such value in the feature table";
}

// The name shown for a reading of `feature`: "6500 K", "off (soft)", "HDMI 2"; for a value without a name
// its code in hexadecimal after the row's word ("preset 2Fh", "mode 09h"); for a continuous feature the
// number.
std::string feature_value_name(MccsFeature feature, std::uint16_t code);
