// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <optional>
#include <stdexcept>

#include "app/main_gui.h"

// Runs `start` (a key press or a click that begins a request) and then the event loop until the window
// says the request has ended, so what the request shows is in the window on return. Requests run on the
// window's worker: the key press returns at once. The limit only keeps a broken bench from hanging.
template <typename Start>
void run_window_request(Main_GUI& window, Start start, int limit_ms = 60000) {
    QEventLoop loop;
    std::optional<bool> consumed;
    const QMetaObject::Connection done =
        QObject::connect(&window, &Main_GUI::request_finished, &loop, [&](bool value) {
            consumed = value;
            loop.quit();
        });
    start();
    if (window.request_running() && !consumed) {
        QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QObject::disconnect(done);
    if (window.request_running()) throw std::runtime_error("the request did not end in time");
}
