// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

#include "dispatch/request_context.h"
#include "llm/chat_client.h"

// What a reply cut at the limit is to a turn.
enum class CutReply {
    // The turn's reply as far as it was kept: shown, as the text of a streamed reply is.
    shown,
    // Nothing the turn can use: a failure like any other.
    failed,
};

// One turn of the conversation with the service, as every route takes it: `ask` sends the turn and gets a
// sink for the reply's text, which reports the start of the reply once and then each piece as it arrives.
// Gives `done` when `ask` returns. Otherwise the turn's end has been reported: a cancelled turn keeps what
// the reply had shown, a failed one is explained in the response and written to standard error.
RequestEnding run_service_turn(const RequestContext& context, CutReply cut,
                               const std::function<void(const FragmentSink&)>& ask);
