// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>

// The main() of a bench that drives the window: an offscreen application, an empty working directory for
// the window's settings file, the iteration count from the first argument, and a failure as exit status 1
// with the bench's name. `run` takes the iteration count.
template <typename Run>
int run_window_bench(const char* name, int argc, char* argv[], int default_iterations, Run run) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    const int iterations = argc > 1 ? std::atoi(argv[1]) : default_iterations;
    QApplication app(argc, argv);
    try {
        QTemporaryDir work_dir;
        if (!work_dir.isValid() || !QDir::setCurrent(work_dir.path()))
            throw std::runtime_error("no working directory");
        run(iterations);
        QDir::setCurrent(QDir::tempPath());
    } catch (const std::exception& failure) {
        std::cerr << name << ": " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
