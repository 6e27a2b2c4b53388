// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sstream>
#include <string>
#include <vector>

// Captured console output as its lines, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The console lines of a monitor operation over the monitors `names`, each answering `line`, in order.
inline std::vector<std::string> lines_for(const std::vector<std::string>& names, const std::string& line) {
    std::vector<std::string> lines;
    for (const std::string& name : names) {
        lines.push_back("Using monitor: " + name);
        lines.push_back(line);
    }
    return lines;
}
