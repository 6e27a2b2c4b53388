#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// A window for the request handler that keeps only the response box's text.
class RecordingWindow : public RequestWindow {
public:
    void update_status_text(const std::string& text) override { status = text; }
    void update_leds(std::optional<std::string_view>) override {}
    void schedule_led_reset() override {}
    void show_led_failure(std::string_view) override {}

    std::string status;
};
