// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/warning_dialog.h"

struct Warning {
    std::string title;
    std::string text;

    bool operator==(const Warning&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Warning& warning) {
    return out << "Warning{\"" << warning.title << "\", \"" << warning.text << "\"}";
}

// While it lives, every warning dialog is recorded here instead of shown; the hook it replaced comes
// back when it is destroyed.
class WarningRecorder {
public:
    WarningRecorder();
    ~WarningRecorder();
    WarningRecorder(const WarningRecorder&) = delete;
    WarningRecorder& operator=(const WarningRecorder&) = delete;

    // The warnings shown so far, oldest first.
    const std::vector<Warning>& warnings() const { return warnings_; }
    void clear() { warnings_.clear(); }

private:
    std::vector<Warning> warnings_;
    WarningDialog previous_;
};
