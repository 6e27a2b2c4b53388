// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

#include "display/features.h"

// Names for the MCCS feature codes and values the program sends, read from the feature table.
namespace vcp {
inline constexpr std::uint8_t LUMINANCE = feature_info(MccsFeature::brightness).code;
inline constexpr std::uint8_t CONTRAST = feature_info(MccsFeature::contrast).code;
inline constexpr std::uint8_t SELECT_COLOR_PRESET = feature_info(MccsFeature::color_preset).code;
inline constexpr std::uint8_t INPUT_SOURCE = feature_info(MccsFeature::input).code;
inline constexpr std::uint8_t AUDIO_SPEAKER_VOLUME = feature_info(MccsFeature::volume).code;
inline constexpr std::uint8_t AUDIO_MUTE = feature_info(MccsFeature::mute).code;
inline constexpr std::uint8_t POWER_MODE = feature_info(MccsFeature::power).code;
inline constexpr std::uint16_t POWER_ON = tool_value_code(MccsFeature::power, "on");
// DPM off (soft); the hard off is never sent (see POWER_VALUES).
inline constexpr std::uint16_t POWER_OFF_SOFT = tool_value_code(MccsFeature::power, "off");
inline constexpr std::uint16_t PRESET_SRGB = tool_value_code(MccsFeature::color_preset, "srgb");
inline constexpr std::uint16_t PRESET_4000K = tool_value_code(MccsFeature::color_preset, "4000k");
inline constexpr std::uint16_t PRESET_5000K = tool_value_code(MccsFeature::color_preset, "5000k");
inline constexpr std::uint16_t PRESET_6500K = tool_value_code(MccsFeature::color_preset, "6500k");
inline constexpr std::uint16_t PRESET_7500K = tool_value_code(MccsFeature::color_preset, "7500k");
inline constexpr std::uint16_t PRESET_9300K = tool_value_code(MccsFeature::color_preset, "9300k");
inline constexpr std::uint16_t MUTED = tool_value_code(MccsFeature::mute, "true");
inline constexpr std::uint16_t NOT_MUTED = tool_value_code(MccsFeature::mute, "false");
}  // namespace vcp
