// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "display/features.h"
#include "display/monitor_record.h"
#include "schedule/schedule_rule.h"

// The display actions offered to the service as tool calls, and the reading of the calls it answers
// with. Pure: nothing here reaches a monitor or the service.

// A monitor as the system message lists it. Its id is its place in the list, from "1".
struct ToolMonitor {
    std::string description;
    std::string connector;  // "DP-1"; empty where unknown
    std::string position;   // "left", "top right"; empty where unknown
};

// The monitors of `monitors` (in list order) as the system message lists them.
std::vector<ToolMonitor> tool_monitors_of(const std::vector<MonitorRecord>& monitors);

// The request's "tools": set_feature, set_power, set_input, set_color_preset, set_mute, undo,
// list_monitors and show_command_list, in the OpenAI form, their enums and ranges from the feature table.
nlohmann::ordered_json intent_tools();

// The functions for scenes, offered beside intent_tools() where the scenes file is at hand: save_scene,
// run_scene, list_scenes, delete_scene and schedule.
nlohmann::ordered_json scene_tools();

// The system message of a request with tools: what the program controls, when to call and when to answer
// in text, and the monitors with their ids; then the scenes saved, when there are any.
std::string tools_system_message(const std::vector<ToolMonitor>& monitors,
                                 const std::vector<std::string>& scenes = {});

// Positions in the monitor list (from 0), ascending, without repeats; nullopt: every monitor.
using ToolTargets = std::optional<std::vector<std::size_t>>;

struct LevelValue {
    int value;  // within the feature's range
};
struct LevelChange {
    int change;  // added to the value the monitor reports; -100..100
};

struct SetFeatureCall {
    MccsFeature feature;  // brightness, contrast or volume
    std::variant<LevelValue, LevelChange> level;
    ToolTargets monitors;
};
struct SetPowerCall {
    bool on;  // false: the soft off
    ToolTargets monitors;
};
struct SetInputCall {
    const FeatureValue* input;  // an entry of INPUT_VALUES
    ToolTargets monitors;
};
struct SetColorPresetCall {
    const FeatureValue* preset;  // an entry of COLOR_PRESET_VALUES
    ToolTargets monitors;
};
struct SetMuteCall {
    bool muted;
    ToolTargets monitors;
};
struct UndoCall {};
struct ListMonitorsCall {};
struct ShowCommandListCall {};

// One value a scene sets: a level within the feature's range, or the code of a value the table offers to
// tool calls.
struct SceneSetting {
    MccsFeature feature;
    std::uint16_t value;
    ToolTargets monitors;

    bool operator==(const SceneSetting&) const = default;
};
struct RunSceneCall {
    std::string name;
};
struct SaveSceneCall {
    std::string name;
    // Nothing: the monitors' settings as they are now.
    std::optional<std::vector<SceneSetting>> settings;
};
struct ListScenesCall {};
struct DeleteSceneCall {
    std::string name;
};
struct ScheduleCall {
    std::string scene;
    ScheduleRule rule;
};

using ToolCall = std::variant<SetFeatureCall, SetPowerCall, SetInputCall, SetColorPresetCall, SetMuteCall,
                              UndoCall, ListMonitorsCall, ShowCommandListCall, RunSceneCall, SaveSceneCall,
                              ListScenesCall, DeleteSceneCall, ScheduleCall>;

// The longest scene name a call may give, in characters: a name is a few words.
inline constexpr std::size_t MAX_SCENE_NAME_LENGTH = 100;
// The most values one save_scene may give: every feature of a few monitors.
inline constexpr std::size_t MAX_SCENE_SETTINGS = 64;

// The most calls one reply may make: a sentence asks for a few actions, and each call's lines are shown and
// summed up in the conversation, so a reply with thousands would flood both.
inline constexpr std::size_t MAX_TOOL_CALLS = 16;

// What the reply message asks for.
struct ChatReply {
    std::string text;  // trimmed of Unicode white space
};
struct ToolCallsReply {
    std::vector<ToolCall> calls;  // at least one, in the order given
    std::string text;             // text the message carried beside the calls, trimmed; mostly empty
};
// Nothing is to run: `reason` says which call (from 1, with its function's name) and why, for the
// response box after "Error: ", as in `Call 2 (set_input): unknown input "hdmi-3".`
struct RefusedReply {
    std::string reason;
};
using ToolReply = std::variant<ChatReply, ToolCallsReply, RefusedReply>;

// Reads a reply message (choices[0].message) of a request with tools, for `monitor_count` monitors with
// ids "1" to "N"; the scene functions are known only `with_scenes`. Without "tool_calls", or with an empty
// list, it is a chat reply: "content" must then be text. Otherwise every call is checked before any is
// returned, and one that does not fit refuses them all:
// - "type", where given, is "function"; "function" holds the "name" of one of the eight functions and
//   "arguments", the JSON text of an object (an object itself is taken too; absent, null or blank text
//   counts as no arguments, as some services stream a call without any);
// - a scene's name is text that is not blank, holds no control character and has at most
//   MAX_SCENE_NAME_LENGTH characters; save_scene's "actions", where given, a non-empty list of at most
//   MAX_SCENE_SETTINGS objects, each with a "feature" (a feature's argument name in the set_ functions),
//   its "value" as that function takes it, and "monitors"; schedule's "at" is "HH:MM", "sunrise" or
//   "sunset", "offset_minutes" only with the sun, "days" a non-empty list of "mon" to "sun";
// - every required argument is there and no other; text is text, true/false a boolean, and a whole
//   number an integer or a number with nothing after the point (50.0, as JSON Schema counts integers);
// - values are in range and names (feature, input, preset, state) are those offered, exactly;
// - set_feature has exactly one of "value" and "change";
// - "monitors" is a non-empty array of ids given as text, "1" to "N" written as the list numbers them
//   (2 or "02" is no id); an id given twice counts once;
// - there are at most MAX_TOOL_CALLS calls.
// Never throws for any message.
ToolReply read_tool_reply(const nlohmann::ordered_json& message, std::size_t monitor_count,
                          bool with_scenes = false);

// A call as a caller of the core names it, by function and arguments, unchecked until it runs: its monitor
// ids can only be checked against the monitors attached then.
struct OfferedCall {
    std::string function;
    nlohmann::ordered_json arguments;  // the arguments object; null for none

    bool operator==(const OfferedCall&) const = default;
};

// Checks `offered` as read_tool_reply() checks one call of a reply: the call, or why it does not fit (the
// function's name in front: `set_feature: "value" 150 is out of range (0 to 100).`).
std::variant<ToolCall, RefusedReply> read_offered_call(const OfferedCall& offered, std::size_t monitor_count,
                                                       bool with_scenes);
