// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "display/monitor_record.h"

// The queue each monitor's DDC/CI work goes to: one per I2C bus, so that monitors sharing a bus (behind a
// DisplayPort hub) are never driven at once on it; a monitor without a bus has a queue of its own.
std::vector<std::string> queues_of(const std::vector<MonitorRecord>& monitors);

// Runs `work(index, all)` for every index of `queues` on the thread of the queue named there, and waits for
// all of them. Each queue has one thread, kept for the rest of the process (libddcutil keeps state for every
// thread that ever called it, and never frees it): work on one queue runs one after another in index order,
// work on different queues at once. A stop requested on `stop` or on `all` (which a work may request, to end
// the action) keeps the work not yet started from starting; the work under way runs to its end.
// `on_done(index)` runs on the calling thread, in index order, as soon as the work of that index and of every
// lower one has ended or was left out. A work's failure is rethrown once every work has ended (the first in
// index order). Returns which indices ran.
std::vector<bool> run_per_monitor(const std::vector<std::string>& queues, std::stop_token stop,
                                  const std::function<void(std::size_t index, std::stop_source& all)>& work,
                                  const std::function<void(std::size_t index)>& on_done);

// Posts `job` to the thread of each of `queues`, behind the work already there, and returns at once.
void post_to_queues(const std::vector<std::string>& queues, const std::function<void()>& job);
