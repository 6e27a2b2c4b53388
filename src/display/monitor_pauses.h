// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

// How long each monitor is given to answer, learnt while it is used and kept from one run to the next.
//
// MCCS asks for 50 ms after a Set VCP before the next message, and 40 ms between a Get VCP request and its
// reply. A monitor's factor scales those minimums: 1 is the minimum itself, at which every monitor is tried
// first. A retry, or a failure that the next longer pause mends, raises it; a long run of exchanges without
// one lowers it again, each raise making that run twice as long, so that a monitor that needs the longer
// pause is seldom tried at a shorter one. Safe to use from several threads.
class MonitorPauses {
public:
    static constexpr std::chrono::milliseconds AFTER_SET{50};
    static constexpr std::chrono::milliseconds BEFORE_REPLY{40};
    static constexpr double MINIMUM = 1.0;
    static constexpr double MAXIMUM = 4.0;
    static constexpr double STEP = 1.5;
    static constexpr int FIRST_RUN_TO_LOWER = 50;

    // What is known of one monitor.
    struct State {
        double factor = MINIMUM;
        // Exchanges without a retry since the factor last changed, and how many lower it.
        int clean = 0;
        int clean_to_lower = FIRST_RUN_TO_LOWER;
    };

    // Kept in `file`, read on first use; an empty path keeps them for this run only.
    explicit MonitorPauses(std::filesystem::path file = {});
    // Writes what changed since the last save.
    ~MonitorPauses();
    MonitorPauses(const MonitorPauses&) = delete;
    MonitorPauses& operator=(const MonitorPauses&) = delete;

    // `monitor` is the monitor's EDID identity, as monitor_key() makes it.
    State state(const std::string& monitor);
    // An exchange went through at the monitor's factor without a retry.
    void went_through(const std::string& monitor);
    // An exchange needed a retry, or went through only at the longer pause: the factor goes up a step. False
    // when it was at its maximum already.
    bool raise(const std::string& monitor);
    // The factor a step above `factor`, as raise() makes it.
    static double raised(double factor) { return std::min(MAXIMUM, factor * STEP); }

    // Writes the file, atomically, when anything changed since it was read or written; the directory is
    // made readable by its owner alone. Failures are left unsaid: the pauses are learnt again.
    void save();

private:
    void load_locked();
    void save_locked();

    std::mutex mutex_;
    std::filesystem::path file_;
    bool loaded_ = false;
    bool changed_ = false;
    std::map<std::string, State> states_;
};

// A monitor's key in MonitorPauses: its model and serial number, as its EDID gives them.
std::string monitor_key(const std::string& model, const std::string& serial);

// The file the program keeps the pauses in: monitor_pauses.json in $XDG_CACHE_HOME/ai-tl-controller, or in
// ~/.cache/ai-tl-controller when the variable is unset, empty or relative. Empty when neither is known.
std::filesystem::path monitor_pauses_file();
