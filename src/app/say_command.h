// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <ostream>

#include "app/command_line.h"

// --say: the running window carries the sentence out when one runs (and shows it), or the window the
// session bus starts for it when its service file is installed and this start uses the desktop's settings
// file, as that window does; otherwise it is carried out here, without a window, with the settings the
// window would use. The response box's text goes to `out`; the exit status is 0 when the request
// succeeded, 1 when it failed, 2 when the sentence cannot be taken. Needs an application object, not a
// display.
int say(const RunOptions& options, const std::filesystem::path& home, std::ostream& out, std::ostream& err);

// --scene: the running window runs the saved scene when one runs or the session bus starts one, as for
// --say (over D-Bus RunScene); otherwise it is run here, without a window, from the scenes file beside the
// settings the window would use. Answers and exit status as say() gives them: 1 also for a scene that does
// not exist.
int run_scene(const RunOptions& options, const std::filesystem::path& home, std::ostream& out,
              std::ostream& err);
