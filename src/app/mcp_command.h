// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>

#include "app/command_line.h"

// --mcp: serves the Model Context Protocol on `input` and `output` (file descriptors) until the input
// ends, then returns the exit status, 0. A tool call goes to the running window when one runs with the same
// settings file (which shows it), and is carried out here otherwise. Only protocol messages are written to
// `output`: the caller sends the program's own console to standard error first. Needs an application
// object, not a display.
int serve_mcp(const RunOptions& options, const std::filesystem::path& home, int input, int output);
