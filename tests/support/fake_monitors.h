// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "display/monitor_control.h"

// One monitor behind FakeMonitors: how it behaves, set up by the test, and what was done to it.
struct FakeMonitor {
    // Its record is this description (also its id), and the fields below.
    std::string description;
    std::string model;
    std::string serial;
    std::string connector;
    int bus = -1;
    // false: every VCP call throws VcpError(silence), as a monitor asleep or with DDC/CI off.
    bool answering = true;
    std::string silence = "The monitor does not answer.";
    // set_vcp_value on these codes throws VcpError(rejection); on broken_codes, std::runtime_error.
    std::set<std::uint8_t> rejected_codes;
    std::string rejection = "VCP feature not supported";
    std::set<std::uint8_t> broken_codes;
    // Sets of these codes are taken without complaint and have no effect: ignored codes read back their old
    // value, unsupported ones throw VcpError(unsupported) when read.
    std::set<std::uint8_t> ignored_codes;
    std::set<std::uint8_t> unsupported_codes;
    std::string unsupported = "The monitor does not support this feature.";
    bool fail_open = false;  // open() throws std::runtime_error
    // Slept in every set_vcp_value / get_vcp_value, on the caller's thread, to stand for a monitor slow to
    // answer.
    std::chrono::milliseconds set_delay{0};
    std::chrono::milliseconds read_delay{0};
    // Called at the start of every set_vcp_value, on the caller's thread.
    std::function<void()> before_set;

    std::map<std::uint8_t, std::uint16_t> values;    // what a read gives; 0 until set
    std::map<std::uint8_t, std::uint16_t> maximums;  // the maximum a read reports; 100 otherwise
    // What the monitor's capabilities list; nothing: it does not tell.
    std::optional<MonitorCapabilities> capabilities;
    std::vector<std::pair<std::uint8_t, std::uint16_t>> sent;  // (code, value), accepted or not, in order
    std::vector<std::uint8_t> read;                            // codes read, in order
    int opens = 0;
    int closes = 0;
};

// A MonitorFacility over monitors held in memory. Channels point into `monitors`, so add monitors with
// add() (references stay valid) and keep the facility alive while channels are open. Channels of
// different monitors may be used from different threads at once, as the operations do.
class FakeMonitors : public MonitorFacility {
public:
    FakeMonitor& add(std::string description);

    std::vector<MonitorRecord> enumerate() override;
    std::unique_ptr<MonitorChannel> open(const MonitorRecord& monitor) override;

    // The descriptions of the monitors enumerate() gives now.
    std::vector<std::string> descriptions() const;

    // Channels opened and not yet closed, over all monitors.
    int open_channels() const;

    std::deque<FakeMonitor> monitors;
    bool fail_enumeration = false;  // enumerate() throws std::runtime_error
    int enumerations = 0;

private:
    std::size_t enumerated_ = 0;
};
