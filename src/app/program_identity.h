// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>

// The program's own icon in every size a desktop asks for, built into the program.
QIcon program_icon();

// Names the running program to the desktop (application name and version, desktop entry, window icon),
// so that a desktop started from the menu matches the windows to the entry and shows the icon.
// Call once the application object exists.
void set_program_identity();
