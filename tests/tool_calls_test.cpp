// SPDX-License-Identifier: GPL-3.0-or-later
#include "dispatch/tool_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QRect>
#include <string>
#include <vector>

#include "display/mccs.h"
#include "llm/event_stream.h"
#include "support/stream_pieces.h"

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- The tools ----

const OrderedJson& function_named(const OrderedJson& tools, const std::string& name) {
    for (const OrderedJson& tool : tools) {
        if (tool["function"]["name"] == name) return tool["function"];
    }
    throw std::runtime_error("no tool " + name);
}

std::vector<std::string> strings(const OrderedJson& array) { return array.get<std::vector<std::string>>(); }

TEST(ToolDefinitions, EveryToolHasTheShapeTheProtocolExpects) {
    const OrderedJson tools = intent_tools();
    ASSERT_TRUE(tools.is_array());
    std::vector<std::string> names;
    for (const OrderedJson& tool : tools) {
        SCOPED_TRACE(tool.dump());
        ASSERT_TRUE(tool.is_object());
        EXPECT_EQ(tool.size(), 2u);
        EXPECT_EQ(tool["type"], "function");
        const OrderedJson& function = tool["function"];
        names.push_back(function["name"].get<std::string>());
        EXPECT_TRUE(function["description"].is_string());
        EXPECT_FALSE(function["description"].get<std::string>().empty());
        const OrderedJson& parameters = function["parameters"];
        EXPECT_EQ(parameters["type"], "object");
        EXPECT_TRUE(parameters["properties"].is_object());
        EXPECT_EQ(parameters["additionalProperties"], false);
        // Every required field is a property; "monitors", where there is one, is never required.
        if (parameters.contains("required")) {
            ASSERT_TRUE(parameters["required"].is_array());
            EXPECT_FALSE(parameters["required"].empty());
            for (const std::string& field : strings(parameters["required"])) {
                EXPECT_TRUE(parameters["properties"].contains(field)) << field;
                EXPECT_NE(field, "monitors");
            }
        }
        if (parameters["properties"].contains("monitors")) {
            const OrderedJson& monitors = parameters["properties"]["monitors"];
            EXPECT_EQ(monitors["type"], "array");
            EXPECT_EQ(monitors["items"]["type"], "string");
            EXPECT_EQ(monitors["minItems"], 1);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"set_feature", "set_power", "set_input", "set_color_preset",
                                               "set_mute", "undo", "list_monitors", "show_command_list"}));
}

TEST(ToolDefinitions, ArgumentsAndTheirValuesComeFromTheFeatureTable) {
    const OrderedJson tools = intent_tools();
    const auto properties = [&](const std::string& name) {
        return function_named(tools, name)["parameters"];
    };

    const OrderedJson set_feature = properties("set_feature");
    EXPECT_EQ(strings(set_feature["required"]), std::vector<std::string>{"feature"});
    EXPECT_EQ(strings(set_feature["properties"]["feature"]["enum"]),
              (std::vector<std::string>{"brightness", "contrast", "volume"}));
    const OrderedJson& value = set_feature["properties"]["value"];
    EXPECT_EQ(value["type"], "integer");
    EXPECT_EQ(value["minimum"], 0);
    EXPECT_EQ(value["maximum"], 100);
    const OrderedJson& change = set_feature["properties"]["change"];
    EXPECT_EQ(change["type"], "integer");
    EXPECT_EQ(change["minimum"], -100);
    EXPECT_EQ(change["maximum"], 100);
    EXPECT_EQ(set_feature["properties"].size(), 4u);

    struct Named {
        const char* function;
        const char* argument;
        std::vector<std::string> values;
    };
    const Named named[] = {
        {"set_power", "state", {"on", "off"}},
        {"set_input",
         "input",
         {"displayport-1", "displayport-2", "hdmi-1", "hdmi-2", "dvi-1", "dvi-2", "vga-1", "usb-c"}},
        {"set_color_preset", "preset", {"srgb", "4000k", "5000k", "6500k", "7500k", "9300k"}},
    };
    for (const Named& row : named) {
        const OrderedJson parameters = properties(row.function);
        EXPECT_EQ(strings(parameters["required"]), std::vector<std::string>{row.argument}) << row.function;
        EXPECT_EQ(parameters["properties"][row.argument]["type"], "string") << row.function;
        EXPECT_EQ(strings(parameters["properties"][row.argument]["enum"]), row.values) << row.function;
        EXPECT_EQ(parameters["properties"].size(), 2u) << row.function;
    }

    const OrderedJson set_mute = properties("set_mute");
    EXPECT_EQ(strings(set_mute["required"]), std::vector<std::string>{"muted"});
    EXPECT_EQ(set_mute["properties"]["muted"]["type"], "boolean");

    for (const char* name : {"undo", "list_monitors", "show_command_list"}) {
        const OrderedJson parameters = properties(name);
        EXPECT_TRUE(parameters["properties"].empty()) << name;
        EXPECT_FALSE(parameters.contains("required")) << name;
    }
}

// ---- The system message ----

MonitorRecord record(std::string description, std::string connector, std::optional<QRect> geometry) {
    MonitorRecord monitor;
    monitor.description = std::move(description);
    monitor.id = monitor.description;
    monitor.connector = std::move(connector);
    monitor.geometry = geometry;
    return monitor;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    lines.push_back(text.substr(from));
    return lines;
}

TEST(ToolSystemMessage, ListsTheMonitorsWithTheirIdsInListOrder) {
    const std::vector<MonitorRecord> monitors{
        record("DELL U2720Q (serial S1)", "DP-1", QRect(0, 0, 2560, 1440)),
        record("LG 27GL850 (serial S2)", "", QRect(2560, 0, 1920, 1080)),
    };
    const std::vector<ToolMonitor> listed = tool_monitors_of(monitors);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].position, "left");
    EXPECT_EQ(listed[1].position, "right");

    const std::vector<std::string> lines = lines_of(tools_system_message(listed));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], testing::HasSubstr("tool calls"));
    EXPECT_THAT(lines[0], testing::HasSubstr("plain text"));
    // What the program controls, as the feature table names it.
    for (const FeatureInfo& feature : FEATURES) EXPECT_THAT(lines[0], testing::HasSubstr(feature.name));
    EXPECT_EQ(lines[1], "The monitors (id: description, connector, position):");
    EXPECT_EQ(lines[2], "1: DELL U2720Q (serial S1), DP-1, left");
    EXPECT_EQ(lines[3], "2: LG 27GL850 (serial S2), right");
}

TEST(ToolSystemMessage, KeepsEachMonitorOnOneLineAndSaysWhenThereIsNone) {
    const std::vector<std::string> lines =
        lines_of(tools_system_message({{"Odd\nname\x7F", "HDMI-A-1", ""}, {"Plain", "", ""}}));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "1: Odd name , HDMI-A-1");
    EXPECT_EQ(lines[3], "2: Plain");

    const std::vector<std::string> none = lines_of(tools_system_message({}));
    ASSERT_EQ(none.size(), 2u);
    EXPECT_EQ(none[1], "No monitor is attached.");
}

// ---- Reading the reply ----

std::string targets(const ToolTargets& monitors) {
    if (!monitors) return "all";
    std::string text = "monitors";
    for (const std::size_t position : *monitors) text += " " + std::to_string(position);
    return text;
}

// A call as one line, so that a table can say what each reply must give.
std::string describe(const ToolCall& call) {
    return std::visit(
        [](const auto& c) -> std::string {
            using Call = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Call, SetFeatureCall>) {
                const std::string name(feature_info(c.feature).name);
                if (const auto* value = std::get_if<LevelValue>(&c.level))
                    return name + " = " + std::to_string(value->value) + ", " + targets(c.monitors);
                return name + " += " + std::to_string(std::get<LevelChange>(c.level).change) + ", " +
                       targets(c.monitors);
            } else if constexpr (std::is_same_v<Call, SetPowerCall>) {
                return std::string("power ") + (c.on ? "on" : "off") + ", " + targets(c.monitors);
            } else if constexpr (std::is_same_v<Call, SetInputCall>) {
                return "input " + feature_value_name(MccsFeature::input, c.input->code) + ", " +
                       targets(c.monitors);
            } else if constexpr (std::is_same_v<Call, SetColorPresetCall>) {
                return "preset " + feature_value_name(MccsFeature::color_preset, c.preset->code) + ", " +
                       targets(c.monitors);
            } else if constexpr (std::is_same_v<Call, SetMuteCall>) {
                return std::string(c.muted ? "muted" : "not muted") + ", " + targets(c.monitors);
            } else if constexpr (std::is_same_v<Call, UndoCall>) {
                return "undo";
            } else if constexpr (std::is_same_v<Call, ListMonitorsCall>) {
                return "list monitors";
            } else {
                return "command list";
            }
        },
        call);
}

Json call(const std::string& name, Json arguments, std::string id = "call_1") {
    return {{"id", id},
            {"type", "function"},
            {"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

Json message_with(Json calls) { return {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}; }

std::vector<std::string> described(const ToolReply& reply) {
    if (const auto* refused = std::get_if<RefusedReply>(&reply)) return {"refused: " + refused->reason};
    if (const auto* chat = std::get_if<ChatReply>(&reply)) return {"chat: " + chat->text};
    std::vector<std::string> lines;
    for (const ToolCall& each : std::get<ToolCallsReply>(reply).calls) lines.push_back(describe(each));
    return lines;
}

struct CallCase {
    const char* function;
    Json arguments;  // as the message carries them: JSON text, or an object
    std::string reading;
};

TEST(ToolReply, ReadsEachFunction) {
    const CallCase cases[] = {
        {"set_feature", R"({"feature":"brightness","value":70})", "brightness = 70, all"},
        {"set_feature", R"({"feature":"contrast","value":0,"monitors":["2"]})", "contrast = 0, monitors 1"},
        {"set_feature", R"({"feature":"volume","value":100})", "volume = 100, all"},
        {"set_feature", R"({"feature":"brightness","change":-100})", "brightness += -100, all"},
        {"set_feature", R"({"feature":"volume","change":15,"monitors":["3","1","3"]})",
         "volume += 15, monitors 0 2"},
        // JSON Schema counts a number without a fraction as an integer.
        {"set_feature", R"({"feature":"contrast","value":50.0})", "contrast = 50, all"},
        {"set_feature", R"({"feature":"contrast","change":-2e1})", "contrast += -20, all"},
        {"set_feature", Json{{"feature", "brightness"}, {"value", 30}}, "brightness = 30, all"},
        {"set_power", R"({"state":"on"})", "power on, all"},
        {"set_power", R"({"state":"off","monitors":["1","2","3"]})", "power off, monitors 0 1 2"},
        {"set_input", R"({"input":"hdmi-2"})", "input HDMI 2, all"},
        {"set_input", R"({"input":"usb-c","monitors":["2"]})", "input USB-C, monitors 1"},
        {"set_input", R"({"input":"displayport-1"})", "input DisplayPort 1, all"},
        {"set_color_preset", R"({"preset":"srgb"})", "preset sRGB, all"},
        {"set_color_preset", R"({"preset":"5000k"})", "preset 5000 K, all"},
        {"set_mute", R"({"muted":true})", "muted, all"},
        {"set_mute", R"( { "muted" : false , "monitors" : [ "1" ] } )", "not muted, monitors 0"},
        {"undo", "{}", "undo"},
        // Services that stream a call without arguments send no text for them.
        {"undo", "", "undo"},
        {"undo", nullptr, "undo"},
        {"list_monitors", "{}", "list monitors"},
        {"show_command_list", Json::object(), "command list"},
    };
    for (const CallCase& row : cases) {
        SCOPED_TRACE(std::string(row.function) + " " + row.arguments.dump());
        EXPECT_EQ(described(read_tool_reply(message_with({call(row.function, row.arguments)}), 3)),
                  std::vector<std::string>{row.reading});
    }
}

TEST(ToolReply, KeepsTheCodesOfTheTable) {
    const ToolReply reply = read_tool_reply(message_with({call("set_input", R"({"input":"hdmi-1"})"),
                                                          call("set_color_preset", R"({"preset":"6500k"})"),
                                                          call("set_input", R"({"input":"vga-1"})")}),
                                            1);
    const auto& calls = std::get<ToolCallsReply>(reply).calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(std::get<SetInputCall>(calls[0]).input->code, 0x11);
    EXPECT_EQ(std::get<SetColorPresetCall>(calls[1]).preset->code, vcp::PRESET_6500K);
    EXPECT_EQ(std::get<SetInputCall>(calls[2]).input->code, 0x01);
}

TEST(ToolReply, ReadsSeveralCallsInTheirOrderWithTheTextBesideThem) {
    Json message = message_with({call("set_power", R"({"state":"on","monitors":["2"]})", "a"),
                                 call("set_input", R"({"input":"hdmi-1","monitors":["2"]})", "b"),
                                 call("set_feature", R"({"feature":"brightness","change":20})", "c")});
    message["content"] = "  Switching on.\n";
    const ToolReply reply = read_tool_reply(message, 2);
    EXPECT_EQ(described(reply), (std::vector<std::string>{"power on, monitors 1", "input HDMI 1, monitors 1",
                                                          "brightness += 20, all"}));
    EXPECT_EQ(std::get<ToolCallsReply>(reply).text, "Switching on.");
}

TEST(ToolReply, AReplyWithoutCallsIsAChat) {
    const Json no_calls = {{"role", "assistant"}, {"content", "\u00A0 Hello there! \n"}};
    EXPECT_EQ(described(read_tool_reply(no_calls, 2)), std::vector<std::string>{"chat: Hello there!"});
    Json empty_list = no_calls;
    empty_list["tool_calls"] = Json::array();
    EXPECT_EQ(described(read_tool_reply(empty_list, 2)), std::vector<std::string>{"chat: Hello there!"});
    Json null_calls = no_calls;
    null_calls["tool_calls"] = nullptr;
    EXPECT_EQ(described(read_tool_reply(null_calls, 2)), std::vector<std::string>{"chat: Hello there!"});
}

struct RefusalCase {
    const char* name;
    Json message;
    std::string reason;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ToolReplyRefusal : public testing::TestWithParam<RefusalCase> {};

// Nothing runs when any call does not fit, and the reason names the call and what is wrong with it.
TEST_P(ToolReplyRefusal, RefusesEveryCallAndSaysWhy) {
    const RefusalCase& c = GetParam();
    const ToolReply reply = read_tool_reply(c.message, 2);
    ASSERT_TRUE(std::holds_alternative<RefusedReply>(reply)) << described(reply)[0];
    EXPECT_EQ(std::get<RefusedReply>(reply).reason, c.reason);
}

Json one(const std::string& function, Json arguments) { return message_with({call(function, arguments)}); }

Json after_a_good_call(const std::string& function, Json arguments) {
    return message_with({call("set_power", R"({"state":"on"})"), call(function, arguments)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolReplyRefusal,
    testing::Values(
        RefusalCase{"UnknownFunction", one("dim_lights", "{}"), "Call 1 (dim_lights): unknown function."},
        RefusalCase{"UnknownFunctionAfterAGoodOne", after_a_good_call("set_brightness", R"({"value":5})"),
                    "Call 2 (set_brightness): unknown function."},
        RefusalCase{"OddFunctionNameIsQuoted", one("set power\n", "{}"),
                    "Call 1 (\"set power\\n\"): unknown function."},
        RefusalCase{"NoFunctionName",
                    message_with({{{"type", "function"}, {"function", {{"arguments", "{}"}}}}}),
                    "Call 1: the call names no function."},
        RefusalCase{"CallIsNotAnObject", message_with({call("undo", "{}"), "undo"}),
                    "Call 2: the call names no function."},
        RefusalCase{"NotAFunctionCall",
                    message_with({{{"type", "code"}, {"function", {{"name", "undo"}, {"arguments", "{}"}}}}}),
                    "Call 1 (undo): the call is of type \"code\", not \"function\"."},
        RefusalCase{"ArgumentsNotJson", one("set_power", R"({"state":"on")"),
                    "Call 1 (set_power): the arguments are not JSON."},
        RefusalCase{"ArgumentsNotAnObject", one("set_power", R"(["on"])"),
                    "Call 1 (set_power): the arguments are not a JSON object."},
        RefusalCase{"ArgumentsNeitherTextNorObject", one("undo", 5),
                    "Call 1 (undo): the arguments are not JSON text."},
        RefusalCase{"MissingField", one("set_input", R"({"monitors":["1"]})"),
                    "Call 1 (set_input): \"input\" is missing."},
        RefusalCase{"MissingFeature", one("set_feature", R"({"value":5})"),
                    "Call 1 (set_feature): \"feature\" is missing."},
        RefusalCase{"ExtraField", one("set_power", R"({"state":"on","brightness":5})"),
                    "Call 1 (set_power): unknown argument \"brightness\"."},
        RefusalCase{"ArgumentToAFunctionWithout", one("undo", R"({"steps":2})"),
                    "Call 1 (undo): unknown argument \"steps\"."},
        RefusalCase{"BooleanIsNoNumber", one("set_feature", R"({"feature":"volume","value":true})"),
                    "Call 1 (set_feature): \"value\" is not a whole number."},
        RefusalCase{"TextIsNoNumber", one("set_feature", R"({"feature":"volume","value":"50"})"),
                    "Call 1 (set_feature): \"value\" is not a whole number."},
        RefusalCase{"FractionIsNoWholeNumber", one("set_feature", R"({"feature":"volume","change":2.5})"),
                    "Call 1 (set_feature): \"change\" is not a whole number."},
        RefusalCase{"NumberIsNoText", one("set_input", R"({"input":17})"),
                    "Call 1 (set_input): \"input\" is not text."},
        RefusalCase{"TextIsNoBoolean", one("set_mute", R"({"muted":"true"})"),
                    "Call 1 (set_mute): \"muted\" is not true or false."},
        RefusalCase{"ValueAboveRange",
                    after_a_good_call("set_feature", R"({"feature":"brightness","value":101})"),
                    "Call 2 (set_feature): \"value\" 101 is out of range (0 to 100)."},
        RefusalCase{"ValueBelowRange", one("set_feature", R"({"feature":"brightness","value":-1})"),
                    "Call 1 (set_feature): \"value\" -1 is out of range (0 to 100)."},
        RefusalCase{"ChangeBeyondRange", one("set_feature", R"({"feature":"contrast","change":-101.0})"),
                    "Call 1 (set_feature): \"change\" -101.0 is out of range (-100 to 100)."},
        RefusalCase{"HugeNumber", one("set_feature", R"({"feature":"contrast","value":1e300})"),
                    "Call 1 (set_feature): \"value\" 1e+300 is out of range (0 to 100)."},
        RefusalCase{"BothValueAndChange", one("set_feature", R"({"feature":"volume","value":5,"change":5})"),
                    "Call 1 (set_feature): both \"value\" and \"change\" are given; one of them is needed."},
        RefusalCase{"NeitherValueNorChange", one("set_feature", R"({"feature":"volume"})"),
                    "Call 1 (set_feature): neither \"value\" nor \"change\" is given."},
        RefusalCase{"UnknownFeature", one("set_feature", R"({"feature":"gamma","value":5})"),
                    "Call 1 (set_feature): unknown feature \"gamma\"."},
        RefusalCase{"FeatureInOtherCase", one("set_feature", R"({"feature":"Brightness","value":5})"),
                    "Call 1 (set_feature): unknown feature \"Brightness\"."},
        RefusalCase{"UnknownInput", after_a_good_call("set_input", R"({"input":"hdmi-3"})"),
                    "Call 2 (set_input): unknown input \"hdmi-3\"."},
        RefusalCase{"UnknownPreset", one("set_color_preset", R"({"preset":"8200k"})"),
                    "Call 1 (set_color_preset): unknown preset \"8200k\"."},
        // A power mode of the table that tool calls do not offer.
        RefusalCase{"StateNotOffered", one("set_power", R"j({"state":"off (hard)"})j"),
                    "Call 1 (set_power): unknown state \"off (hard)\"."},
        RefusalCase{"EmptyStateName", one("set_power", R"({"state":""})"),
                    "Call 1 (set_power): unknown state \"\"."},
        RefusalCase{"LongValueIsCut",
                    one("set_input", R"({"input":"hdmi-1234567890123456789012345678901234567890"})"),
                    "Call 1 (set_input): unknown input \"hdmi-12345678901234567890123456789012345...\"."},
        RefusalCase{"UnknownMonitor", one("set_power", R"({"state":"on","monitors":["1","3"]})"),
                    "Call 1 (set_power): unknown monitor \"3\"; the monitors are \"1\" to \"2\"."},
        RefusalCase{"MonitorZero", one("set_power", R"({"state":"on","monitors":["0"]})"),
                    "Call 1 (set_power): unknown monitor \"0\"; the monitors are \"1\" to \"2\"."},
        RefusalCase{"MonitorWithLeadingZero", one("set_power", R"({"state":"on","monitors":["02"]})"),
                    "Call 1 (set_power): unknown monitor \"02\"; the monitors are \"1\" to \"2\"."},
        RefusalCase{"MonitorAsNumber", one("set_mute", R"({"muted":true,"monitors":[2]})"),
                    "Call 1 (set_mute): \"monitors\": 2 is not text."},
        RefusalCase{"MonitorsNotAList", one("set_mute", R"({"muted":true,"monitors":"1"})"),
                    "Call 1 (set_mute): \"monitors\" is not a list of monitor ids."},
        RefusalCase{"NoMonitorNamed", one("set_mute", R"({"muted":true,"monitors":[]})"),
                    "Call 1 (set_mute): \"monitors\" is empty."},
        RefusalCase{"CallsNotAList", Json{{"content", nullptr}, {"tool_calls", {{"id", "x"}}}},
                    "The reply's tool calls are not a list."},
        RefusalCase{"NeitherTextNorCalls", Json{{"role", "assistant"}, {"content", nullptr}},
                    "The reply holds neither text nor tool calls."},
        RefusalCase{"MessageNotAnObject", Json("hello"), "The reply message is not a JSON object."}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(ToolReply, MonitorIdsAreCheckedAgainstTheMonitorsThereAre) {
    const Json message = one("undo", "{}");
    const Json second = one("set_power", R"({"state":"off","monitors":["2"]})");
    EXPECT_EQ(described(read_tool_reply(second, 1)),
              std::vector<std::string>{
                  "refused: Call 1 (set_power): unknown monitor \"2\"; the only monitor is \"1\"."});
    EXPECT_EQ(
        described(read_tool_reply(second, 0)),
        std::vector<std::string>{"refused: Call 1 (set_power): unknown monitor \"2\"; there is no monitor."});
    // Without "monitors" a call means every monitor, however many there are.
    EXPECT_EQ(described(read_tool_reply(one("set_power", R"({"state":"off"})"), 0)),
              std::vector<std::string>{"power off, all"});
    EXPECT_EQ(described(read_tool_reply(message, 0)), std::vector<std::string>{"undo"});
}

// ---- Streamed tool calls ----

std::string event(const Json& delta, const Json& finish_reason = nullptr) {
    const Json chunk = {{"id", "chatcmpl-1"},
                        {"object", "chat.completion.chunk"},
                        {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}}}}};
    return "data: " + chunk.dump() + "\n\n";
}

// Two calls as an OpenAI service streams them: the first piece of each with its id and name, then the
// arguments in fragments cut anywhere, even inside an escape.
const std::string STREAMED_CALLS =
    event({{"role", "assistant"}, {"content", nullptr}}) +
    event({{"tool_calls",
            {{{"index", 0},
              {"id", "call_a"},
              {"type", "function"},
              {"function", {{"name", "set_feature"}, {"arguments", ""}}}}}}}) +
    event({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"feat"}}}}}}}) +
    event({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "ure\": \"brightness\", \"ch"}}}}}}}) +
    event({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "ange\": -10}"}}}}}}}) +
    event({{"tool_calls",
            {{{"index", 1},
              {"id", "call_b"},
              {"type", "function"},
              {"function", {{"name", "set_input"}, {"arguments", "{\"input\": \"hd"}}}}}}}) +
    event(
        {{"tool_calls", {{{"index", 1}, {"function", {{"arguments", "mi-2\", \"monitors\": [\"2\"]}"}}}}}}}) +
    event(Json::object(), "tool_calls") + "data: [DONE]\n\n";

const Json EXPECTED_CALLS = Json::parse(R"([
    {"id": "call_a", "type": "function",
     "function": {"name": "set_feature", "arguments": "{\"feature\": \"brightness\", \"change\": -10}"}},
    {"id": "call_b", "type": "function",
     "function": {"name": "set_input", "arguments": "{\"input\": \"hdmi-2\", \"monitors\": [\"2\"]}"}}
])");

struct StreamRead {
    ReplyEventStream::State state;
    std::string text;
    Json calls;
};

StreamRead read_stream(std::string_view bytes, const std::vector<std::size_t>& cuts) {
    ReplyEventStream events;
    StreamRead read;
    read.state =
        feed_in_pieces(events, bytes, cuts, [&read](std::string_view fragment) { read.text += fragment; });
    read.calls = events.tool_calls();
    return read;
}

TEST(StreamedToolCalls, GatherTheSameCallsWhereverTheBytesAreCut) {
    std::vector<std::vector<std::size_t>> splits = {{}};
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < STREAMED_CALLS.size(); ++cut) {
        splits.push_back({cut});
        every_byte.push_back(cut);
    }
    splits.push_back(every_byte);
    for (const auto& cuts : splits) {
        SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                      : std::to_string(cuts.size()) + " cuts");
        const StreamRead read = read_stream(STREAMED_CALLS, cuts);
        ASSERT_EQ(read.state, ReplyEventStream::State::finished);
        EXPECT_EQ(read.text, "");
        ASSERT_EQ(read.calls, EXPECTED_CALLS);
    }
    // Gathered, they read as the same message unstreamed would.
    const Json message = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", EXPECTED_CALLS}};
    EXPECT_EQ(described(read_tool_reply(message, 2)),
              (std::vector<std::string>{"brightness += -10, all", "input HDMI 2, monitors 1"}));
}

TEST(StreamedToolCalls, TextAndCallsInOneStreamKeepTheirOwnPaths) {
    const std::string bytes = event({{"content", "Dim"}}) +
                              event({{"content", "ming."},
                                     {"tool_calls",
                                      {{{"index", 0},
                                        {"id", "c"},
                                        {"type", "function"},
                                        {"function", {{"name", "undo"}, {"arguments", "{}"}}}}}}}) +
                              "data: [DONE]\n\n";
    const StreamRead read = read_stream(bytes, {});
    EXPECT_EQ(read.state, ReplyEventStream::State::finished);
    EXPECT_EQ(read.text, "Dimming.");
    EXPECT_EQ(read.calls,
              Json::parse(R"([{"id":"c","type":"function","function":{"name":"undo","arguments":"{}"}}])"));

    const StreamRead plain = read_stream(event({{"content", "Hello"}}) + "data: [DONE]\n\n", {});
    EXPECT_EQ(plain.text, "Hello");
    EXPECT_EQ(plain.calls, Json::array());
}

TEST(StreamedToolCalls, GatherPiecesByIndexIdOrOrder) {
    // Indices out of order and a repeated name; pieces without an index follow their id, or the last call.
    const std::string bytes =
        event({{"tool_calls", {{{"index", 1}, {"id", "b"}, {"function", {{"name", "set_mute"}}}}}}}) +
        event({{"tool_calls", {{{"index", 0}, {"id", "a"}, {"function", {{"name", "undo"}}}}}}}) +
        event({{"tool_calls",
                {{{"index", 1}, {"function", {{"name", "set_mute"}, {"arguments", "{\"muted\""}}}}}}}) +
        event({{"tool_calls", {{{"id", "b"}, {"function", {{"arguments", ":true}"}}}}}}}) +
        event({{"tool_calls", {{{"id", "c"}, {"function", {{"name", "list_monitors"}}}}}}}) +
        event({{"tool_calls", {{{"function", {{"arguments", Json::object()}}}}}}}) + "data: [DONE]\n\n";
    const StreamRead read = read_stream(bytes, {});
    EXPECT_EQ(read.state, ReplyEventStream::State::finished);
    EXPECT_EQ(read.calls, Json::parse(R"([
        {"id": "a", "function": {"name": "undo"}},
        {"id": "b", "function": {"name": "set_mute", "arguments": "{\"muted\":true}"}},
        {"id": "c", "function": {"name": "list_monitors", "arguments": "{}"}}
    ])"));
    EXPECT_EQ(described(read_tool_reply({{"content", nullptr}, {"tool_calls", read.calls}}, 1)),
              (std::vector<std::string>{"undo", "muted, all", "list monitors"}));
}

TEST(StreamedToolCalls, APieceThatCannotBeReadEndsTheStream) {
    const struct {
        Json tool_calls;
        std::string problem;
    } cases[] = {
        {Json::object(), "choices[0].delta.tool_calls of an event is not an array"},
        {Json::array({5}), "a tool call piece of an event is not an object"},
        {Json::array({{{"index", "0"}}}), "the index of a tool call piece is not a whole number"},
        {Json::array({{{"index", 0}, {"function", "undo"}}}),
         "the function of a tool call piece is not an object"},
        {Json::array({{{"index", 0}, {"function", {{"arguments", 5}}}}}),
         "the arguments of a tool call piece are not text"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.tool_calls.dump());
        const StreamRead read =
            read_stream(event({{"tool_calls", row.tool_calls}}) + event({{"content", "after"}}), {});
        EXPECT_EQ(read.state, ReplyEventStream::State::malformed);
        EXPECT_EQ(read.text, "");
        ReplyEventStream events;
        events.feed(event({{"tool_calls", row.tool_calls}}), [](std::string_view) {});
        EXPECT_EQ(events.problem(), row.problem);
    }
}

}  // namespace
