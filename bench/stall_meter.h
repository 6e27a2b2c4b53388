// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

// A stall is measured with a precise 5 ms timer on the GUI thread: every tick records how much later than
// the interval it came after the previous one; the longest lateness is the longest time the loop could not
// run a timer, a repaint or an input event.
inline constexpr int TICK_MS = 5;

// Ticks every TICK_MS on the thread it lives on and keeps the longest lateness of a tick.
class StallMeter {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(TICK_MS);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }

    void start() {
        longest_ms_ = 0;
        ticks_ = 0;
        clock_.start();
        last_ns_ = 0;
        timer_.start();
    }

    // The longest stall since start(), counting the time since the last tick as well.
    double stop() {
        tick();
        timer_.stop();
        return longest_ms_;
    }

    int ticks() const { return ticks_; }

private:
    void tick() {
        const qint64 now = clock_.nsecsElapsed();
        const double late_ms = static_cast<double>(now - last_ns_) / 1e6 - TICK_MS;
        longest_ms_ = std::max(longest_ms_, late_ms);
        last_ns_ = now;
        ++ticks_;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ns_ = 0;
    double longest_ms_ = 0;
    int ticks_ = 0;
};
