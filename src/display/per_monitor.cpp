// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/per_monitor.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

std::vector<bool> run_per_monitor(std::size_t count, std::stop_token stop,
                                  const std::function<void(std::size_t index, std::stop_source& all)>& work,
                                  const std::function<void(std::size_t index)>& on_done) {
    std::stop_source all;
    const std::stop_callback forward(stop, [&all] { all.request_stop(); });
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> done(count, false);
    // Each slot is written by its own thread only, and read after the threads are joined.
    std::vector<char> ran(count, 0);
    std::vector<std::exception_ptr> failures(count);
    std::vector<std::thread> threads;
    threads.reserve(count);
    // Whatever ends this function, no thread outlives what it points to.
    struct JoinAll {
        std::vector<std::thread>& threads;
        std::stop_source& all;
        ~JoinAll() {
            for (std::thread& thread : threads) {
                if (!thread.joinable()) continue;
                all.request_stop();
                thread.join();
            }
        }
    } join_all{threads, all};

    for (std::size_t index = 0; index < count; ++index) {
        threads.emplace_back([&, index] {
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
            changed.notify_one();
        });
    }
    for (std::size_t next = 0; next < count;) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return done[next]; });
        }
        on_done(next);
        ++next;
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return {ran.begin(), ran.end()};
}
