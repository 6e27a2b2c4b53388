// SPDX-License-Identifier: GPL-3.0-or-later
// Any reply message of a request with tools, or any arguments text of one call: read_tool_reply never
// throws; a refusal is one line of valid UTF-8 that names the call; calls that pass are within the
// table's values and ranges and the monitors there are, and written back as a service would write them
// they read the same.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/outside_json.h"
#include "dispatch/tool_calls.h"

namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

constexpr const char* FUNCTIONS[] = {"set_feature",      "set_power",         "set_input",
                                     "set_color_preset", "set_mute",          "undo",
                                     "list_monitors",    "show_command_list", "set_brightness"};

bool in_table(const FeatureValue* value, std::span<const FeatureValue> values) {
    return value != nullptr && value >= values.data() && value < values.data() + values.size() &&
           !value->tool_value.empty();
}

Json monitor_ids(const ToolTargets& monitors, std::size_t count, std::string_view input) {
    if (!monitors) return nullptr;
    if (monitors->empty() || !std::is_sorted(monitors->begin(), monitors->end()) ||
        std::adjacent_find(monitors->begin(), monitors->end()) != monitors->end() ||
        monitors->back() >= count)
        fail("the monitors are not ascending positions of the list", input);
    Json ids = Json::array();
    for (const std::size_t position : *monitors) ids.push_back(std::to_string(position + 1));
    return ids;
}

// The call as a service would write it, after checking that what it holds is what the table offers.
Json written(const ToolCall& call, std::size_t count, std::string_view input) {
    Json arguments = Json::object();
    std::string name;
    const auto add_monitors = [&](const ToolTargets& monitors) {
        if (Json ids = monitor_ids(monitors, count, input); !ids.is_null())
            arguments["monitors"] = std::move(ids);
    };
    if (const auto* set = std::get_if<SetFeatureCall>(&call)) {
        const FeatureInfo& row = feature_info(set->feature);
        if (row.tool_function != "set_feature") fail("set_feature of a feature it does not set", input);
        name = "set_feature";
        arguments["feature"] = row.tool_argument;
        if (const auto* value = std::get_if<LevelValue>(&set->level)) {
            if (value->value < row.min || value->value > row.max) fail("a value out of range", input);
            arguments["value"] = value->value;
        } else {
            const int change = std::get<LevelChange>(set->level).change;
            if (change < -(row.max - row.min) || change > row.max - row.min)
                fail("a change out of range", input);
            arguments["change"] = change;
        }
        add_monitors(set->monitors);
    } else if (const auto* power = std::get_if<SetPowerCall>(&call)) {
        name = "set_power";
        arguments["state"] = power->on ? "on" : "off";
        add_monitors(power->monitors);
    } else if (const auto* input_call = std::get_if<SetInputCall>(&call)) {
        if (!in_table(input_call->input, INPUT_VALUES)) fail("an input not offered", input);
        name = "set_input";
        arguments["input"] = input_call->input->tool_value;
        add_monitors(input_call->monitors);
    } else if (const auto* preset = std::get_if<SetColorPresetCall>(&call)) {
        if (!in_table(preset->preset, COLOR_PRESET_VALUES)) fail("a preset not offered", input);
        name = "set_color_preset";
        arguments["preset"] = preset->preset->tool_value;
        add_monitors(preset->monitors);
    } else if (const auto* mute = std::get_if<SetMuteCall>(&call)) {
        name = "set_mute";
        arguments["muted"] = mute->muted;
        add_monitors(mute->monitors);
    } else if (std::holds_alternative<UndoCall>(call)) {
        name = "undo";
    } else if (std::holds_alternative<ListMonitorsCall>(call)) {
        name = "list_monitors";
    } else {
        name = "show_command_list";
    }
    return {{"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

Json message_with(Json calls) { return {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}; }

ToolReply read(const Json& message, std::size_t count, std::string_view input) {
    try {
        return read_tool_reply(message, count);
    } catch (const std::exception& e) {
        fail(e.what(), input);
    }
}

void check(const ToolReply& reply, std::size_t count, std::string_view input) {
    if (const auto* refused = std::get_if<RefusedReply>(&reply)) {
        const std::string& reason = refused->reason;
        if (!reason.starts_with("Call ") && !reason.starts_with("The reply"))
            fail("a refusal that names no call", reason);
        if (std::any_of(reason.begin(), reason.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            fail("a refusal with a control character", reason);
        try {
            (void)Json(reason).dump();
        } catch (const Json::exception&) {
            fail("a refusal that is not valid UTF-8", reason);
        }
        return;
    }
    if (const auto* chat = std::get_if<ChatReply>(&reply)) {
        try {
            (void)Json(chat->text).dump();
        } catch (const Json::exception&) {
            fail("a chat text that is not valid UTF-8", chat->text);
        }
        return;
    }
    const auto& calls = std::get<ToolCallsReply>(reply).calls;
    if (calls.empty()) fail("calls without a call", input);
    Json again = Json::array();
    for (const ToolCall& call : calls) again.push_back(written(call, count, input));
    const ToolReply reread = read(message_with(again), count, input);
    const auto* same = std::get_if<ToolCallsReply>(&reread);
    if (same == nullptr || same->calls.size() != calls.size())
        fail("the calls did not read back", again.dump());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (written(same->calls[i], count, input) != again[i])
            fail("a call read back differently", again.dump());
    }
}

}  // namespace

// The first byte chooses: the number of monitors (0 to 3), and whether the rest is a whole message or the
// arguments text of one call to one of the functions (or to an unknown one).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t count = data[0] & 0x03;
    const bool whole_message = (data[0] & 0x04) != 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    Json message;
    if (whole_message) {
        // As the client reads a reply: nothing nested past the limit gets this far.
        message = parse_outside_json(rest);
        if (message.is_discarded()) return 0;
    } else {
        const char* function = FUNCTIONS[(data[0] >> 3) % std::size(FUNCTIONS)];
        // Text that is not valid UTF-8 cannot come in a JSON message.
        Json arguments = std::string(rest);
        try {
            (void)arguments.dump();
        } catch (const Json::exception&) {
            return 0;
        }
        message = message_with(Json::array(
            {{{"type", "function"}, {"function", {{"name", function}, {"arguments", arguments}}}}}));
    }
    const ToolReply reply = read(message, count, rest);
    // Arguments deeper than any schema here are refused, whatever they hold.
    if (!whole_message && check_outside_json(rest, 16).kind == JsonProblem::Kind::too_deep &&
        !std::holds_alternative<RefusedReply>(reply))
        fail("arguments nested past their limit were taken", rest);
    check(reply, count, rest);
    return 0;
}
