/*
 * Hands each job to an object living on the worker thread through that thread's event loop, and
 * queues the result back to the runner's own thread, where busy_ is cleared before finished() goes
 * out. The cancel flag is atomic because one thread sets it while the other reads it.
 */
#include "app/request_runner.h"

#include <QMetaObject>
#include <iostream>

#include "settings/request_cancel.h"

RequestRunner::RequestRunner(QObject* parent) : QObject(parent) {
    thread_.setObjectName(QStringLiteral("request worker"));
    worker_ = new QObject;
    worker_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

RequestRunner::~RequestRunner() {
    cancel();
    // The event loop quits only after the running job returns; wait() keeps the members that job
    // uses alive until then.
    thread_.quit();
    thread_.wait();
}

bool RequestRunner::start(std::function<bool()> work) {
    if (busy_) return false;
    busy_ = true;
    cancel_requested_ = false;
    QMetaObject::invokeMethod(
        worker_,
        [this, work = std::move(work)] {
            // Stays false when `work` throws, so a failed request still frees the runner.
            bool consumed = false;
            try {
                const CancelScope scope(cancel_requested_);
                consumed = work();
            } catch (const std::exception& failure) {
                // Ends this request only, as a failure of any action does.
                std::cerr << failure.what() << std::endl;
            }
            // Queued behind everything the request showed, so it reaches the window last.
            QMetaObject::invokeMethod(
                this,
                [this, consumed] {
                    busy_ = false;
                    emit finished(consumed);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    return true;
}

void RequestRunner::cancel() {
    if (!busy_) return;
    cancel_requested_ = true;
    if (interrupt_) interrupt_();
}
