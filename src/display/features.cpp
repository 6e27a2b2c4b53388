// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/features.h"

#include <cstdio>

std::string feature_value_name(MccsFeature feature, std::uint16_t code) {
    const FeatureInfo& info = feature_info(feature);
    if (info.continuous()) return std::to_string(code);
    if (const FeatureValue* value = feature_value(info, code)) return std::string(value->name);
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(code & info.value_mask));
    return std::string(info.unnamed_value) + " " + hex + "h";
}
