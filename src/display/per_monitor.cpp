// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/per_monitor.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// One thread running the jobs posted to it, in order, for the rest of the process.
class QueueThread {
public:
    QueueThread() : thread_([this] { run(); }) { thread_.detach(); }

    void post(std::function<void()> job) {
        const std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        posted_.notify_one();
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                posted_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> jobs_;
    // Last: it starts once everything it uses is there.
    std::thread thread_;
};

// Never destroyed: a thread may be waiting for work while the process exits.
QueueThread& queue_thread(const std::string& queue) {
    static std::mutex mutex;
    static auto* const threads = new std::map<std::string, std::unique_ptr<QueueThread>>;
    const std::lock_guard lock(mutex);
    std::unique_ptr<QueueThread>& thread = (*threads)[queue];
    if (!thread) thread = std::make_unique<QueueThread>();
    return *thread;
}

}  // namespace

std::vector<std::string> queues_of(const std::vector<MonitorRecord>& monitors) {
    std::vector<std::string> queues;
    queues.reserve(monitors.size());
    for (const MonitorRecord& monitor : monitors)
        queues.push_back(monitor.bus >= 0 ? "bus " + std::to_string(monitor.bus) : "monitor " + monitor.id);
    return queues;
}

void post_to_queues(const std::vector<std::string>& queues, const std::function<void()>& job) {
    for (const std::string& queue : queues) queue_thread(queue).post(job);
}

std::vector<bool> run_per_monitor(const std::vector<std::string>& queues, std::stop_token stop,
                                  const std::function<void(std::size_t index, std::stop_source& all)>& work,
                                  const std::function<void(std::size_t index)>& on_done) {
    const std::size_t count = queues.size();
    std::stop_source all;
    const std::stop_callback forward(stop, [&all] { all.request_stop(); });
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> done(count, false);
    // Each slot is written by its own job only, and read once every job has ended.
    std::vector<char> ran(count, 0);
    std::vector<std::exception_ptr> failures(count);
    std::size_t posted = 0;
    // Whatever ends this function, no job still points to what it uses.
    struct WaitForAll {
        std::mutex& mutex;
        std::condition_variable& changed;
        std::vector<bool>& done;
        std::size_t& posted;
        std::stop_source& all;
        ~WaitForAll() {
            all.request_stop();
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] {
                for (std::size_t index = 0; index < posted; ++index)
                    if (!done[index]) return false;
                return true;
            });
        }
    } wait_for_all{mutex, changed, done, posted, all};

    for (std::size_t index = 0; index < count; ++index) {
        queue_thread(queues[index]).post([&, index] {
            if (!all.stop_requested()) {
                ran[index] = 1;
                try {
                    work(index, all);
                } catch (...) {
                    failures[index] = std::current_exception();
                    all.request_stop();
                }
            }
            const std::lock_guard lock(mutex);
            done[index] = true;
            changed.notify_all();
        });
        ++posted;
    }
    for (std::size_t next = 0; next < count; ++next) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return done[next]; });
        }
        on_done(next);
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return {ran.begin(), ran.end()};
}
