// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/monitor_control.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "display/command_set.h"
#include "display/per_monitor.h"
#include "settings/request_cancel.h"

namespace {

void say(std::string_view line) { std::cout << line << std::endl; }

// What one operation's step left on a monitor: empty when the value was set, else the refusal or the
// monitor's error.
using StepOutcome = std::string;
// A monitor's console lines, kept until the monitors before it in the list have written theirs.
using Lines = std::vector<std::string>;

struct MonitorRun {
    Lines lines;
    std::optional<StepOutcome> outcome;
};

// Runs `step` on the open channel of every monitor of the scope, all at once. Only a VcpError of the
// step is handled here; anything else ends that monitor's step, the channel being closed by its
// destructor, and then the operation.
template <typename Step>
void for_each_monitor(MonitorFacility& facility, MonitorReport* report, std::string_view error_prefix,
                      const MonitorScope& scope, Step step) {
    if (report) *report = MonitorReport{};
    const std::vector<MonitorRecord> monitors = scope.monitors ? *scope.monitors : facility.enumerate();
    if (report) report->any_monitor = !monitors.empty();
    std::vector<MonitorRun> runs(monitors.size());
    const auto work = [&](std::size_t index, std::stop_source&) {
        MonitorRun& run = runs[index];
        run.lines.push_back("Using monitor: " + monitors[index].description);
        std::unique_ptr<MonitorChannel> channel = facility.open(monitors[index]);
        StepOutcome outcome;
        try {
            outcome = step(*channel, run.lines);
        } catch (const VcpError& error) {
            outcome = error.what();
            run.lines.push_back(std::string(error_prefix) + outcome);
        }
        // Recorded before closing: the value is on the monitor even if closing then fails.
        run.outcome = std::move(outcome);
        channel->close();
    };
    const auto write_lines = [&](std::size_t index) {
        for (const std::string& line : runs[index].lines) say(line);
    };
    const auto fill_report = [&] {
        if (!report) return;
        for (std::size_t index = 0; index < runs.size(); ++index) {
            if (runs[index].outcome)
                report->results.push_back({monitors[index].description, *runs[index].outcome});
        }
    };
    std::vector<bool> ran;
    try {
        ran = run_per_monitor(queues_of(monitors), scope.stop, work, write_lines);
    } catch (...) {
        fill_report();
        throw;
    }
    fill_report();
    if (std::find(ran.begin(), ran.end(), false) != ran.end()) throw RequestCancelled();
}

StepOutcome refuse(Lines& lines, std::string_view line) {
    lines.emplace_back(line);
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
                    MonitorReport* report, const MonitorScope& scope) {
    const auto step = [&](MonitorChannel& channel, Lines& lines) -> StepOutcome {
        if (value < 0 || value > 100) return refuse(lines, feature.refusal);
        set_checked(channel, feature.code, static_cast<std::uint16_t>(value));
        lines.push_back(std::string(feature.success_prefix) + std::to_string(value) + "%");
        return {};
    };
    for_each_monitor(monitors, report, feature.error_prefix, scope, step);
}

}  // namespace

void set_monitor_brightness(MonitorFacility& monitors, long long brightness, MonitorReport* report) {
    set_monitor_brightness(monitors, brightness, report, {});
}

void set_monitor_contrast(MonitorFacility& monitors, long long contrast, MonitorReport* report) {
    set_monitor_contrast(monitors, contrast, report, {});
}

void set_monitor_power(MonitorFacility& monitors, bool power, MonitorReport* report) {
    set_monitor_power(monitors, power, report, {});
}

void set_monitor_color_temperature(MonitorFacility& monitors, std::string_view value, MonitorReport* report) {
    set_monitor_color_temperature(monitors, value, report, {});
}

void set_monitor_brightness(MonitorFacility& monitors, long long brightness, MonitorReport* report,
                            const MonitorScope& scope) {
    set_percentage(monitors, BRIGHTNESS, brightness, report, scope);
}

void set_monitor_contrast(MonitorFacility& monitors, long long contrast, MonitorReport* report,
                          const MonitorScope& scope) {
    set_percentage(monitors, CONTRAST, contrast, report, scope);
}

void set_monitor_power(MonitorFacility& monitors, bool power, MonitorReport* report,
                       const MonitorScope& scope) {
    const auto step = [power](MonitorChannel& channel, Lines& lines) -> StepOutcome {
        channel.set_vcp_value(vcp::POWER_MODE, power ? vcp::POWER_ON : vcp::POWER_OFF_SOFT);
        lines.emplace_back(power ? "Monitor powered on." : "Monitor powered off_soft.");
        return {};
    };
    for_each_monitor(monitors, report, "Error changing power mode: ", scope, step);
}

void set_monitor_color_temperature(MonitorFacility& monitors, std::string_view value, MonitorReport* report,
                                   const MonitorScope& scope) {
    const auto step = [value](MonitorChannel& channel, Lines& lines) -> StepOutcome {
        const ColorTemperature* entry = lookup_color_temperature(value);
        if (!entry) return refuse(lines, "Invalid color temperature value specified.");
        set_checked(channel, vcp::SELECT_COLOR_PRESET, entry->mccs_preset);
        lines.push_back("Color temperature set to " + std::string(value) + ".");
        return {};
    };
    for_each_monitor(monitors, report, "Error setting color temperature: ", scope, step);
}
