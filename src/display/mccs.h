// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

// MCCS feature codes and values the program uses.
namespace vcp {
inline constexpr std::uint8_t LUMINANCE = 0x10;
inline constexpr std::uint8_t CONTRAST = 0x12;
inline constexpr std::uint8_t SELECT_COLOR_PRESET = 0x14;
inline constexpr std::uint8_t POWER_MODE = 0xD6;
inline constexpr std::uint16_t POWER_ON = 0x01;
// DPM off (soft). 0x05, the hard off, is never sent: many monitors cannot be woken from it over DDC/CI.
inline constexpr std::uint16_t POWER_OFF_SOFT = 0x04;
inline constexpr std::uint16_t PRESET_SRGB = 0x01;
inline constexpr std::uint16_t PRESET_4000K = 0x03;
inline constexpr std::uint16_t PRESET_5000K = 0x04;
inline constexpr std::uint16_t PRESET_6500K = 0x05;
inline constexpr std::uint16_t PRESET_7500K = 0x06;
inline constexpr std::uint16_t PRESET_9300K = 0x08;
}  // namespace vcp
