// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCoreApplication>
#include <string>
#include <string_view>
#include <utility>

#include "dispatch/request_events.h"
#include "dispatch/submit_command.h"

// The response box's text of one request, worded from its events: "Processing...", the "Action: ..." line
// with one line per monitor acted on, the lists, the chat reply, and an "Error: ..." line for each failure.
// The window shows it; D-Bus and the command line answer with it, so every caller says the same.
class ResponseText {
    Q_DECLARE_TR_FUNCTIONS(ResponseText)

public:
    // A request begins.
    void start();
    // The request stopped at the settings checks.
    void refuse(MissingSetting missing);
    void apply(const RequestEvent& happened);
    // More of a streamed reply, appended as it stands.
    void append_fragments(std::string_view fragments);
    // A line above everything else the request shows: who asked for it and what, where the one who shows
    // it did not.
    void set_origin(std::string line) { origin_ = std::move(line); }

    // The whole text as it stands.
    std::string text() const;

    // What the settings checks say in the response box.
    static std::string missing_setting_text(MissingSetting missing);
    static std::string action_text(const Action& action);
    static QString tool_action_text(const ToolCall& call);
    // "SIM 2400 (serial 1), DP-1: brightness 40", or the "Error: ..." line of a monitor that failed.
    static std::string monitor_line(const MonitorResult& result);
    static std::string failure_text(const Failure& failure);
    // What tool calls add to the command list, under it when the service may answer with them.
    static std::string tool_calls_text();
    // What a person can do when no monitor answered, after the "Error: No DDC/CI monitor found." line.
    static std::string diagnosis_text(const NoMonitorDiagnosis& diagnosis);

private:
    std::string origin_;
    std::string notice_;
    std::string body_;
    // The "Action: ..." line is shown: failures are added under it.
    bool acting_ = false;
    // Why no monitor answered has been said once in this request.
    bool diagnosed_ = false;
    // A chat reply is shown as it grows: "{bot}: " and the text so far.
    bool replying_ = false;
    std::string reply_lead_;
    // A reply is shown, streamed or whole: actions that follow it go under it.
    bool replied_ = false;
};
