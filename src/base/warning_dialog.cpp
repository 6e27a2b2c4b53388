// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/warning_dialog.h"

#include <utility>

namespace {

WarningDialog& installed_dialog() {
    static WarningDialog dialog;
    return dialog;
}

}  // namespace

WarningDialog set_warning_dialog(WarningDialog dialog) {
    return std::exchange(installed_dialog(), std::move(dialog));
}

void show_warning(const std::string& title, const std::string& text) {
    // A copy, so a hook that installs another one while it runs stays alive until it returns.
    const WarningDialog dialog = installed_dialog();
    if (dialog) {
        dialog(title, text);
    }
}
