// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/local_commands.h"
#include "dispatch/request_events.h"
#include "dispatch/tool_route.h"
#include "display/monitor_control.h"
#include "display/monitor_selection.h"
#include "llm/chat_client.h"
#include "settings/settings.h"

// How display commands are carried out: DDC/CI on every monitor, or bytes to the controller.
enum class CommandType { ddc_ci, rs232 };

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
};

Sentence read_sentence(const Settings& config, std::string_view typed);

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

// What a request works with: values taken when it started, and the worker's own state.
struct RequestContext {
    Settings config;
    CommandType command_type;
    ChatSession& session;
    MonitorFacility& monitors;
    Messages& chat_history;
    const EventSink& report;
    // Reaches every wait and every thread of the request.
    std::stop_token stop;
    // The window system's screens, as the window's thread saw them: where each monitor sits.
    std::vector<ScreenPlace> screens;
    // The changes tool calls made in this run, for undo; none when the caller keeps none.
    UndoStack* undo = nullptr;
};

// A request, from the intent request to the end of its route; it blocks, so it runs on a worker thread.
// Returns whether the Return key that started it is used up. A request that fails is written to standard
// error and does not use it; a cancelled one reports a cancelled failure and does.
bool run_request(RequestContext& context, const Sentence& sentence);

// The routes' common ends, for the tool calls' route too.
// No monitor answered: the user is told why, as far as the system tells.
void fail_no_monitor(const RequestContext& context);
// The monitor list of `listed`, read from all of them at once, on the console and as the request's text;
// gives it, empty when there is no monitor.
std::string show_monitor_list(const RequestContext& context, const std::vector<MonitorRecord>& listed);
