// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>

// Start-up probes: a process that runs an entry point and, once its first window has been painted,
// prints "PROBE first_paint_ns={ns since exec} ddcutil={0|1} curl={0|1} main_ns={ns from exec to main}"
// (ddcutil and curl: whether libddcutil and libcurl are in /proc/self/maps then) and ends the event loop.
//
// argv[1] is the CLOCK_MONOTONIC time in nanoseconds taken just before the probe was exec'd; `entry`
// is called with argv[0] alone.
int run_probe(int argc, char* argv[], int (*entry)(int, char*[]));

// The exec time run_probe was given.
std::int64_t probe_exec_time_ns();
