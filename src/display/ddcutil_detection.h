// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

#include "display/ddcutil_calls.h"
#include "display/monitor_record.h"

// A monitor's display, held open by the registry thread from the scan that found it to the next one: a VCP
// call looks its handle up in libddcutil 1.4.1's table of open displays, which opening and closing change
// without a lock, so displays are opened and closed only by a scan, while no channel is open (ScanPass).
// (Opened and closed around each command, from the monitor threads, a set on one monitor failed now and
// then with "illegal argument" while another monitor's display was opened or closed, and the table was
// corrupted: a later scan found a closed display in it and ended the process.) A VCP call needs no more than
// the handle: it may come from any thread, while the display's own lock belongs to the thread that opened it.
struct OpenDisplay {
    ddca::DisplayHandle handle = nullptr;
    // Why it could not be opened; 0 when it is open.
    ddca::Status open_status = 0;
    // The library found it answering DDC/CI when it listed it.
    bool answered = true;
};

// The monitors as one scan found them.
struct Listing {
    std::vector<MonitorRecord> records;
    // Each monitor's key in the capabilities cache.
    std::vector<std::string> edids;
    // Whether the library found each one answering DDC/CI (a negative display number: not).
    std::vector<bool> answered;
    std::vector<ddca::DisplayRef> refs;
};

// Lists the monitors, after making the library detect them again when `redetect` and it has detected them
// before. Throws "Cannot list the DDC/CI monitors: ..." when the library fails.
Listing list_monitors(DdcutilApi& api, bool redetect);

// Opens the display of every reference, on the calling thread, which must close them.
std::vector<OpenDisplay> open_displays(DdcutilApi& api, const std::vector<ddca::DisplayRef>& refs,
                                       const std::vector<bool>& answered);

// Closes what open_displays() opened, on the same thread. A display whose bus is gone may fail to close;
// the library forgets it at the next detection all the same.
void close_displays(DdcutilApi& api, std::vector<OpenDisplay>& displays);

// The console lines for the monitors that came and went between two listings.
std::vector<std::string> change_lines(const std::vector<MonitorRecord>& before,
                                      const std::vector<MonitorRecord>& after);
