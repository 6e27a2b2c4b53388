// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <string>
#include <string_view>

inline constexpr int BAUDRATE = 9600;
inline constexpr std::chrono::milliseconds TIMEOUT{2000};
// How long the controller gets to answer before its reply is read.
inline constexpr std::chrono::milliseconds RESPONSE_WAIT{100};

// One exchange with the controller on the port `port_name` (the saved port): open, write, wait, read what
// is waiting, close. Returns false after writing the error line; `error`, when given, receives the serial
// facility's description of the failure.
bool send_rz7152_command(std::string_view port_name, std::string_view intent, std::string_view command,
                         std::string* error = nullptr);
