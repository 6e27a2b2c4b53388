// SPDX-License-Identifier: GPL-3.0-or-later
#include "assistant/tool_result.h"

#include <variant>

#include "display/features.h"

namespace {

using Json = nlohmann::ordered_json;

Json monitor_of(const MonitorResult& result) {
    Json monitor = {{"monitor", result.monitor}, {"connector", result.connector}};
    const FeatureInfo* row = feature_with_code(result.code);
    monitor["feature"] = row != nullptr ? std::string(row->name) : std::string();
    if (!result.value) {
        monitor["error"] = result.error;
        return monitor;
    }
    const std::uint16_t value = row != nullptr ? (*result.value & row->value_mask) : *result.value;
    monitor["value"] = value;
    if (row != nullptr && !row->continuous()) {
        if (const FeatureValue* named = feature_value(*row, value)) monitor["value_name"] = named->name;
    }
    monitor["unchanged"] = result.unchanged;
    return monitor;
}

}  // namespace

void ToolResult::take(const RequestEvent& happened) {
    if (const auto* done = std::get_if<event::MonitorDone>(&happened)) {
        structured_["results"].push_back(monitor_of(done->result));
    } else if (const auto* absent = std::get_if<event::MonitorAbsent>(&happened)) {
        if (!structured_.contains("absent")) structured_["absent"] = Json::array();
        structured_["absent"].push_back(absent->monitor);
    }
}
