// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/library_gate.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

class LibraryGate {
public:
    void enter_channel() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !scanning_; });
        ++channels_;
    }
    void leave_channel() {
        const std::lock_guard lock(mutex_);
        --channels_;
        changed_.notify_all();
    }
    void begin_scan() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !scanning_; });
        scanning_ = true;
        changed_.wait(lock, [this] { return channels_ == 0; });
    }
    void end_scan() {
        const std::lock_guard lock(mutex_);
        scanning_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int channels_ = 0;
    bool scanning_ = false;
};

LibraryGate& library_gate() {
    static LibraryGate gate;
    return gate;
}

}  // namespace

ChannelPass::ChannelPass() { library_gate().enter_channel(); }

ChannelPass::ChannelPass(ChannelPass&& other) noexcept : held_(std::exchange(other.held_, false)) {}

void ChannelPass::release() {
    if (std::exchange(held_, false)) library_gate().leave_channel();
}

ScanPass::ScanPass() { library_gate().begin_scan(); }

ScanPass::~ScanPass() { library_gate().end_scan(); }
