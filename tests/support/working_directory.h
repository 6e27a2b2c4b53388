// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QTemporaryDir>
#include <filesystem>
#include <stdexcept>

// Puts the working directory back as it was when it goes.
class WorkingDirectoryGuard {
public:
    WorkingDirectoryGuard() : previous_(std::filesystem::current_path()) {}
    ~WorkingDirectoryGuard() { std::filesystem::current_path(previous_); }
    WorkingDirectoryGuard(const WorkingDirectoryGuard&) = delete;
    WorkingDirectoryGuard& operator=(const WorkingDirectoryGuard&) = delete;

private:
    const std::filesystem::path previous_;
};

// A fresh, empty working directory for as long as it lives: the program resolves app_config.json
// against it. When it goes, the previous working directory comes back and the directory is removed.
class TemporaryWorkingDirectory {
public:
    TemporaryWorkingDirectory() {
        if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary directory");
        std::filesystem::current_path(path());
    }

    std::filesystem::path path() const { return dir_.path().toStdString(); }

private:
    WorkingDirectoryGuard guard_;
    QTemporaryDir dir_;
};
