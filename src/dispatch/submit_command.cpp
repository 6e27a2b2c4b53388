#include "dispatch/submit_command.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "dispatch/intent_router.h"
#include "dispatch/local_commands.h"
#include "display/command_set.h"
#include "display/serial_link.h"
#include "settings/request_cancel.h"
#include "settings/warning_dialog.h"

namespace {

bool is_port_unset(const Settings& config) {
    const std::string port = setting_text(config, key::SERIAL_PORT);
    return port.empty() || port == NONE_SELECTED;
}

bool is_key_unset(const Settings& config) { return setting_text(config, key::LLM_API_KEY).empty(); }

// The route's "Action: ..." text, followed by one "Error: ..." line per failure. A fixed command names
// its LED, so that a failure also shows there and the LED never reports a failed command as carried out.
class ActionText {
public:
    ActionText(RequestWindow& window, std::string action, std::optional<std::string_view> led = std::nullopt)
        : window_(window), text_(std::move(action)), led_(led) {
        window_.update_status_text(text_);
    }
    void add_error(const std::string& error) {
        text_ += "\nError: " + error;
        window_.update_status_text(text_);
        if (led_) window_.show_led_failure(*led_);
    }

private:
    RequestWindow& window_;
    std::string text_;
    std::optional<std::string_view> led_;
};

void send_serial(const Settings& config, ActionText& action, std::string_view description,
                 std::string_view command) {
    CancelScope::throw_if_requested();
    std::string error;
    if (!send_rz7152_command(config, description, command, &error)) {
        // The serial facility's text rarely says which port it was about.
        action.add_error("Serial port communication failed: " + setting_text(config, key::SERIAL_PORT) +
                         ": " + error);
    }
}

// Runs one DDC/CI operation and reports every monitor that did not take the value. A failure that ends
// the operation is reported too, then passed on so the request ends as failed.
void run_ddc(ActionText& action, const std::function<void(MonitorReport&)>& operation) {
    MonitorReport report;
    auto report_monitors = [&] {
        for (const MonitorResult& result : report.results) {
            if (!result.error.empty()) action.add_error(result.monitor + ": " + result.error);
        }
    };
    try {
        operation(report);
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

bool uses_ddc(const RequestContext& context) { return context.command_type == CommandType::ddc_ci; }

// Routes b and c share every step but their names and encoder.
struct LevelRoute {
    std::string_view action;       // "Set brightness to "
    std::string_view description;  // "set brightness to "
    std::optional<std::string> (*encode)(std::string_view);
    void (*set_monitors)(MonitorFacility&, long long, MonitorReport*);
};

void route_level(RequestContext& context, const LevelRoute& route, const std::string& level) {
    ActionText action(context.window, "Action: " + std::string(route.action) + level);
    if (uses_ddc(context)) {
        // Saturated, never wrapped: every level above 100 is refused alike.
        const long long value = parse_level(level).value_or(0);
        run_ddc(action, [&](MonitorReport& report) { route.set_monitors(context.monitors, value, &report); });
        return;
    }
    const std::optional<std::string> command = route.encode(level);
    if (!command) return;
    send_serial(context.config, action, std::string(route.description) + level, *command);
}

void route_color_temperature(RequestContext& context, const std::string& value) {
    // The service can answer any value; an unknown one is treated like "invalid".
    const ColorTemperature* known = lookup_color_temperature(value);
    ActionText action(context.window,
                      "Action: " + std::string(known ? known->action : INVALID_COLOR_TEMPERATURE));
    if (!known) return;
    if (uses_ddc(context)) {
        run_ddc(action, [&](MonitorReport& report) {
            set_monitor_color_temperature(context.monitors, value, &report);
        });
    } else {
        send_serial(context.config, action, "set color temperature to " + value, known->serial_command);
    }
}

void route_fixed_command(RequestContext& context, const FixedCommand& fixed) {
    std::cout << "[LLM] Tarsel controller Intent: " << fixed.keyword << std::endl;
    ActionText action(context.window, "Action: " + std::string(fixed.keyword), fixed.keyword);
    context.window.update_leds(fixed.keyword);
    context.window.schedule_led_reset();
    if (!uses_ddc(context)) {
        send_serial(context.config, action, fixed.keyword, fixed.bytes);
        return;
    }
    MonitorFacility& monitors = context.monitors;
    const MonitorAction& monitor = fixed.monitor;
    switch (monitor.setting) {
        case MonitorSetting::none:
            return;
        case MonitorSetting::power:
            run_ddc(action,
                    [&](MonitorReport& report) { set_monitor_power(monitors, monitor.value != 0, &report); });
            return;
        case MonitorSetting::brightness:
            run_ddc(action,
                    [&](MonitorReport& report) { set_monitor_brightness(monitors, monitor.value, &report); });
            return;
        case MonitorSetting::contrast:
            run_ddc(action,
                    [&](MonitorReport& report) { set_monitor_contrast(monitors, monitor.value, &report); });
            return;
    }
}

// Routes f and g: the sentence, not the keyword, goes to the conversation.
bool route_chat(RequestContext& context, const std::string& sentence) {
    try {
        const std::string reply = gpt5_full_chat(context.session, service_config_of(context.config), sentence,
                                                 context.chat_history);
        context.window.update_status_text(reply);
        return true;
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        context.window.update_status_text("Error: " + explanation_of(failure));
        std::cerr << failure.what() << std::endl;
        return false;
    }
}

bool route_intent(RequestContext& context, const std::string& intent, const std::string& sentence) {
    const RoutedIntent routed = route_of(intent);
    switch (routed.route) {
        case Route::command_list:
            context.window.update_status_text(provide_command_list());
            return false;
        case Route::brightness:
            route_level(context,
                        {"Set brightness to ", "set brightness to ", &get_brightness_command,
                         &set_monitor_brightness},
                        routed.argument);
            return false;
        case Route::contrast:
            route_level(
                context,
                {"Set contrast to ", "set contrast to ", &get_contrast_command, &set_monitor_contrast},
                routed.argument);
            return false;
        case Route::color_temperature:
            route_color_temperature(context, routed.argument);
            return false;
        case Route::fixed_command:
            route_fixed_command(context, *lookup_fixed_command(routed.argument));
            return true;
        case Route::chat_fallback:
            std::cout << "[INFO] Not a recognized Tarsel controller command. Chatting with "
                      << setting_text(context.config, key::LLM_BOT) << "..." << std::endl;
            [[fallthrough]];
        case Route::chat_mode:
            return route_chat(context, sentence);
    }
    return false;
}

bool carry_out(RequestContext& context, const std::string& intent, const std::string& sentence) {
    try {
        CancelScope::throw_if_requested();
        return route_intent(context, intent, sentence);
    } catch (const RequestCancelled&) {
        throw;
    } catch (const std::exception& failure) {
        // Ends this request only; the route has already put what happened into the response box.
        std::cerr << failure.what() << std::endl;
        return false;
    }
}

// A sentence that already is a keyword needs neither the service nor its key, when the user allows it.
std::optional<std::string> local_intent_of(const Settings& config, std::string_view sentence) {
    if (!setting_is_on(config, key::LOCAL_COMMANDS)) return std::nullopt;
    return match_local_command(sentence);
}

}  // namespace

std::string_view command_type_text(CommandType type) {
    return type == CommandType::rs232 ? "RS232" : "DDC/CI";
}

bool check_request_settings(const Settings& config, CommandType command_type, std::string_view sentence,
                            RequestWindow& window) {
    if (command_type == CommandType::rs232 && is_port_unset(config)) {
        show_warning("Configuration Needed",
                     "Please select an available COM port and click 'Set Port' first.");
        window.update_status_text("Error: Please set the serial port first.");
        return false;
    }
    if (is_key_unset(config) && !local_intent_of(config, sentence)) {
        show_warning("Configuration Needed",
                     "Please enter your LLM API Key and click 'Save API Settings' first.");
        window.update_status_text("Error: Please set the API Key first.");
        return false;
    }
    return true;
}

bool run_request(RequestContext& context, std::string_view raw_sentence) {
    const std::string sentence = trim_unicode(raw_sentence);
    try {
        if (const std::optional<std::string> local_intent = local_intent_of(context.config, raw_sentence)) {
            std::cout << "[INFO] Matched locally: " << *local_intent << std::endl;
            return carry_out(context, *local_intent, sentence);
        }

        std::string intent;
        try {
            ServiceFailure failure;
            const std::optional<std::string> reply =
                get_rz7152_intent(context.session, service_config_of(context.config), sentence, &failure);
            if (!reply) {
                const std::string lead = "no reply from the language-model service: ";
                throw ServiceError(lead + failure.description, lead + failure.explanation);
            }
            intent = lower_unicode(*reply);
        } catch (const RequestCancelled&) {
            throw;
        } catch (const std::exception& failure) {
            std::cout << "[ERROR] LLM intent extraction failed: " << failure.what() << std::endl;
            context.window.update_status_text("Error: " + explanation_of(failure));
            return false;
        }
        return carry_out(context, intent, sentence);
    } catch (const RequestCancelled& cancelled) {
        std::cout << "[INFO] " << cancelled.what() << std::endl;
        context.window.update_status_text(std::string("Error: ") + cancelled.what());
        return true;
    }
}
