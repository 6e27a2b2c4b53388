// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>

#include "dispatch/request_events.h"

// Runs requests on one worker thread kept for the whole run, one at a time, so the window keeps painting
// and answering while a request waits for the service or a device. The caller states the work; its result
// comes back on the caller's thread as finished().
class RequestRunner : public QObject {
    Q_OBJECT

public:
    explicit RequestRunner(QObject* parent = nullptr);
    // Cancels a running request and waits for it: at most the device step in progress.
    ~RequestRunner() override;

    bool busy() const { return busy_; }

    // Starts `work` on the worker and returns true, or returns false and starts nothing while a request
    // runs. `work` gets the request's stop token and returns how the request ended; work that throws ends
    // it as failed.
    bool start(std::function<RequestOutcome(std::stop_token)> work);

    // Asks the running request to stop at its next safe point: the token wakes whatever waits on it.
    void cancel();

    // Waits up to `limit` for the worker to be done with its work, without the event loop: for the end of
    // the program, when a device step that hangs must not keep it alive. Gives whether it is done.
    bool wait_for_worker(std::chrono::milliseconds limit) const;

signals:
    void finished(RequestOutcome outcome);

private:
    QThread thread_;
    QObject* worker_ = nullptr;  // lives on thread_; the work is queued to it
    // The running request's; touched on the caller's thread only, the worker holds its token.
    std::stop_source stop_;
    bool busy_ = false;
    // Set by the worker while it runs a request's work.
    std::atomic<bool> working_ = false;
};
