// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <string>

#include "display/ddcutil_library.h"

// How an exchange with a monitor went wrong, when it was the monitor's doing. Anything else (bad handle,
// library state, memory) is not, and ends the action.
enum class MonitorFault { none, silent, no_value, unsupported, garbled, busy };

// What a failed exchange's status says of the monitor; `answered_when_listed`: the library found it
// answering DDC/CI when it listed it.
MonitorFault fault_of(ddca::Status status, bool answered_when_listed);

// What the user reads in the error line: what the monitor did, then the library's words for it (`status`).
std::string fault_text(MonitorFault fault, std::uint8_t code, const std::string& status);

// Whether a longer pause may mend the failure: the monitor answered with the null message or with bytes
// that do not make a reply, as one does when asked again, or read, before it is ready.
bool pause_may_mend(ddca::Status status);
