// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "assistant/response_text.h"
#include "dispatch/submit_command.h"
#include "display/monitor_control.h"

// The four monitor operations as values, so one table row can name the operation it runs.
using Operation = std::function<void(MonitorFacility&, MonitorReport*)>;

inline Operation brightness(long long value) {
    return [value](MonitorFacility& m, MonitorReport* r) { set_monitor_brightness(m, value, r); };
}
inline Operation contrast(long long value) {
    return [value](MonitorFacility& m, MonitorReport* r) { set_monitor_contrast(m, value, r); };
}
inline Operation power(bool on) {
    return [on](MonitorFacility& m, MonitorReport* r) { set_monitor_power(m, on, r); };
}
inline Operation color(std::string value) {
    return [value = std::move(value)](MonitorFacility& m, MonitorReport* r) {
        set_monitor_color_temperature(m, value, r);
    };
}

// What a request reports, worded as the response box words it. Neither copied nor moved: the sink refers
// to it.
class RecordingWindow {
public:
    RecordingWindow() { response.start(); }
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    std::string status() const { return response.text(); }

    ResponseText response;
    const EventSink report = [this](const RequestEvent& happened) { response.apply(happened); };
};
