// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/local_commands.h"
#include "dispatch/request_context.h"
#include "dispatch/tool_calls.h"
#include "settings/settings.h"

// "DDC/CI" or "RS232", as the window names the command type.
std::string_view command_type_text(CommandType type);
// The command type named so, or nothing.
std::optional<CommandType> command_type_named(std::string_view name);

// A sentence as a request takes it: trimmed, and what it already is when typed as a command. Read once,
// when the request is submitted; the checks and the request then use the same reading.
struct Sentence {
    std::string text;
    // "monitor list": answered without the service whatever the settings say.
    bool builtin = false;
    // The command the sentence is, when it is one and the settings allow matching it locally.
    std::optional<LocalMatch> local;
    // What is carried out as it stands, over DDC/CI, without the service: a scene's name typed, or what a
    // caller of the core asked for directly (a scene to run or to save).
    std::optional<ToolCall> call;
    // A call a caller of the core named, checked against the monitors when it runs, then carried out as
    // `call` is.
    std::optional<OfferedCall> offered;
};

// `scenes`: the names of the scenes saved; a sentence that is one of them, letter case and surrounding
// blanks aside, runs that scene.
Sentence read_sentence(const Settings& config, std::string_view typed,
                       const std::vector<std::string>& scenes = {});

// The setting a request cannot go on without.
enum class MissingSetting { serial_port, api_key };

// The settings checks made before a request for `sentence` starts: the first setting that is missing, or
// nothing when the request may go on.
std::optional<MissingSetting> missing_setting(const Settings& config, CommandType command_type,
                                              const Sentence& sentence);

// An intent turned into what is carried out: for DDC/CI, the monitors it acts on, resolved once from the
// sentence's references against the monitors attached now.
struct Command {
    Intent intent;
    // The monitors in the order their lines are written (desktop order, or those named); unset where the
    // command reaches no monitor (the controller, a list, a chat).
    std::optional<std::vector<MonitorRecord>> monitors;
};

// A request, from the intent request to the end of its route; it blocks, so it runs on a worker thread. A
// request that fails is written to standard error.
RequestOutcome run_request(RequestContext& context, const Sentence& sentence);
