#pragma once

#include <atomic>
#include <stdexcept>

// A request the user cancelled. Raised only where stopping leaves nothing half done: during a wait for
// the service, and between two device steps (one serial exchange, one monitor).
class RequestCancelled : public std::runtime_error {
public:
    RequestCancelled() : std::runtime_error("Request cancelled.") {}
};

// Makes `flag` the cancel request of the work running on this thread while the scope lives, so that the
// service client and the device loops can look at it without it being threaded through every call.
class CancelScope {
public:
    explicit CancelScope(const std::atomic<bool>& flag) : previous_(current_) { current_ = &flag; }
    ~CancelScope() { current_ = previous_; }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    static bool requested() { return current_ != nullptr && current_->load(std::memory_order_acquire); }
    static void throw_if_requested() {
        if (requested()) throw RequestCancelled();
    }

private:
    static inline thread_local const std::atomic<bool>* current_ = nullptr;
    const std::atomic<bool>* previous_;
};
