// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fake_monitors.h"

#include <stdexcept>
#include <thread>

namespace {

// Simulates monitors in memory: the facility lists and opens them, and each channel works directly
// on the FakeMonitor it was opened for. A test sets a monitor's behaviour beforehand, and the
// channel consults those settings on each call and records there what was sent, read and closed.
// An enumeration has to come before an open, because only monitors covered by the last successful
// enumeration can be found.
class FakeChannel : public MonitorChannel {
public:
    explicit FakeChannel(FakeMonitor& monitor) : monitor_(monitor) {}
    ~FakeChannel() override {
        // A channel closed explicitly has already been counted; closing it again here would make
        // closes exceed opens.
        if (!closed_) close();
    }

    void set_vcp_value(std::uint8_t code, std::uint16_t value) override {
        if (closed_) throw std::logic_error("VCP value set on a closed channel of " + monitor_.description);
        if (monitor_.before_set) monitor_.before_set();
        if (monitor_.set_delay.count() > 0) std::this_thread::sleep_for(monitor_.set_delay);
        // Recorded before the failure checks, so a set that then throws still shows in `sent`. The
        // checks run in order: a silent monitor reports its silence even for a rejected code.
        monitor_.sent.emplace_back(code, value);
        if (!monitor_.answering) throw VcpError(monitor_.silence);
        if (monitor_.rejected_codes.contains(code)) throw VcpError(monitor_.rejection);
        if (monitor_.broken_codes.contains(code)) {
            throw std::runtime_error("channel of " + monitor_.description + " broke");
        }
        if (!monitor_.ignored_codes.contains(code) && !monitor_.unsupported_codes.contains(code)) {
            monitor_.values[code] = value;
        }
    }

    std::uint16_t get_vcp_value(std::uint8_t code) override {
        if (closed_) throw std::logic_error("VCP value read on a closed channel of " + monitor_.description);
        if (monitor_.read_delay.count() > 0) std::this_thread::sleep_for(monitor_.read_delay);
        monitor_.read.push_back(code);
        if (!monitor_.answering) throw VcpError(monitor_.silence);
        if (monitor_.unsupported_codes.contains(code)) throw VcpError(monitor_.unsupported);
        return monitor_.values[code];
    }

    VcpReading read_vcp(std::uint8_t code) override {
        // Going through get_vcp_value applies the same delay, recording and failures to this read.
        const std::uint16_t current = get_vcp_value(code);
        const auto maximum = monitor_.maximums.find(code);
        return {current, maximum == monitor_.maximums.end() ? std::uint16_t{100} : maximum->second};
    }

    std::optional<MonitorCapabilities> capabilities() override { return monitor_.capabilities; }

    // Counts every call, so closing twice shows as more closes than opens.
    void close() override {
        closed_ = true;
        ++monitor_.closes;
    }

private:
    FakeMonitor& monitor_;
    bool closed_ = false;
};

}  // namespace

FakeMonitor& FakeMonitors::add(std::string description) {
    FakeMonitor& monitor = monitors.emplace_back();
    monitor.description = std::move(description);
    return monitor;
}

std::vector<MonitorRecord> FakeMonitors::enumerate() {
    // Counted before the failure check, so a failed enumeration counts too; it leaves
    // `enumerated_` at its earlier value.
    ++enumerations;
    if (fail_enumeration) throw std::runtime_error("monitor enumeration failed");
    std::vector<MonitorRecord> records;
    for (const FakeMonitor& monitor : monitors) {
        MonitorRecord record;
        record.id = monitor.description;
        record.description = monitor.description;
        record.model = monitor.model;
        record.serial = monitor.serial;
        record.connector = monitor.connector;
        record.bus = monitor.bus;
        records.push_back(std::move(record));
    }
    // Limits what open() can find: with two monitors enumerated and a third added afterwards,
    // opening the third throws std::out_of_range until the next enumeration.
    enumerated_ = records.size();
    return records;
}

std::unique_ptr<MonitorChannel> FakeMonitors::open(const MonitorRecord& record) {
    for (std::size_t index = 0; index < enumerated_ && index < monitors.size(); ++index) {
        FakeMonitor& monitor = monitors[index];
        // The id is the description, so of two monitors with the same description the first is
        // opened.
        if (monitor.description != record.id) continue;
        if (monitor.fail_open) throw std::runtime_error("cannot open " + monitor.description);
        // Counted only once opening can no longer be refused by `fail_open`, so a refused open
        // leaves no channel to account for.
        ++monitor.opens;
        return std::make_unique<FakeChannel>(monitor);
    }
    throw std::out_of_range("no enumerated monitor " + record.id);
}

std::vector<std::string> FakeMonitors::descriptions() const {
    std::vector<std::string> names;
    for (const FakeMonitor& monitor : monitors) names.push_back(monitor.description);
    return names;
}

int FakeMonitors::open_channels() const {
    int open = 0;
    for (const FakeMonitor& monitor : monitors) open += monitor.opens - monitor.closes;
    return open;
}
