// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "display/hotplug_watch.h"
#include "display/monitor_control.h"

struct DdcutilOptions {
    // Where plugged and unplugged displays are heard of; where it gives no watch (no udev), the monitors'
    // presence is looked at every `poll_interval` instead.
    std::function<std::unique_ptr<HotplugWatch>()> watch = make_drm_hotplug_watch;
    std::chrono::milliseconds poll_interval{2000};
    // Where each monitor's pauses are kept from one run to the next (an empty path: nowhere); by default
    // monitor_pauses_file(), as it is when the monitors are first detected.
    std::optional<std::filesystem::path> pause_file;
    // Where each monitor's capabilities are kept; by default monitor_capabilities_file().
    std::optional<std::filesystem::path> capabilities_file;
    // How long after a detection the capabilities not known yet are read.
    std::chrono::milliseconds read_ahead_after{5000};
};

// DDC/CI through libddcutil. The library is loaded on first use or by start_detection(), not at start-up,
// with its own output kept off the console. The monitors are detected, and detected again when one is
// plugged in or pulled out, on a thread of the facility's own, which writes one "[INFO] ..." console line
// for each monitor that came or went. No channel may be open on the calling thread during enumerate().
// One facility detects at a time in a process: its thread alone opens and closes the library's displays.
std::unique_ptr<MonitorFacility> make_ddcutil_monitors(DdcutilOptions options = {});
