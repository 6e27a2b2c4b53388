// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

#include "support/scripted_chat_server.h"

// An error status with `error`, a JSON value, as the body's "error" member, as OpenAI-like services answer.
inline ScriptedReply json_error(int status, const std::string& error) {
    return ScriptedReply::raw(status, R"({"error":)" + error + "}", "application/json");
}

// The refusal of a conversation that no longer fits the model, by error code as OpenAI words it, and by
// message alone as other services do.
inline const ScriptedReply TOO_LONG_BY_CODE = json_error(
    400, R"({"message":"This model's maximum context length is 8192 tokens. However, your messages resulted )"
         R"(in 9000 tokens. Please reduce the length of the messages.","type":"invalid_request_error",)"
         R"("param":"messages","code":"context_length_exceeded"})");
inline const ScriptedReply TOO_LONG_BY_MESSAGE =
    json_error(400, R"({"message":"Context length exceeded: 9000 tokens > 8192 tokens","code":null})");
