// SPDX-License-Identifier: GPL-3.0-or-later
#include "dispatch/submit_command.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "base/console_text.h"
#include "base/request_cancel.h"
#include "dispatch/display_commands.h"
#include "dispatch/intent_router.h"
#include "dispatch/service_turn.h"
#include "dispatch/tool_route.h"
#include "display/command_set.h"
#include "display/serial_link.h"
#include "llm/cleartext_warning.h"

namespace {

bool is_port_unset(const Settings& config) {
    const std::string port = config.serial_port();
    return port.empty() || port == NONE_SELECTED;
}

bool is_key_unset(const Settings& config) { return config.llm_api_key().empty(); }

bool uses_ddc(const RequestContext& context) { return context.command_type == CommandType::ddc_ci; }

// In DDC/CI mode, with the user's leave, the service answers with tool calls.
bool uses_tool_calls(const RequestContext& context) {
    return uses_ddc(context) && context.config.is_on(Setting::intent_tools);
}

void send_serial(const RequestContext& context, std::string_view description, std::string_view command) {
    throw_if_stopped(context.stop);
    const std::string port = context.config.serial_port();
    std::string error;
    if (!send_rz7152_command(port, description, command, &error)) {
        // The serial facility's text rarely says which port it was about.
        report_failure(context, Failure::Kind::serial, port + ": " + error);
    }
}

// What a fixed or level command sets on the monitors, if anything.
MonitorAction monitor_action_of(const Intent& intent) {
    if (const auto* level = std::get_if<LevelIntent>(&intent))
        return MonitorAction{level->command->feature, level->level};
    if (const auto* fixed = std::get_if<FixedIntent>(&intent)) return fixed->command->monitor;
    return {};
}

bool acts_on_monitors(const Intent& intent) {
    if (const auto* color = std::get_if<ColorIntent>(&intent)) return color->known != nullptr;
    return monitor_action_of(intent).feature != nullptr;
}

// The monitors attached now, in desktop order where the window system tells where each one is.
std::vector<MonitorRecord> listed_monitors(RequestContext& context) {
    return place_on_desktop(context.monitors.enumerate(), context.screens);
}

// The intent with the monitors it acts on: those the sentence names, or all when it names none. A
// reference to a monitor that is not there sets nothing: nullopt, once the failure is reported.
std::optional<Command> resolve_command(RequestContext& context, Intent intent, const std::string& sentence) {
    // Built in the returned object, so that the intent is moved once.
    std::optional<Command> resolved(std::in_place);
    Command& command = *resolved;
    command.intent = std::move(intent);
    if (!uses_ddc(context) || !acts_on_monitors(command.intent)) return resolved;
    std::vector<MonitorRecord> listed = listed_monitors(context);
    const MonitorSelection selection = select_monitors(sentence, listed);
    switch (selection.kind) {
        case MonitorSelection::Kind::all:
            break;
        case MonitorSelection::Kind::some: {
            std::vector<MonitorRecord> named;
            for (const std::size_t index : selection.indices) named.push_back(listed[index]);
            command.monitors = std::move(named);
            return resolved;
        }
        case MonitorSelection::Kind::no_match:
            // With no monitor at all, the operation says so as it always has.
            if (listed.empty()) break;
            const std::string error = no_match_message(selection.reference, listed);
            std::cout << "Error: " << console_line(error) << std::endl;
            report_failure(context, Failure::Kind::no_such_monitor, error);
            return std::nullopt;
    }
    command.monitors = std::move(listed);
    return resolved;
}

// Carries out a DDC/CI command on its monitors, reporting each monitor as its lines are written. A failure
// that ends the operation is passed on, once the monitors that finished have been reported.
void run_ddc(RequestContext& context, const Command& command) {
    MonitorReport report;
    report.on_result = [&context](const MonitorResult& result) {
        context.report(event::MonitorDone{result});
    };
    const MonitorScope targets{command.monitors, context.stop};
    MonitorFacility& monitors = context.monitors;
    if (const auto* color = std::get_if<ColorIntent>(&command.intent)) {
        set_monitor_color_temperature(monitors, color->value, &report, targets);
    } else {
        const MonitorAction action = monitor_action_of(command.intent);
        if (!action.feature) return;
        if (action.feature->feature == MccsFeature::power) {
            set_monitor_power(monitors, action.value != 0, &report, targets);
        } else {
            // Saturated, never wrapped: every level above the range is refused alike.
            set_monitor_level(monitors, *action.feature, action.value, &report, targets);
        }
    }
    if (!report.any_monitor) fail_no_monitor(context);
}

// "set brightness 70" as "set brightness to 70" on the wire.
void route_level(RequestContext& context, const Command& command, const LevelIntent& intent) {
    if (uses_ddc(context)) {
        run_ddc(context, command);
        return;
    }
    send_serial(context, "set " + std::string(intent.command->setting) + " to " + intent.digits,
                level_bytes(*intent.command, intent.level));
}

void route_color_temperature(RequestContext& context, const Command& command, const ColorIntent& intent) {
    // The service can answer any value; an unknown one is treated like "invalid" and sends nothing.
    if (!intent.known) return;
    if (uses_ddc(context)) {
        run_ddc(context, command);
    } else {
        send_serial(context, "set color temperature to " + intent.value, intent.known->serial_command);
    }
}

void route_fixed_command(RequestContext& context, const Command& command, const FixedCommand& fixed) {
    if (!uses_ddc(context)) {
        send_serial(context, fixed.keyword, fixed.bytes);
    } else if (!fixed.monitor.feature) {
        report_failure(context, Failure::Kind::no_ddc_action);
    } else {
        run_ddc(context, command);
    }
}

// Every monitor with what it says of its settings now, read from all of them at once.
void route_monitor_list(RequestContext& context) { show_monitor_list(context, listed_monitors(context)); }

// The sentence, not the keyword, goes to the conversation.
RequestOutcome route_chat(RequestContext& context, const std::string& sentence) {
    std::string line;
    const RequestEnding ending = run_service_turn(context, CutReply::shown, [&](const FragmentSink& sink) {
        line = gpt5_full_chat(context.session, service_config_of(context.config), sentence,
                              context.chat_history, sink, context.stop);
    });
    if (ending == RequestEnding::done)
        context.report(event::Replied{std::move(line), context.config.llm_bot()});
    return RequestOutcome{ending, true};
}

// What the "Action: ..." line says of an intent that acts on a device, if it does.
std::optional<Action> action_of(const Intent& intent) {
    if (const auto* level = std::get_if<LevelIntent>(&intent))
        return LevelAction{level->command->setting, level->digits};
    if (const auto* color = std::get_if<ColorIntent>(&intent)) return ColorAction{color->known};
    if (const auto* fixed = std::get_if<FixedIntent>(&intent)) return FixedAction{fixed->command};
    return std::nullopt;
}

// Carries out the command, by the route its intent takes.
RequestOutcome route_command(RequestContext& context, const Command& command, const std::string& sentence) {
    struct Route {
        RequestContext& context;
        const Command& command;
        const std::string& sentence;

        RequestOutcome operator()(const CommandListIntent&) const {
            context.report(event::Listed{provide_command_list(), uses_tool_calls(context)});
            return {};
        }
        RequestOutcome operator()(const LevelIntent& level) const {
            route_level(context, command, level);
            return {};
        }
        RequestOutcome operator()(const ColorIntent& color) const {
            route_color_temperature(context, command, color);
            return {};
        }
        RequestOutcome operator()(const FixedIntent& fixed) const {
            route_fixed_command(context, command, *fixed.command);
            return {};
        }
        RequestOutcome operator()(const MonitorListIntent&) const {
            route_monitor_list(context);
            return {};
        }
        RequestOutcome operator()(const ChatIntent& chat) const {
            if (!chat.asked) {
                std::cout << "[INFO] Not a recognized Tarsel controller command. Chatting with "
                          << console_line(context.config.llm_bot()) << "..." << std::endl;
            }
            return route_chat(context, sentence);
        }
    };
    return std::visit(Route{context, command, sentence}, command.intent);
}

// The intent, understood, resolved into a command and carried out.
RequestOutcome carry_out(RequestContext& context, Intent intent, const std::string& sentence) {
    try {
        throw_if_stopped(context.stop);
        if (const auto* fixed = std::get_if<FixedIntent>(&intent)) {
            std::cout << "[LLM] Tarsel controller Intent: " << fixed->command->keyword << std::endl;
        }
        if (const std::optional<Action> action = action_of(intent)) {
            context.report(event::Understood{*action});
        }
        const std::optional<Command> command = resolve_command(context, std::move(intent), sentence);
        if (!command) return {RequestEnding::failed};
        return route_command(context, *command, sentence);
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        // Ends this request only; what was done before it has been reported.
        report_device_failure(context, failure);
        return {RequestEnding::failed};
    }
}

// A call carried out as it stands, on the monitors attached now, as a tool call would be. An offered call is
// checked first, against those same monitors, so that its ids mean what the monitor list showed; one that
// does not fit touches nothing.
RequestOutcome run_call(RequestContext& context, const std::variant<ToolCall, OfferedCall>& given) {
    UndoStack this_request_only;
    UndoStack& undo = context.undo ? *context.undo : this_request_only;
    try {
        throw_if_stopped(context.stop);
        const std::vector<MonitorRecord> listed = listed_monitors(context);
        std::variant<ToolCall, RefusedReply> checked = std::visit(
            [&](const auto& call) -> std::variant<ToolCall, RefusedReply> {
                if constexpr (std::is_same_v<std::decay_t<decltype(call)>, OfferedCall>)
                    return read_offered_call(call, listed.size(), context.scenes != nullptr);
                else
                    return call;
            },
            given);
        if (const auto* refused = std::get_if<RefusedReply>(&checked)) {
            report_failure(context, Failure::Kind::tool_calls_refused, refused->reason);
            return {RequestEnding::failed};
        }
        const ToolCall& call = std::get<ToolCall>(checked);
        if (!std::holds_alternative<ListScenesCall>(call))
            context.report(event::Understood{ToolAction{call}});
        run_display_command(context, undo, command_of(call), listed);
        return {};
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        // Ends this request only; what was done before it has been reported.
        report_device_failure(context, failure);
        return {RequestEnding::failed};
    }
}

// The rest of a request that asks the service for the intent.
RequestOutcome ask_service(RequestContext& context, const std::string& sentence) {
    Intent intent;
    try {
        std::string reply;
        try {
            reply =
                get_rz7152_intent(context.session, service_config_of(context.config), sentence, context.stop);
        } catch (const ReplyError&) {
            throw;
        } catch (const ServiceError& failed) {
            const std::string lead = "no reply from the language-model service: ";
            throw ServiceError(lead + failed.what(), lead + failed.explanation());
        }
        intent = parse_intent(lower_unicode(reply));
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        std::cout << "[ERROR] LLM intent extraction failed: " << console_line(failure.what()) << std::endl;
        report_failure(context, Failure::Kind::intent, explanation_of(failure));
        return {RequestEnding::failed};
    }
    return carry_out(context, std::move(intent), sentence);
}

}  // namespace

std::string_view command_type_text(CommandType type) {
    return type == CommandType::rs232 ? "RS232" : "DDC/CI";
}

std::optional<CommandType> command_type_named(std::string_view name) {
    for (const CommandType type : {CommandType::ddc_ci, CommandType::rs232}) {
        if (name == command_type_text(type)) return type;
    }
    return std::nullopt;
}

Sentence read_sentence(const Settings& config, std::string_view typed,
                       const std::vector<std::string>& scenes) {
    Sentence sentence;
    sentence.text = trim_unicode(typed);
    // The user named the scene, so it needs neither the service nor the local commands' leave.
    const std::string lowered = lower_unicode(sentence.text);
    const auto scene = std::find_if(scenes.begin(), scenes.end(), [&](const std::string& name) {
        return !lowered.empty() && lower_unicode(trim_unicode(name)) == lowered;
    });
    if ((sentence.local = match_builtin_command(typed))) {
        sentence.builtin = true;
    } else if (scene != scenes.end()) {
        sentence.call = RunSceneCall{*scene};
    } else if (config.local_commands()) {
        // A sentence that already is a keyword needs neither the service nor its key, when the user allows
        // it.
        sentence.local = match_local_command(typed);
    }
    return sentence;
}

std::optional<MissingSetting> missing_setting(const Settings& config, CommandType command_type,
                                              const Sentence& sentence) {
    // The monitor list reads the monitors only, whatever the command type; a scene is DDC/CI alone.
    if (sentence.builtin || sentence.call || sentence.offered) return std::nullopt;
    if (command_type == CommandType::rs232 && is_port_unset(config)) return MissingSetting::serial_port;
    if (is_key_unset(config) && !sentence.local) return MissingSetting::api_key;
    return std::nullopt;
}

RequestOutcome run_request(RequestContext& context, const Sentence& sentence) {
    try {
        if (sentence.call) return run_call(context, *sentence.call);
        if (sentence.offered) return run_call(context, *sentence.offered);
        if (sentence.local) {
            if (!sentence.builtin)
                std::cout << "[INFO] Matched locally: " << sentence.local->keyword << std::endl;
            return carry_out(context, sentence.local->intent, sentence.text);
        }
        // The first time in the run that the key would cross the network unencrypted, the user is told so
        // above whatever this request shows.
        if (std::optional<std::string> notice =
                warn_once_about_cleartext(context.config.llm_url(), std::cout)) {
            context.report(event::Notice{std::move(*notice)});
        }
        if (uses_tool_calls(context)) return route_tools(context, sentence.text);
        return ask_service(context, sentence.text);
    } catch (const RequestCancelled& cancelled) {
        std::cout << "[INFO] " << cancelled.what() << std::endl;
        report_failure(context, Failure::Kind::cancelled);
        return {RequestEnding::cancelled};
    }
}

bool is_failure(const RequestEvent& happened) {
    if (std::holds_alternative<event::Failed>(happened)) return true;
    if (const auto* done = std::get_if<event::MonitorDone>(&happened)) return !done->result.error.empty();
    return false;
}
