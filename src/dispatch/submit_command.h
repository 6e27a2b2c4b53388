#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "display/monitor_control.h"
#include "llm/chat_client.h"
#include "settings/settings.h"

// What the request handler needs from the window it runs in.
class RequestWindow {
public:
    virtual ~RequestWindow() = default;
    virtual void update_status_text(const std::string& text) = 0;
    virtual void update_leds(std::optional<std::string_view> active_label) = 0;
    // The fixed command whose LED is lit has failed: its LED shows so until its reset.
    virtual void show_led_failure(std::string_view keyword) = 0;
    // Schedules the one-shot LED reset after a fixed command and keeps its handle.
    virtual void schedule_led_reset() = 0;
};

// How display commands are carried out: DDC/CI on every monitor, or bytes to the controller.
enum class CommandType { ddc_ci, rs232 };

// "DDC/CI" or "RS232", as the window names the command type.
std::string_view command_type_text(CommandType type);

struct RequestContext {
    Settings& config;
    CommandType command_type;
    ChatSession& session;
    MonitorFacility& monitors;
    Messages& chat_history;
    RequestWindow& window;
};

// The settings checks made before a request for `sentence` starts, on the window's thread since they may
// show a warning dialog. Returns whether the request may go on; when not, the response box says why.
bool check_request_settings(const Settings& config, CommandType command_type, std::string_view sentence,
                            RequestWindow& window);

// The rest of a request, from the intent request to the end of its route; it blocks, so the window runs
// it on its worker thread. Returns whether the Return key that started it is consumed. A request that
// fails is written to standard error and does not consume it; a cancelled one (see CancelScope) shows
// "Error: Request cancelled." and does.
bool run_request(RequestContext& context, std::string_view sentence);
