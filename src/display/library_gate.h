// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A scan makes libddcutil drop every display reference and close every display, so it runs only while no
// channel is open, and channels wait while it runs. One gate for the process, as the library is one.

// A channel's place in the gate, from open() to its close.
class ChannelPass {
public:
    ChannelPass();
    ~ChannelPass() { release(); }
    ChannelPass(ChannelPass&& other) noexcept;
    ChannelPass& operator=(ChannelPass&&) = delete;
    void release();

private:
    bool held_ = true;
};

// A scan's hold on the library: no channel is open while it lives.
class ScanPass {
public:
    ScanPass();
    ~ScanPass();
    ScanPass(const ScanPass&) = delete;
    ScanPass& operator=(const ScanPass&) = delete;
};
