// SPDX-License-Identifier: GPL-3.0-or-later
// Any body from the service: parse_chat_reply gives a reply text, or nullopt with the parser's text, or
// throws ReplyError; nothing else may come out of it. A body nested past MAX_JSON_DEPTH is never read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/outside_json.h"
#include "llm/chat_client.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

// A body whose reply text is `text`, written the way a service would write it.
std::string body_with_reply(const std::string& text) {
    nlohmann::json body;
    body["choices"][0]["message"]["content"] = text;
    return body.dump();  // throws type_error 316 when the text is not valid UTF-8
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> reply;
    std::string error;
    const JsonProblem depth = check_outside_json(body);
    const bool too_deep = depth.kind == JsonProblem::Kind::too_deep;
    try {
        reply = parse_chat_reply(body, &error);
    } catch (const ReplyError&) {
        if (too_deep) fail("a body nested past the limit was read", body);
        return 0;
    }
    if (too_deep && (reply || error.find(depth.text) == std::string::npos))
        fail("a body nested past the limit was not refused for its depth", body);
    if (!reply) {
        if (error.empty()) fail("a body that is not JSON gave no parser text", body);
        return 0;
    }

    if (!reply->empty() && (is_ascii_space(reply->front()) || is_ascii_space(reply->back()))) {
        fail("the reply keeps white space at an end", *reply);
    }
    // Trimming cuts whole characters only, so the text stays valid UTF-8 and writing it as JSON cannot
    // fail; and a trimmed reply has nothing left to trim.
    std::string again_body;
    try {
        again_body = body_with_reply(*reply);
    } catch (const nlohmann::json::exception&) {
        fail("the reply is not valid UTF-8", *reply);
    }
    if (parse_chat_reply(again_body) != reply) fail("trimming the reply again changed it", *reply);
    return 0;
}
