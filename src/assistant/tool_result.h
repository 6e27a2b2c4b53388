// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <nlohmann/json.hpp>

#include "dispatch/request_events.h"

// What a tool function call did, monitor by monitor, as data for a caller that reads it by machine rather
// than by eye: gathered from the request's events as they come.
class ToolResult {
public:
    void take(const RequestEvent& happened);

    // {"results": [{"monitor", "connector", "feature", then "value" (with "value_name" where the value has
    // one and "unchanged") or "error"}, ...]}, and "absent": the monitors a scene names that are not
    // attached, where there are any.
    const nlohmann::ordered_json& structured() const { return structured_; }

private:
    nlohmann::ordered_json structured_ = {{"results", nlohmann::ordered_json::array()}};
};
