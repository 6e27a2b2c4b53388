#include "display/monitor_control.h"

#include <iostream>

#include "display/command_set.h"
#include "settings/request_cancel.h"

namespace {

void say(std::string_view line) { std::cout << line << std::endl; }

// What one operation's step left on a monitor: empty when the value was set, else the refusal or the
// monitor's error.
using StepOutcome = std::string;

// Enumerates afresh and runs `step` on every monitor's open channel. Only a VcpError of the step is
// handled here; anything else ends the operation, the channel being closed by its destructor.
template <typename Step>
void for_each_monitor(MonitorFacility& monitors, MonitorReport* report, std::string_view error_prefix,
                      Step step) {
    if (report) *report = MonitorReport{};
    const std::vector<std::string> descriptions = monitors.enumerate();
    if (report) report->any_monitor = !descriptions.empty();
    for (std::size_t index = 0; index < descriptions.size(); ++index) {
        // A cancelled request stops between monitors, never in the middle of one.
        CancelScope::throw_if_requested();
        say("Using monitor: " + descriptions[index]);
        std::unique_ptr<MonitorChannel> channel = monitors.open(index);
        StepOutcome outcome;
        try {
            outcome = step(*channel);
        } catch (const VcpError& error) {
            outcome = error.what();
            say(std::string(error_prefix) + outcome);
        }
        // Recorded before closing: the value is on the monitor even if closing then fails.
        if (report) report->results.push_back({descriptions[index], outcome});
        channel->close();
    }
}

StepOutcome refuse(std::string_view line) {
    say(line);
    return std::string(line);
}

// Sets the feature and reads it back. A monitor can take the write and keep its old value, or answer the
// read that it lacks the feature; either way the value was not set. A preset is its low byte: some
// monitors put other bits in the high one.
void set_checked(MonitorChannel& channel, std::uint8_t code, std::uint16_t value) {
    channel.set_vcp_value(code, value);
    const std::uint16_t mask = code == vcp::SELECT_COLOR_PRESET ? 0x00FF : 0xFFFF;
    const std::uint16_t now = channel.get_vcp_value(code);
    if ((now & mask) != (value & mask)) {
        throw VcpError("The monitor did not take the value: it reads " + std::to_string(now & mask) +
                       " after " + std::to_string(value) + " was set.");
    }
}

// Brightness and contrast differ only in their feature and texts.
struct PercentageFeature {
    std::uint8_t code;
    std::string_view refusal;
    std::string_view success_prefix;
    std::string_view error_prefix;
};

constexpr PercentageFeature BRIGHTNESS{vcp::LUMINANCE,
                                       "Brightness value (luminance) must be between 0 and 100.",
                                       "Luminance set to ", "Error setting brightness: "};
constexpr PercentageFeature CONTRAST{vcp::CONTRAST, "Contrast value must be between 0 and 100.",
                                     "Contrast set to ", "Error setting contrast: "};

void set_percentage(MonitorFacility& monitors, const PercentageFeature& feature, long long value,
                    MonitorReport* report) {
    const auto step = [&](MonitorChannel& channel) -> StepOutcome {
        if (value < 0 || value > 100) return refuse(feature.refusal);
        set_checked(channel, feature.code, static_cast<std::uint16_t>(value));
        say(std::string(feature.success_prefix) + std::to_string(value) + "%");
        return {};
    };
    for_each_monitor(monitors, report, feature.error_prefix, step);
}

}  // namespace

void set_monitor_brightness(MonitorFacility& monitors, long long brightness, MonitorReport* report) {
    set_percentage(monitors, BRIGHTNESS, brightness, report);
}

void set_monitor_contrast(MonitorFacility& monitors, long long contrast, MonitorReport* report) {
    set_percentage(monitors, CONTRAST, contrast, report);
}

void set_monitor_power(MonitorFacility& monitors, bool power, MonitorReport* report) {
    const auto step = [power](MonitorChannel& channel) -> StepOutcome {
        channel.set_vcp_value(vcp::POWER_MODE, power ? vcp::POWER_ON : vcp::POWER_OFF_SOFT);
        say(power ? "Monitor powered on." : "Monitor powered off_soft.");
        return {};
    };
    for_each_monitor(monitors, report, "Error changing power mode: ", step);
}

void set_monitor_color_temperature(MonitorFacility& monitors, std::string_view value, MonitorReport* report) {
    const auto step = [value](MonitorChannel& channel) -> StepOutcome {
        const ColorTemperature* entry = lookup_color_temperature(value);
        if (!entry) return refuse("Invalid color temperature value specified.");
        set_checked(channel, vcp::SELECT_COLOR_PRESET, entry->mccs_preset);
        say("Color temperature set to " + std::string(value) + ".");
        return {};
    };
    for_each_monitor(monitors, report, "Error setting color temperature: ", step);
}
