// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <string_view>

// Text from outside the program (a service's reply or error, a monitor's name, a port's name or answer)
// as the console may show it. The console is a terminal: a control character in such text could clear
// it, retitle it, move the cursor or overwrite a line of the log, and a bidi control could make the line
// read backwards. C0 controls, DEL, C1 controls (U+0080 to U+009F), the bidi controls and bytes that are
// not UTF-8 are written as \xNN, one per byte, and everything else as it came. Line feeds and tabs are kept,
// so a reply of several lines stays readable.
std::string console_text(std::string_view outside_text);

// The same for text that belongs on one line of the log, such as a name or an error's description:
// line feeds and tabs are escaped too, so it cannot pass for a line of its own.
std::string console_line(std::string_view outside_text);
