// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/tool_calls.h"

// The program as a Model Context Protocol server: JSON-RPC 2.0, one message a line. It offers the tool
// functions the service is offered, with their schemas, and leaves carrying a call out to its caller. Pure:
// nothing here reads a line, reaches a monitor or the bus.

// What a tool call did.
struct McpToolAnswer {
    bool ok = false;
    // The response box's text.
    std::string text;
    // Each monitor's result, as ToolResult gathers it.
    nlohmann::ordered_json structured = nlohmann::ordered_json::object();
};

class McpServer {
public:
    // The revision this server speaks; a client asking for another it knows gets that one.
    static constexpr std::string_view PROTOCOL_VERSION = "2025-06-18";
    // The longest line read, in bytes, without its line break: far above any call's arguments.
    static constexpr std::size_t MAX_LINE = 1024 * 1024;

    // Carries out a checked-for-name call, and gives what it did to the function passed, once done.
    using CallTool = std::function<void(OfferedCall call, std::function<void(McpToolAnswer)> done)>;
    // Gets the line to write in answer to a message, or nothing for a message that gets none.
    using Send = std::function<void(std::optional<std::string> line)>;

    explicit McpServer(CallTool call_tool);

    // Answers one line (its line break taken off) through `send`, once: at once, or for a tool call once it
    // has run. Never throws for any line.
    void handle(std::string_view line, const Send& send);
    // The answer to a line longer than MAX_LINE, which is not read.
    static std::string oversized_answer();

    // tools/list's tools: the tool functions with their titles, descriptions, schemas and hints.
    static const nlohmann::ordered_json& tools();

private:
    CallTool call_tool_;
};
