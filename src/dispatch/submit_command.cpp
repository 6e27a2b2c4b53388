// SPDX-License-Identifier: GPL-3.0-or-later
#include "dispatch/submit_command.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "base/console_text.h"
#include "dispatch/intent_router.h"
#include "dispatch/local_commands.h"
#include "display/command_set.h"
#include "display/monitor_list.h"
#include "display/serial_link.h"
#include "llm/cleartext_warning.h"
#include "settings/request_cancel.h"

namespace {

bool is_port_unset(const Settings& config) {
    const std::string port = config.serial_port();
    return port.empty() || port == NONE_SELECTED;
}

bool is_key_unset(const Settings& config) { return config.llm_api_key().empty(); }

// The route's "Action: ..." text, followed by one "Error: ..." line per failure. A fixed command names
// its LED, so that a failure also shows there and the LED never reports a failed command as carried out.
class ActionText {
public:
    ActionText(const OutcomeSink& report, std::string action,
               std::optional<std::string_view> led = std::nullopt)
        : report_(report), text_(std::move(action)), led_(led) {
        report_(outcome::Text{text_});
    }
    void add_error(const std::string& error) {
        text_ += "\nError: " + error;
        report_(outcome::Text{text_});
        if (led_) report_(outcome::CommandFailed{*led_});
    }

private:
    const OutcomeSink& report_;
    std::string text_;
    std::optional<std::string_view> led_;
};

void send_serial(const RequestContext& context, ActionText& action, std::string_view description,
                 std::string_view command) {
    throw_if_stopped(context.stop);
    const std::string port = context.config.serial_port();
    std::string error;
    if (!send_rz7152_command(port, description, command, &error)) {
        // The serial facility's text rarely says which port it was about.
        action.add_error("Serial port communication failed: " + port + ": " + error);
    }
}

// The monitors attached now, in desktop order where the window system tells where each one is.
std::vector<MonitorRecord> listed_monitors(RequestContext& context) {
    return place_on_desktop(context.monitors.enumerate(), context.screens);
}

// The monitors a DDC/CI command acts on: those the sentence names, or all when it names none. A reference
// to a monitor that is not there sets nothing: nullopt, once the error line is written and shown.
std::optional<MonitorScope> target_monitors(RequestContext& context, ActionText& action,
                                            const std::string& sentence) {
    std::vector<MonitorRecord> listed = listed_monitors(context);
    const MonitorSelection selection = select_monitors(sentence, listed);
    switch (selection.kind) {
        case MonitorSelection::Kind::all:
            break;
        case MonitorSelection::Kind::some: {
            std::vector<MonitorRecord> named;
            for (const std::size_t index : selection.indices) named.push_back(listed[index]);
            return MonitorScope{std::move(named), context.stop};
        }
        case MonitorSelection::Kind::no_match:
            // With no monitor at all, the operation says so as it always has.
            if (listed.empty()) break;
            const std::string error = no_match_message(selection.reference, listed);
            std::cout << "Error: " << console_line(error) << std::endl;
            action.add_error(error);
            return std::nullopt;
    }
    return MonitorScope{std::move(listed), context.stop};
}

using MonitorOperation = std::function<void(MonitorReport&, const MonitorScope&)>;

// Runs one DDC/CI operation on the monitors the sentence names and reports every monitor that did not take
// the value. A failure that ends the operation is reported too, then passed on so the request ends as
// failed.
void run_ddc(RequestContext& context, ActionText& action, const std::string& sentence,
             const MonitorOperation& operation) {
    MonitorReport report;
    auto report_monitors = [&] {
        for (const MonitorResult& result : report.results) {
            if (!result.error.empty()) action.add_error(result.monitor + ": " + result.error);
        }
    };
    try {
        const std::optional<MonitorScope> targets = target_monitors(context, action, sentence);
        if (!targets) return;
        operation(report, *targets);
    } catch (const RequestCancelled&) {
        report_monitors();
        throw;
    } catch (const std::exception& failure) {
        report_monitors();
        action.add_error(failure.what());
        throw;
    }
    report_monitors();
    if (!report.any_monitor) action.add_error("No DDC/CI monitor found.");
}

// Sets `setting` to `value` on the monitors, for a level or a fixed command alike.
void set_monitors(RequestContext& context, ActionText& action, const std::string& sentence,
                  MonitorSetting setting, long long value) {
    MonitorFacility& monitors = context.monitors;
    switch (setting) {
        case MonitorSetting::none:
            return;
        case MonitorSetting::power:
            run_ddc(context, action, sentence, [&](MonitorReport& report, const MonitorScope& targets) {
                set_monitor_power(monitors, value != 0, &report, targets);
            });
            return;
        case MonitorSetting::brightness:
            run_ddc(context, action, sentence, [&](MonitorReport& report, const MonitorScope& targets) {
                set_monitor_brightness(monitors, value, &report, targets);
            });
            return;
        case MonitorSetting::contrast:
            run_ddc(context, action, sentence, [&](MonitorReport& report, const MonitorScope& targets) {
                set_monitor_contrast(monitors, value, &report, targets);
            });
            return;
    }
}

bool uses_ddc(const RequestContext& context) { return context.command_type == CommandType::ddc_ci; }

// "set brightness 70" as "Set brightness to 70" in the response box and "set brightness to 70" on the wire.
void route_level(RequestContext& context, const LevelIntent& intent, const std::string& sentence) {
    const std::string setting(intent.command->setting);
    ActionText action(context.report, "Action: Set " + setting + " to " + intent.digits);
    if (uses_ddc(context)) {
        // Saturated, never wrapped: every level above 100 is refused alike.
        set_monitors(context, action, sentence, intent.command->monitor, intent.level);
        return;
    }
    send_serial(context, action, "set " + setting + " to " + intent.digits,
                level_bytes(*intent.command, intent.level));
}

void route_color_temperature(RequestContext& context, const ColorIntent& intent,
                             const std::string& sentence) {
    // The service can answer any value; an unknown one is treated like "invalid".
    const ColorTemperature* known = intent.known;
    ActionText action(context.report,
                      "Action: " + std::string(known ? known->action : INVALID_COLOR_TEMPERATURE));
    if (!known) return;
    if (uses_ddc(context)) {
        run_ddc(context, action, sentence, [&](MonitorReport& report, const MonitorScope& targets) {
            set_monitor_color_temperature(context.monitors, intent.value, &report, targets);
        });
    } else {
        send_serial(context, action, "set color temperature to " + intent.value, known->serial_command);
    }
}

void route_fixed_command(RequestContext& context, const FixedCommand& fixed, const std::string& sentence) {
    std::cout << "[LLM] Tarsel controller Intent: " << fixed.keyword << std::endl;
    ActionText action(context.report, "Action: " + std::string(fixed.keyword), fixed.keyword);
    context.report(outcome::CommandLit{fixed.keyword});
    if (uses_ddc(context)) {
        set_monitors(context, action, sentence, fixed.monitor.setting, fixed.monitor.value);
    } else {
        send_serial(context, action, fixed.keyword, fixed.bytes);
    }
}

// Every monitor with what it says of its settings now, read from all of them at once.
void route_monitor_list(RequestContext& context) {
    try {
        const std::vector<MonitorRecord> listed = listed_monitors(context);
        if (listed.empty()) {
            const std::string line = "Error: No DDC/CI monitor found.";
            std::cout << line << std::endl;
            context.report(outcome::Text{line});
            return;
        }
        const std::string list =
            format_monitor_list(listed, read_monitor_values(context.monitors, listed, context.stop));
        std::cout << console_text(list) << std::endl;
        context.report(outcome::Text{list});
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        context.report(outcome::Text{std::string("Error: ") + failure.what()});
        throw;
    }
}

// A streamed reply as the response box shows it: "{bot}: " and the text so far, growing piece by piece.
class GrowingReply {
public:
    GrowingReply(const OutcomeSink& report, std::string bot)
        : report_(report), shown_(std::move(bot) + ": ") {}

    FragmentSink sink() {
        return [this](std::string_view fragment) {
            shown_ += fragment;
            if (!started_) {
                started_ = true;
                report_(outcome::Text{shown_});
            } else {
                report_(outcome::Fragment{std::string(fragment)});
            }
        };
    }
    bool shows(const std::string& reply_line) const { return started_ && shown_ == reply_line; }
    // A reply that came whole, cut at the limit, is shown as far as it was kept, as a streamed one is.
    void catch_up(const std::string& received) {
        if (!started_) shown_ += received;
        started_ = true;
    }
    // The box's text after a failed turn: the reply so far, if any came, then the error line.
    std::string with_error(const std::string& error) const {
        return (started_ ? shown_ + "\n" : std::string()) + "Error: " + error;
    }

private:
    const OutcomeSink& report_;
    std::string shown_;
    bool started_ = false;
};

// The sentence, not the keyword, goes to the conversation.
bool route_chat(RequestContext& context, const std::string& sentence) {
    GrowingReply reply_shown(context.report, context.config.llm_bot());
    try {
        const std::string reply = gpt5_full_chat(context.session, service_config_of(context.config), sentence,
                                                 context.chat_history, reply_shown.sink(), context.stop);
        // A streamed reply is already in the box; a service that ignored streaming answered at once.
        if (!reply_shown.shows(reply)) context.report(outcome::Text{reply});
        return true;
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        if (const auto* cut = dynamic_cast<const ReplyCutOff*>(&failure))
            reply_shown.catch_up(cut->received());
        context.report(outcome::Text{reply_shown.with_error(explanation_of(failure))});
        std::cerr << console_line(failure.what()) << std::endl;
        return false;
    }
}

// Carries out the intent; only a fixed command and a chat reply use up the Return key.
bool route_intent(RequestContext& context, const Intent& intent, const std::string& sentence) {
    struct Route {
        RequestContext& context;
        const std::string& sentence;

        bool operator()(const CommandListIntent&) const {
            context.report(outcome::Text{provide_command_list()});
            return false;
        }
        bool operator()(const LevelIntent& level) const {
            route_level(context, level, sentence);
            return false;
        }
        bool operator()(const ColorIntent& color) const {
            route_color_temperature(context, color, sentence);
            return false;
        }
        bool operator()(const FixedIntent& fixed) const {
            route_fixed_command(context, *fixed.command, sentence);
            return true;
        }
        bool operator()(const MonitorListIntent&) const {
            route_monitor_list(context);
            return false;
        }
        bool operator()(const ChatIntent& chat) const {
            if (!chat.asked) {
                std::cout << "[INFO] Not a recognized Tarsel controller command. Chatting with "
                          << console_line(context.config.llm_bot()) << "..." << std::endl;
            }
            return route_chat(context, sentence);
        }
    };
    return std::visit(Route{context, sentence}, intent);
}

bool carry_out(RequestContext& context, const Intent& intent, const std::string& sentence) {
    try {
        throw_if_stopped(context.stop);
        return route_intent(context, intent, sentence);
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        // Ends this request only; the route has already put what happened into the response box.
        std::cerr << console_line(failure.what()) << std::endl;
        return false;
    }
}

// A sentence that already is a keyword needs neither the service nor its key, when the user allows it.
std::optional<LocalMatch> local_intent_of(const Settings& config, std::string_view sentence) {
    if (!config.local_commands()) return std::nullopt;
    return match_local_command(sentence);
}

}  // namespace

std::string_view command_type_text(CommandType type) {
    return type == CommandType::rs232 ? "RS232" : "DDC/CI";
}

std::optional<MissingSetting> missing_setting(const Settings& config, CommandType command_type,
                                              std::string_view sentence) {
    // The monitor list reads the monitors only, whatever the command type.
    if (match_builtin_command(sentence)) return std::nullopt;
    if (command_type == CommandType::rs232 && is_port_unset(config)) return MissingSetting::serial_port;
    if (is_key_unset(config) && !local_intent_of(config, sentence)) return MissingSetting::api_key;
    return std::nullopt;
}

namespace {

// The rest of a request that asks the service for the intent.
bool ask_service(RequestContext& context, const std::string& sentence) {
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
        context.report(outcome::Text{"Error: " + explanation_of(failure)});
        return false;
    }
    return carry_out(context, intent, sentence);
}

}  // namespace

bool run_request(RequestContext& context, std::string_view raw_sentence) {
    const std::string sentence = trim_unicode(raw_sentence);
    try {
        if (const std::optional<LocalMatch> builtin = match_builtin_command(raw_sentence)) {
            return carry_out(context, builtin->intent, sentence);
        }
        if (const std::optional<LocalMatch> local = local_intent_of(context.config, raw_sentence)) {
            std::cout << "[INFO] Matched locally: " << local->keyword << std::endl;
            return carry_out(context, local->intent, sentence);
        }
        // The first time in the run that the key would cross the network unencrypted, the response box
        // says so above whatever this request shows.
        if (const std::optional<std::string> notice =
                warn_once_about_cleartext(context.config.llm_url(), std::cout)) {
            const OutcomeSink& report = context.report;
            const OutcomeSink noticed = [&report, &notice](Outcome happened) {
                if (auto* shown = std::get_if<outcome::Text>(&happened))
                    shown->text = *notice + "\n" + shown->text;
                report(std::move(happened));
            };
            RequestContext told{context.config,   context.command_type, context.session,
                                context.monitors, context.chat_history, noticed,
                                context.stop,     context.screens};
            return ask_service(told, sentence);
        }
        return ask_service(context, sentence);
    } catch (const RequestCancelled& cancelled) {
        std::cout << "[INFO] " << cancelled.what() << std::endl;
        context.report(outcome::Text{std::string("Error: ") + cancelled.what()});
        return true;
    }
}
