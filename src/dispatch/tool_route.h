// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "dispatch/request_context.h"
#include "display/monitor_control.h"

// The changes tool calls made in this run, newest last, so that undo can put back what the last one
// replaced. Only the last LIMIT are kept.
class UndoStack {
public:
    static constexpr std::size_t LIMIT = 20;

    void push(ChangeRecord change);
    std::optional<ChangeRecord> pop();
    std::size_t size() const { return changes_.size(); }

private:
    std::deque<ChangeRecord> changes_;
};

// A sentence in DDC/CI mode with the tool calls switched on: one request with the monitors and the
// functions offered; the calls of the answer checked as a whole and then carried out in order, each on
// its monitors at once, or its text shown and kept as a chat reply. A conversation too long for the model
// is shortened and the request sent once more, as for a chat turn.
RequestOutcome route_tools(RequestContext& context, const std::string& sentence);
