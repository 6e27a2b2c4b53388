// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <string>

// Every warning dialog goes through this one hook, so tests can record warnings instead of
// blocking on a modal dialog. The program installs a hook that shows a real dialog.
using WarningDialog = std::function<void(const std::string& title, const std::string& text)>;

// Installs `dialog` and returns the hook it replaces.
WarningDialog set_warning_dialog(WarningDialog dialog);

void show_warning(const std::string& title, const std::string& text);
