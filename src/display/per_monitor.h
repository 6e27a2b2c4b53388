// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <vector>

// Runs `work(index, all)` for every index below `count`, each on a thread of its own, and waits for all of
// them. A stop requested on `stop` or on `all` (which a work may
// request, to end the action) keeps the work not yet started from starting; the work under way runs to
// its end. `on_done(index)` runs on the calling thread, in index order, as soon as the work of that index
// and of every lower one has ended or was left out. Returns which indices ran.
std::vector<bool> run_per_monitor(std::size_t count, std::stop_token stop,
                                  const std::function<void(std::size_t index, std::stop_source& all)>& work,
                                  const std::function<void(std::size_t index)>& on_done);
