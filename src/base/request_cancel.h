// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <stdexcept>
#include <stop_token>

// A request the user cancelled. Raised only where stopping leaves nothing half done: during a wait for
// the service, and between two device steps (one serial exchange, one monitor).
class RequestCancelled : public std::runtime_error {
public:
    RequestCancelled() : std::runtime_error("Request cancelled.") {}
};

// The request's cancellation travels with it as a stop token, to every thread it starts.
inline void throw_if_stopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw RequestCancelled();
}
