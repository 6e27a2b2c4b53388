// SPDX-License-Identifier: GPL-3.0-or-later
#include "dispatch/tool_route.h"

#include <iostream>

#include "base/console_text.h"
#include "base/request_cancel.h"
#include "dispatch/service_turn.h"
#include "dispatch/tool_calls.h"
#include "display/command_set.h"

void UndoStack::push(ChangeRecord change) {
    if (change.empty()) return;
    changes_.push_back(std::move(change));
    if (changes_.size() > LIMIT) changes_.pop_front();
}

std::optional<ChangeRecord> UndoStack::pop() {
    if (changes_.empty()) return std::nullopt;
    ChangeRecord last = std::move(changes_.back());
    changes_.pop_back();
    return last;
}

namespace {

// What one call did, for the line the conversation keeps.
struct CallSummary {
    std::size_t set = 0;
    std::size_t unchanged = 0;
    std::size_t failed = 0;
};

// The monitors a call names, from the list its ids number; all of them when it names none.
std::vector<MonitorRecord> targets_of(const ToolTargets& ids, const std::vector<MonitorRecord>& listed) {
    if (!ids) return listed;
    std::vector<MonitorRecord> named;
    for (const std::size_t index : *ids) named.push_back(listed[index]);
    return named;
}

// The change a call asks for, or nothing for the calls that change no setting.
std::optional<std::pair<FeatureChange, ToolTargets>> change_of(const ToolCall& call) {
    struct Change {
        std::optional<std::pair<FeatureChange, ToolTargets>> operator()(const SetFeatureCall& set) const {
            const FeatureInfo* feature = &feature_info(set.feature);
            if (const auto* change = std::get_if<LevelChange>(&set.level))
                return std::pair{FeatureChange{feature, true, change->change}, set.monitors};
            return std::pair{FeatureChange{feature, false, std::get<LevelValue>(set.level).value},
                             set.monitors};
        }
        std::optional<std::pair<FeatureChange, ToolTargets>> operator()(const SetPowerCall& set) const {
            const int mode = set.on ? tool_value_code(MccsFeature::power, "on")
                                    : tool_value_code(MccsFeature::power, "off");
            return std::pair{FeatureChange{&feature_info(MccsFeature::power), false, mode}, set.monitors};
        }
        std::optional<std::pair<FeatureChange, ToolTargets>> operator()(const SetInputCall& set) const {
            return std::pair{FeatureChange{&feature_info(MccsFeature::input), false, set.input->code},
                             set.monitors};
        }
        std::optional<std::pair<FeatureChange, ToolTargets>> operator()(const SetColorPresetCall& set) const {
            return std::pair{FeatureChange{&feature_info(MccsFeature::color_preset), false, set.preset->code},
                             set.monitors};
        }
        std::optional<std::pair<FeatureChange, ToolTargets>> operator()(const SetMuteCall& set) const {
            const int code = set.muted ? tool_value_code(MccsFeature::mute, "true")
                                       : tool_value_code(MccsFeature::mute, "false");
            return std::pair{FeatureChange{&feature_info(MccsFeature::mute), false, code}, set.monitors};
        }
        std::optional<std::pair<FeatureChange, ToolTargets>> operator()(const UndoCall&) const { return {}; }
        std::optional<std::pair<FeatureChange, ToolTargets>> operator()(const ListMonitorsCall&) const {
            return {};
        }
        std::optional<std::pair<FeatureChange, ToolTargets>> operator()(const ShowCommandListCall&) const {
            return {};
        }
    };
    return std::visit(Change{}, call);
}

// Reports each monitor as its lines are written, and counts what happened for the summary.
MonitorReport reporting(const RequestContext& context, CallSummary& summary) {
    MonitorReport report;
    report.on_result = [&context, &summary](const MonitorResult& result) {
        if (!result.error.empty()) {
            ++summary.failed;
        } else if (result.unchanged) {
            ++summary.unchanged;
        } else {
            ++summary.set;
        }
        context.report(event::MonitorDone{result});
    };
    return report;
}

// Carries out one call; gives what the conversation keeps of it.
std::string run_call(RequestContext& context, UndoStack& undo, const ToolCall& call,
                     const std::vector<MonitorRecord>& listed) {
    if (std::holds_alternative<ListMonitorsCall>(call)) {
        const std::string list = show_monitor_list(context, listed);
        return list.empty() ? "list_monitors: no monitor found" : "list_monitors: " + list;
    }
    if (std::holds_alternative<ShowCommandListCall>(call)) {
        context.report(event::Listed{provide_command_list(), true});
        return "show_command_list: shown";
    }
    context.report(event::Understood{ToolAction{call}});
    CallSummary summary;
    MonitorReport report = reporting(context, summary);
    if (std::holds_alternative<UndoCall>(call)) {
        const std::optional<ChangeRecord> last = undo.pop();
        if (!last) {
            context.report(event::NothingToUndo{});
            return "undo: nothing to undo";
        }
        restore_monitor_values(context.monitors, *last, &report, context.stop);
        return "undo: " + std::to_string(summary.set) + " monitor(s) put back, " +
               std::to_string(summary.failed) + " failed";
    }
    const auto [change, ids] = *change_of(call);
    const std::vector<MonitorRecord> targets = targets_of(ids, listed);
    ChangeRecord replaced;
    try {
        change_monitor_feature(context.monitors, change, &report, MonitorScope{targets, context.stop},
                               &replaced);
    } catch (...) {
        undo.push(std::move(replaced));
        throw;
    }
    undo.push(std::move(replaced));
    if (!report.any_monitor) fail_no_monitor(context);
    return std::string(change.feature->name) + ": " + std::to_string(summary.set) + " monitor(s) set, " +
           std::to_string(summary.unchanged) + " already so, " + std::to_string(summary.failed) + " failed";
}

// The request's messages: the program's own system message with the monitors, then the conversation's
// texts, the sentence last.
Messages tool_messages(const Messages& chat_history, const std::vector<MonitorRecord>& listed) {
    Messages messages = Messages::array();
    messages.push_back({{"role", "system"}, {"content", tools_system_message(tool_monitors_of(listed))}});
    for (const auto& message : chat_history) {
        if (message.value("role", "") != "system") messages.push_back(message);
    }
    return messages;
}

// The service's reply message to the sentence. The sentence stands in the conversation only while it is
// asked, so that a conversation too long for the model is shortened as a chat turn's is; what the
// conversation keeps of the turn is decided once the calls have run.
Messages ask_with_tools(RequestContext& context, const ServiceConfig& config,
                        const std::vector<MonitorRecord>& listed, const std::string& sentence,
                        const FragmentSink& show_fragment) {
    Messages& history = context.chat_history;
    history.push_back({{"role", "user"}, {"content", sentence}});
    Messages message;
    try {
        send_within_context(history, [&] {
            message = context.session.call_with_tools(config, tool_messages(history, listed), intent_tools(),
                                                      show_fragment, context.stop);
        });
    } catch (...) {
        history.erase(history.size() - 1);
        throw;
    }
    history.erase(history.size() - 1);
    return message;
}

// What the conversation keeps of the calls' outcome: it is sent with every later request, so a long one (a
// monitor list, many monitors) is cut, at a character boundary.
std::string summary(std::string done) {
    constexpr std::size_t MAX_SUMMARY = 400;
    if (done.size() <= MAX_SUMMARY) return done;
    std::size_t cut = MAX_SUMMARY;
    while (cut > 0 && (static_cast<unsigned char>(done[cut]) & 0xC0) == 0x80) --cut;
    done.resize(cut);
    return done + "...";
}

void remember_turn(RequestContext& context, const std::string& sentence, const std::string& answer) {
    context.chat_history.push_back({{"role", "user"}, {"content", sentence}});
    context.chat_history.push_back({{"role", "assistant"}, {"content", answer}});
}

}  // namespace

RequestOutcome route_tools(RequestContext& context, const std::string& sentence) {
    UndoStack this_request_only;
    UndoStack& undo = context.undo ? *context.undo : this_request_only;
    std::vector<MonitorRecord> listed;
    try {
        listed = place_on_desktop(context.monitors.enumerate(), context.screens);
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        // No list, no request: the service would be offered monitors that may not be there.
        report_device_failure(context, failure);
        return {RequestEnding::failed};
    }
    const ServiceConfig config = service_config_of(context.config);
    Messages message;
    const RequestEnding ending = run_service_turn(context, CutReply::failed, [&](const FragmentSink& sink) {
        message = ask_with_tools(context, config, listed, sentence, sink);
    });
    if (ending != RequestEnding::done) return {ending, true};

    const ToolReply reply = read_tool_reply(message, listed.size());
    if (const auto* chat = std::get_if<ChatReply>(&reply)) {
        // One round trip: the text is the chat reply.
        remember_turn(context, sentence, chat->text);
        const std::string line = config.bot + ": " + chat->text;
        std::cout << console_text(line) << std::endl;
        context.report(event::Replied{line, config.bot});
        return {RequestEnding::done, true};
    }
    if (const auto* refused = std::get_if<RefusedReply>(&reply)) {
        std::cout << "[ERROR] The service's tool calls were not carried out: "
                  << console_line(refused->reason) << std::endl;
        report_failure(context, Failure::Kind::tool_calls_refused, refused->reason);
        return {RequestEnding::done, true};
    }
    const ToolCallsReply& calls = std::get<ToolCallsReply>(reply);
    if (!calls.text.empty()) {
        // What the service says beside its calls goes above the actions, whole, as a chat reply ends.
        const std::string line = config.bot + ": " + calls.text;
        std::cout << console_text(line) << std::endl;
        context.report(event::Replied{line, config.bot});
    }
    std::string done;
    try {
        for (const ToolCall& call : calls.calls) {
            throw_if_stopped(context.stop);
            done += (done.empty() ? "" : "; ") + run_call(context, undo, call, listed);
        }
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        // Ends the calls; what the earlier ones did has been reported.
        report_device_failure(context, failure);
        remember_turn(context, sentence,
                      "Done in part: " + summary(done) + "; then failed: " + summary(failure.what()));
        return {RequestEnding::failed, true};
    }
    // The conversation keeps texts only, so that any service takes it back.
    remember_turn(context, sentence, "Done: " + summary(done) + ".");
    return {RequestEnding::done, true};
}
