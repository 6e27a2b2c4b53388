// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

// The files the program keeps what it learnt of each monitor in (its pauses, its capabilities): an object
// whose "monitors" array holds one entry per monitor.

// The "monitors" array of `file`; an empty array when the file cannot be read, is too deep or holds
// something else: such a file is as good as none.
nlohmann::json read_monitor_entries(const std::filesystem::path& file);

// Writes `text` to `file` atomically, in a directory its owner alone can read. False when it could not:
// what the file holds is learnt again.
bool write_monitor_file(const std::filesystem::path& file, const std::string& text);
