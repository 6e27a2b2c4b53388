// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "display/ddcutil_library.h"

// The loaded library with the program's own bookkeeping of it, shared by the scan thread and the monitors'
// threads.
struct DdcutilApi {
    explicit DdcutilApi(ddca::Library& loaded) : lib(loaded) {}
    ddca::Library& lib;

    // libddcutil 1.4.1 keeps each thread's data (its sleep multiplier among them) in one hash table, looked
    // up at nearly every call and added to, without a lock, at a thread's first call. A thread that looked
    // its data up while another added its own sometimes missed it and was given fresh data: its multiplier
    // went back to the default. So a thread's first calls hold this lock alone, and every other call holds it
    // shared. Threads are few and kept (one per I2C bus), so the first calls are rare.
    std::shared_mutex thread_table;

    // Whether the library has detected the monitors in this process; it keeps what it found from one facility
    // to the next. Changed only during a scan, and scans run one at a time (ScanPass).
    bool detected = false;
};

// Loads the library on first use. A missing library ends the action with a message, never the program.
DdcutilApi& ddcutil_api();

// The library's message and verification settings are per thread, so each thread makes them on its first
// call: every message off, since the console carries the program's lines only, and the window's thread may
// write one while a monitor thread is in the library.
void prepare_thread(DdcutilApi& api);

// Runs library calls on a thread whose library settings are made.
template <typename Call>
auto with_library(DdcutilApi& api, Call call) {
    prepare_thread(api);
    const std::shared_lock lock(api.thread_table);
    return call();
}

// The library's words for a status: "description (NAME)", or "status N" for one it cannot describe.
std::string status_text(const DdcutilApi& api, ddca::Status status);
