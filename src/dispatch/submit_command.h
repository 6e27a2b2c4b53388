// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "display/monitor_control.h"
#include "display/monitor_selection.h"
#include "llm/chat_client.h"
#include "settings/settings.h"

// What a request hands back, in the order it happens; the window alone decides what each one looks like.
namespace outcome {
// The response box's whole text as it stands now.
struct Text {
    std::string text;
};
// More of a streamed reply: appended to the response box as it stands.
struct Fragment {
    std::string text;
};
// A fixed command was carried out: its LED lights until its reset.
struct CommandLit {
    std::string_view keyword;
};
// The fixed command whose LED is lit has failed.
struct CommandFailed {
    std::string_view keyword;
};
// The request has ended; `key_used` tells whether the Return key that started it was used up.
struct Finished {
    bool key_used;
};
}  // namespace outcome

using Outcome = std::variant<outcome::Text, outcome::Fragment, outcome::CommandLit, outcome::CommandFailed,
                             outcome::Finished>;
using OutcomeSink = std::function<void(Outcome)>;

// How display commands are carried out: DDC/CI on every monitor, or bytes to the controller.
enum class CommandType { ddc_ci, rs232 };

// "DDC/CI" or "RS232", as the window names the command type.
std::string_view command_type_text(CommandType type);

// The setting a request cannot go on without.
enum class MissingSetting { serial_port, api_key };

// The settings checks made before a request for `sentence` starts: the first setting that is missing, or
// nothing when the request may go on.
std::optional<MissingSetting> missing_setting(const Settings& config, CommandType command_type,
                                              std::string_view sentence);

// What a request works with: values taken when it started, and the worker's own state.
struct RequestContext {
    Settings config;
    CommandType command_type;
    ChatSession& session;
    MonitorFacility& monitors;
    Messages& chat_history;
    const OutcomeSink& report;
    // Reaches every wait and every thread of the request.
    std::stop_token stop;
    // The window system's screens, as the window's thread saw them: where each monitor sits.
    std::vector<ScreenPlace> screens;
};

// A request, from the intent request to the end of its route; it blocks, so the window runs it on its
// worker thread. Returns whether the Return key that started it is used up. A request that fails is
// written to standard error and does not use it; a cancelled one (see RequestContext::stop) reports "Error:
// Request cancelled." and does.
bool run_request(RequestContext& context, std::string_view sentence);
