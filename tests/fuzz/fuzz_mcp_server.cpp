// SPDX-License-Identifier: GPL-3.0-or-later
// Any line given to the MCP server: it never throws and answers exactly once, with nothing only for a
// notification or a client's response; an answer is one line of JSON-RPC 2.0 holding a result or an error,
// with the request's own id where the line had a usable one; only a tools/call of a listed tool with an
// object (or no) arguments reaches the core, as given.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/mcp_server.h"
#include "base/outside_json.h"

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

bool listed(const std::string& name) {
    for (const Json& tool : McpServer::tools()) {
        if (tool["name"] == name) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    std::optional<OfferedCall> reached;
    McpServer server([&](OfferedCall call, std::function<void(McpToolAnswer)> done) {
        if (reached) fail("the core was reached twice", line);
        reached = call;
        done({true, "done", {{"results", Json::array()}}});
    });
    int answers = 0;
    std::optional<std::string> answer;
    server.handle(line, [&](std::optional<std::string> text) {
        ++answers;
        answer = std::move(text);
    });
    if (answers != 1) fail("not answered exactly once", line);

    const Json message = parse_outside_json<Json>(line);
    const bool object = message.is_object();
    const bool has_id = object && message.contains("id");
    if (!answer) {
        if (!object || (has_id && !message.contains("result") && !message.contains("error")) ||
            (has_id && message.contains("method")))
            fail("a request went unanswered", line);
        if (reached) fail("a message without an answer reached the core", line);
        return 0;
    }
    if (answer->find('\n') != std::string::npos) fail("an answer spans lines", line);
    const Json parsed = Json::parse(*answer, nullptr, false);
    if (!parsed.is_object() || parsed.value("jsonrpc", Json()) != "2.0")
        fail("an answer is not JSON-RPC 2.0", line);
    if (parsed.contains("result") == parsed.contains("error"))
        fail("an answer holds not one of result and error", line);
    const Json& id = parsed.at("id");
    if (has_id && (message["id"].is_string() || message["id"].is_number_integer())) {
        if (id != message["id"]) fail("an answer carries another id", line);
    } else if (!id.is_null()) {
        fail("an answer has an id the request did not", line);
    }
    if (reached) {
        if (!parsed.contains("result") || message.value("method", Json()) != "tools/call")
            fail("the core was reached by something other than a tool call", line);
        if (!listed(reached->function)) fail("an unlisted tool reached the core", line);
        if (!reached->arguments.is_object() && !reached->arguments.is_null())
            fail("arguments that are no object reached the core", line);
        if (reached->arguments != message["params"].value("arguments", Json()))
            fail("the arguments reached the core changed", line);
    }
    return 0;
}
