// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of a run, so a time taken before exec can
// be compared with one taken in the program.
std::int64_t monotonic_ns();

double median(std::vector<double> values);
// Nearest-rank percentile, `fraction` in (0, 1].
double percentile(std::vector<double> values, double fraction);

std::string format_number(double value, int decimals);
std::string format_ms(double ms);

// One line of the result table: figure | program | reference | ratio/share | target | met?. Lines start
// with "ROW\t" and the fields are tab-separated, so run.sh can pick them out of the program's own log.
void print_row(const std::string& figure, const std::string& program, const std::string& reference,
               const std::string& ratio, const std::string& target, const std::string& met);
inline const char* met_text(bool met) { return met ? "yes" : "NO"; }

// Moves this process into a mount namespace of its own whose mounts propagate nowhere, so bind mounts
// made afterwards are seen by this process and its children only and vanish with them. Call it before
// any thread is started: the namespace belongs to the calling thread. Throws std::runtime_error.
void enter_private_mount_namespace();
// Mounts `source` over `target` (files or directories) in the current mount namespace.
void bind_mount(const std::string& source, const std::string& target);

// In a private mount namespace: every serial device node in /dev (the names Qt's port enumeration looks
// at, and may open to ask the driver about the port) and every I2C bus node (what libddcutil's detection
// opens, after a window's first paint) becomes /dev/null, checked one by one. A window started there still
// walks the system's device lists at their real cost, but whatever it opens is neither a port (here
// /dev/ttyS0 is the console) nor a monitor. Gives the paths masked.
std::vector<std::string> mask_device_nodes();
