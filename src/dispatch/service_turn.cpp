// SPDX-License-Identifier: GPL-3.0-or-later
#include "dispatch/service_turn.h"

#include <iostream>
#include <stdexcept>

#include "base/console_text.h"
#include "base/request_cancel.h"

RequestEnding run_service_turn(const RequestContext& context, CutReply cut,
                               const std::function<void(const FragmentSink&)>& ask) {
    const std::string bot = context.config.llm_bot();
    bool replying = false;
    std::string received;
    const auto begin_reply = [&] {
        if (replying) return;
        replying = true;
        context.report(event::Replying{bot});
    };
    const FragmentSink show_fragment = [&](std::string_view fragment) {
        begin_reply();
        received.append(fragment);
        context.report(event::Fragment{std::string(fragment)});
    };
    try {
        ask(show_fragment);
        return RequestEnding::done;
    } catch (const RequestCancelled& cancelled) {
        // What the reply had shown stays shown, with the cancellation under it; the conversation keeps
        // nothing of the turn.
        std::cout << "[INFO] " << cancelled.what() << std::endl;
        report_failure(context, Failure::Kind::cancelled, {}, replying ? received : std::string());
        return RequestEnding::cancelled;
    } catch (const std::exception& failure) {
        const auto* service = dynamic_cast<const ServiceError*>(&failure);
        // A reply that came whole and was cut at the limit is shown as far as it was kept, as a streamed
        // one is.
        if (cut == CutReply::shown && dynamic_cast<const ReplyCutOff*>(&failure)) begin_reply();
        report_failure(context, Failure::Kind::chat, explanation_of(failure),
                       replying && service ? service->received() : std::string());
        std::cerr << console_line(failure.what()) << std::endl;
        return RequestEnding::failed;
    }
}
