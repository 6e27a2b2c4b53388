// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <ostream>

#include "app/command_line.h"

// --say: the running window carries the sentence out when one runs (and shows it); otherwise it is
// carried out here, without a window, with the settings the window would use. The response box's text
// goes to `out`; the exit status is 0 when the request succeeded, 1 when it failed, 2 when the sentence
// cannot be taken. Needs an application object, not a display.
int say(const RunOptions& options, const std::filesystem::path& home, std::ostream& out, std::ostream& err);
