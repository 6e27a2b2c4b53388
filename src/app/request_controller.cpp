// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/request_controller.h"

#include <QMetaObject>
#include <utility>

RequestController::RequestController(ChatSession& session, MonitorFacility& monitors, QObject* parent)
    : QObject(parent), session_(session), monitors_(monitors) {
    // Queued behind everything the request reported, and after the runner is free for the next one.
    connect(&runner_, &RequestRunner::finished, this,
            [this](bool key_used) { emit outcome(outcome::Finished{key_used}); });
}

bool RequestController::start(std::string sentence, CommandType command_type, Settings settings,
                              std::vector<ScreenPlace> screens) {
    return runner_.start([this, sentence = std::move(sentence), command_type, settings = std::move(settings),
                          screens = std::move(screens)](std::stop_token stop) mutable {
        const OutcomeSink report = [this](Outcome happened) { post(std::move(happened)); };
        // The captured values are moved out here, which is why the lambda is mutable and serves
        // for one run only.
        RequestContext context{std::move(settings), command_type, session_, monitors_,
                               chat_history_,       report,       stop,     std::move(screens)};
        return run_request(context, sentence);
    });
}

// Runs on the worker, through `report`. Three fragments "a", "b" and "c" posted before the window
// wakes give one fragments_ready() and one take_fragments() result, "abc"; any other outcome gets
// a queued event of its own.
void RequestController::post(Outcome happened) {
    if (const auto* fragment = std::get_if<outcome::Fragment>(&happened)) {
        {
            const std::lock_guard lock(fragments_mutex_);
            fragments_ += fragment->text;
            // The wake-up already queued covers this fragment too.
            if (fragments_queued_) return;
            fragments_queued_ = true;
        }
        QMetaObject::invokeMethod(
            this, [this] { emit fragments_ready(); }, Qt::QueuedConnection);
        return;
    }
    if (std::holds_alternative<outcome::Text>(happened)) {
        // The text replaces the whole box, the fragments not yet shown among it.
        const std::lock_guard lock(fragments_mutex_);
        // A wake-up queued before this still fires, so take_fragments() can return an empty
        // string.
        fragments_.clear();
        fragments_queued_ = false;
    }
    QMetaObject::invokeMethod(
        this, [this, happened = std::move(happened)] { emit outcome(happened); }, Qt::QueuedConnection);
}

// Text and flag change under one lock: a fragment posted earlier is in the returned string, and
// one posted later queues a new fragments_ready(), so none is left waiting unannounced.
std::string RequestController::take_fragments() {
    const std::lock_guard lock(fragments_mutex_);
    fragments_queued_ = false;
    return std::exchange(fragments_, std::string());
}
