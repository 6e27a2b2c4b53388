// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <QString>
#include <string>
#include <vector>

// Runs `argv` with the given environment additions; its standard input and output are the given
// descriptors (or /dev/null when -1). The child dies with the test process.
pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  int in_fd, int out_fd);

// Kills the child, if there is one, and reaps it.
void end_child(pid_t& pid);

// A D-Bus session bus of the test's own (dbus-daemon, listening in `directory`). With no `services`
// directory nothing is started on demand on it; with one, the service files there are, and what the bus
// starts gets the test's environment with `environment` (NAME=value entries) added.
struct PrivateBus {
    pid_t pid = -1;
    std::string address;
    // Why it did not start, or empty.
    std::string failure;
};
PrivateBus start_private_bus(const QString& directory, const QString& services = {},
                             const std::vector<std::string>& environment = {});
