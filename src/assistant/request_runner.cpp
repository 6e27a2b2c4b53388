// SPDX-License-Identifier: GPL-3.0-or-later
#include "assistant/request_runner.h"

#include <QMetaObject>
#include <iostream>
#include <thread>

#include "base/console_text.h"

RequestRunner::RequestRunner(QObject* parent) : QObject(parent) {
    thread_.setObjectName(QStringLiteral("request worker"));
    worker_ = new QObject;
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

RequestRunner::~RequestRunner() {
    cancel();
    thread_.quit();
    thread_.wait();
}

bool RequestRunner::start(std::function<RequestOutcome(std::stop_token)> work) {
    if (busy_) return false;
    busy_ = true;
    stop_ = std::stop_source();
    QMetaObject::invokeMethod(
        worker_,
        [this, work = std::move(work), stop = stop_.get_token()] {
            RequestOutcome outcome{RequestEnding::failed};
            working_ = true;
            try {
                outcome = work(stop);
            } catch (const std::exception& failure) {
                // Ends this request only, as a failure of any action does.
                std::cerr << console_line(failure.what()) << std::endl;
            }
            working_ = false;
            // Queued behind everything the request showed, so it reaches the window last.
            QMetaObject::invokeMethod(
                this,
                [this, outcome] {
                    busy_ = false;
                    emit finished(outcome);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}

void RequestRunner::cancel() {
    if (busy_) stop_.request_stop();
}

bool RequestRunner::wait_for_worker(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (working_) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
