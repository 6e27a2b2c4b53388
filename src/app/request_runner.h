#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <functional>

// Runs the window's requests on one worker thread kept for the whole run, one request at a time, so the
// window keeps painting and answering while a request waits for the service or a device. The caller
// states the work; its result comes back on the caller's thread as finished().
class RequestRunner : public QObject {
    Q_OBJECT

public:
    explicit RequestRunner(QObject* parent = nullptr);
    // Cancels a running request and waits for it: at most the device step in progress.
    ~RequestRunner() override;

    bool busy() const { return busy_; }

    // Starts `work` on the worker and returns true, or returns false and starts nothing while a request
    // runs. `work` runs inside a CancelScope of this runner's cancel flag and returns whether the key
    // press that started the request is consumed.
    bool start(std::function<bool()> work);

    // Asks the running request to stop at its next safe point; `interrupt`, set with set_interrupt, wakes
    // a wait that would otherwise not notice until it ends.
    void cancel();
    void set_interrupt(std::function<void()> interrupt) { interrupt_ = std::move(interrupt); }

signals:
    void finished(bool consumed);

private:
    QThread thread_;
    QObject* worker_ = nullptr;  // lives on thread_; the work is queued to it
    std::atomic<bool> cancel_requested_{false};
    bool busy_ = false;
    std::function<void()> interrupt_;
};
