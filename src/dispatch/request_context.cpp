// SPDX-License-Identifier: GPL-3.0-or-later
#include "dispatch/request_context.h"

#include <iostream>

#include "base/console_text.h"
#include "display/ddc_diagnosis.h"
#include "display/monitor_list.h"

void report_failure(const RequestContext& context, Failure::Kind kind, std::string detail,
                    std::string received) {
    context.report(event::Failed{Failure{kind, std::move(detail), std::move(received), std::nullopt}});
}

void report_device_failure(const RequestContext& context, const std::exception& failure) {
    report_failure(context, Failure::Kind::device, failure.what());
    std::cerr << console_line(failure.what()) << std::endl;
}

void fail_no_monitor(const RequestContext& context) {
    context.report(event::Failed{Failure{Failure::Kind::no_monitor, {}, {}, diagnose_no_monitor()}});
}

std::string show_monitor_list(const RequestContext& context, const std::vector<MonitorRecord>& listed) {
    if (listed.empty()) {
        std::cout << "Error: No DDC/CI monitor found." << std::endl;
        fail_no_monitor(context);
        return {};
    }
    std::string list =
        format_monitor_list(listed, read_monitor_values(context.monitors, listed, context.stop));
    std::cout << console_text(list) << std::endl;
    context.report(event::Listed{list});
    return list;
}
