// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/mcp_server.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "base/outside_json.h"
#include "base/plain_text.h"
#include "settings/version.h"

namespace {

using Json = nlohmann::ordered_json;

// JSON-RPC's error codes.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;

// The earlier revisions a client may still ask for; what changed since does not touch what is sent here,
// beyond fields an older client ignores.
constexpr std::array<std::string_view, 3> KNOWN_VERSIONS = {McpServer::PROTOCOL_VERSION, "2025-03-26",
                                                            "2024-11-05"};

// What the protocol adds to each tool function: a title for people, and hints for the client about what a
// call does. A function missing here is a fault found by the first tools/list.
struct ToolNotes {
    std::string_view name;
    std::string_view title;
    bool read_only = false;
    // Replaces or removes something saved (a scene), beyond a monitor setting that undo puts back.
    bool destructive = false;
    // Calling it twice with the same arguments does no more than once.
    bool idempotent = false;
};
constexpr ToolNotes TOOL_NOTES[] = {
    {"set_feature", "Set brightness, contrast or volume", false, false, false},
    {"set_power", "Switch monitors on or off", false, false, true},
    {"set_input", "Switch the input source", false, false, true},
    {"set_color_preset", "Select the color preset", false, false, true},
    {"set_mute", "Mute or unmute the speakers", false, false, true},
    {"undo", "Undo the last change", false, false, false},
    {"list_monitors", "List the monitors", true, false, true},
    {"show_command_list", "Show the command list", true, false, true},
    {"save_scene", "Save a scene", false, true, true},
    {"run_scene", "Run a scene", false, false, true},
    {"list_scenes", "List the scenes and schedules", true, false, true},
    {"delete_scene", "Delete a scene", false, true, true},
    {"schedule", "Schedule a scene", false, false, false},
};

Json annotations_of(const ToolNotes& notes) {
    // The monitors are this machine's, not an open world; the other hints mean nothing for a reader.
    if (notes.read_only) return {{"readOnlyHint", true}, {"openWorldHint", false}};
    return {{"readOnlyHint", false},
            {"destructiveHint", notes.destructive},
            {"idempotentHint", notes.idempotent},
            {"openWorldHint", false}};
}

Json tool_of(const Json& offered) {
    const Json& function = offered.at("function");
    const std::string name = function.at("name").get<std::string>();
    const auto notes = std::find_if(std::begin(TOOL_NOTES), std::end(TOOL_NOTES),
                                    [&](const ToolNotes& row) { return row.name == name; });
    if (notes == std::end(TOOL_NOTES)) throw std::logic_error("no title or hints for the tool " + name);
    return {{"name", name},
            {"title", notes->title},
            {"description", function.at("description")},
            {"inputSchema", function.at("parameters")},
            {"annotations", annotations_of(*notes)}};
}

Json build_tools() {
    Json tools = Json::array();
    for (const Json& offered : intent_tools()) tools.push_back(tool_of(offered));
    for (const Json& offered : scene_tools()) tools.push_back(tool_of(offered));
    return tools;
}

std::string line_of(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_line(const Json& id, int code, std::string_view message) {
    return line_of({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string result_line(const Json& id, Json result) {
    return line_of({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

// A name an error quotes is cut where a person would stop reading.
constexpr std::size_t MAX_QUOTED = 64;

// An id the protocol allows: text or a whole number (never null).
bool usable_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

constexpr std::string_view INSTRUCTIONS =
    "Sets the monitors attached to this computer over DDC/CI: brightness, contrast, volume, input, color "
    "preset, power and mute, and saved scenes of them. Call list_monitors first: its ids name monitors in "
    "the other tools; leave out \"monitors\" to act on every monitor. Each change reads the monitors first, "
    "writes only what differs, and can be undone.";

Json initialize_result(const Json& params) {
    std::string_view version = McpServer::PROTOCOL_VERSION;
    if (const auto asked = params.find("protocolVersion"); asked != params.end() && asked->is_string()) {
        const auto known =
            std::find(KNOWN_VERSIONS.begin(), KNOWN_VERSIONS.end(), asked->get_ref<const std::string&>());
        if (known != KNOWN_VERSIONS.end()) version = *known;
    }
    return {{"protocolVersion", version},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", PROGRAM_NAME}, {"title", "AI TL controller"}, {"version", APP_VERSION}}},
            {"instructions", INSTRUCTIONS}};
}

Json tool_result(const McpToolAnswer& answer) {
    Json structured = answer.structured.is_object() ? answer.structured : Json::object();
    return {{"content", Json::array({{{"type", "text"}, {"text", answer.text}}})},
            {"structuredContent", std::move(structured)},
            {"isError", !answer.ok}};
}

}  // namespace

McpServer::McpServer(CallTool call_tool) : call_tool_(std::move(call_tool)) {}

const nlohmann::ordered_json& McpServer::tools() {
    static const Json tools = build_tools();
    return tools;
}

std::string McpServer::oversized_answer() {
    return error_line(nullptr, INVALID_REQUEST,
                      "The message is longer than " + std::to_string(MAX_LINE) + " bytes; it was not read.");
}

void McpServer::handle(std::string_view line, const Send& send) {
    JsonProblem problem;
    const Json message = parse_outside_json<Json>(line, &problem);
    if (message.is_discarded()) {
        const std::string why = problem.kind == JsonProblem::Kind::too_deep ? "Parse error: " + problem.text
                                                                            : std::string("Parse error");
        send(error_line(nullptr, PARSE_ERROR, why));
        return;
    }
    if (!message.is_object()) {
        // A batch among them: the revision spoken here has none.
        send(error_line(nullptr, INVALID_REQUEST, "Invalid Request: not a JSON-RPC message object"));
        return;
    }
    const auto method = message.find("method");
    const auto id = message.find("id");
    if (method == message.end()) {
        // A response to a request of ours: none is sent, so none is awaited.
        if (id != message.end() && (message.contains("result") || message.contains("error"))) {
            send(std::nullopt);
            return;
        }
        send(error_line(id != message.end() && usable_id(*id) ? *id : Json(nullptr), INVALID_REQUEST,
                        "Invalid Request: no method"));
        return;
    }
    // A notification is never answered, not even with an error.
    if (id == message.end()) {
        send(std::nullopt);
        return;
    }
    if (!usable_id(*id)) {
        send(error_line(nullptr, INVALID_REQUEST,
                        "Invalid Request: the id is neither text nor a whole number"));
        return;
    }
    if (message.value("jsonrpc", Json()) != "2.0" || !method->is_string()) {
        send(error_line(*id, INVALID_REQUEST, "Invalid Request: not JSON-RPC 2.0"));
        return;
    }
    const auto given = message.find("params");
    if (given != message.end() && !given->is_object()) {
        send(error_line(*id, INVALID_PARAMS, "Invalid params: not an object"));
        return;
    }
    const Json params = given != message.end() ? *given : Json::object();
    const std::string& name = method->get_ref<const std::string&>();

    if (name == "initialize") {
        send(result_line(*id, initialize_result(params)));
    } else if (name == "ping") {
        send(result_line(*id, Json::object()));
    } else if (name == "tools/list") {
        send(result_line(*id, {{"tools", tools()}}));
    } else if (name == "tools/call") {
        const auto tool = params.find("name");
        if (tool == params.end() || !tool->is_string()) {
            send(error_line(*id, INVALID_PARAMS, "Invalid params: \"name\" is missing or not text"));
            return;
        }
        const std::string& tool_name = tool->get_ref<const std::string&>();
        const Json& listed = tools();
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const Json& row) { return row["name"] == tool_name; })) {
            send(error_line(*id, INVALID_PARAMS,
                            "Unknown tool: " + line_of(Json(cut_at_character(tool_name, MAX_QUOTED)))));
            return;
        }
        const auto arguments = params.find("arguments");
        if (arguments != params.end() && !arguments->is_object() && !arguments->is_null()) {
            send(error_line(*id, INVALID_PARAMS, "Invalid params: \"arguments\" is not an object"));
            return;
        }
        OfferedCall call{tool_name, arguments != params.end() ? *arguments : Json(nullptr)};
        call_tool_(std::move(call), [send, id = *id](const McpToolAnswer& answer) {
            send(result_line(id, tool_result(answer)));
        });
    } else {
        send(error_line(*id, METHOD_NOT_FOUND,
                        "Method not found: " + line_of(Json(cut_at_character(name, MAX_QUOTED)))));
    }
}
