// SPDX-License-Identifier: GPL-3.0-or-later
#include "assistant/assistant.h"

#include <QMetaObject>
#include <utility>

Assistant::Assistant(ChatSession& session, MonitorFacility& monitors, QObject* parent)
    : QObject(parent), session_(session), monitors_(monitors) {
    // Queued behind everything the request reported, and after the runner is free for the next one.
    connect(&runner_, &RequestRunner::finished, this, [this](RequestOutcome outcome) {
        end(RequestEnd{outcome, !running_failed_});
        start_next();
    });
}

Assistant::~Assistant() = default;

std::optional<RequestId> Assistant::submit(Request request) {
    if (busy() && waiting_.size() >= MAX_WAITING) return std::nullopt;
    const RequestId id = ++last_id_;
    Sentence sentence = read_sentence(config_.record(), request.sentence);
    if (const std::optional<MissingSetting> missing =
            missing_setting(config_.record(), request.command_type, sentence)) {
        emit refused(id, request, *missing);
        emit finished(id, request, RequestEnd{std::nullopt, false});
        return id;
    }
    Queued queued{id, std::move(request), std::move(sentence)};
    if (busy()) {
        waiting_.push_back(std::move(queued));
    } else {
        start(std::move(queued));
    }
    return id;
}

void Assistant::start(Queued queued) {
    running_ = queued.id;
    running_request_ = queued.request;
    running_failed_ = false;
    emit started(queued.id, running_request_);
    // The request works on a copy of the settings: a change made meanwhile applies to the next one.
    runner_.start(
        [this, id = queued.id, command_type = queued.request.command_type,
         sentence = std::move(queued.sentence), settings = config_.record(),
         screens = screens_ ? screens_() : std::vector<ScreenPlace>{}](std::stop_token stop) mutable {
            const EventSink report = [this, id](RequestEvent happened) { post(id, std::move(happened)); };
            RequestContext context{
                std::move(settings), command_type, session_, monitors_, chat_history_, report, stop,
                std::move(screens),  &undo_};
            return run_request(context, sentence);
        });
}

void Assistant::start_next() {
    if (busy() || waiting_.empty()) return;
    Queued next = std::move(waiting_.front());
    waiting_.pop_front();
    start(std::move(next));
}

void Assistant::end(RequestEnd how) {
    const RequestId id = *running_;
    const Request request = std::move(running_request_);
    running_.reset();
    emit finished(id, request, how);
    // Fragments nobody showed (no window) are of no use to the next request.
    const std::lock_guard lock(fragments_mutex_);
    fragments_.clear();
    fragments_queued_ = false;
}

void Assistant::post(RequestId id, RequestEvent happened) {
    if (auto* fragment = std::get_if<event::Fragment>(&happened)) {
        {
            const std::lock_guard lock(fragments_mutex_);
            fragments_ += fragment->text;
            if (fragments_queued_) return;
            fragments_queued_ = true;
        }
        QMetaObject::invokeMethod(
            this, [this, id] { emit fragments_ready(id); }, Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, id, happened = std::move(happened)] {
            if (is_failure(happened)) running_failed_ = true;
            emit this->happened(id, happened);
        },
        Qt::QueuedConnection);
}

std::string Assistant::take_fragments() {
    const std::lock_guard lock(fragments_mutex_);
    fragments_queued_ = false;
    return std::exchange(fragments_, std::string());
}

void Assistant::cancel() { runner_.cancel(); }

void Assistant::cancel_all() {
    std::deque<Queued> dropped = std::exchange(waiting_, {});
    for (Queued& queued : dropped) {
        emit happened(queued.id, event::Failed{Failure{Failure::Kind::cancelled, {}, {}, {}}});
        emit finished(queued.id, queued.request, RequestEnd{std::nullopt, false});
    }
    cancel();
}
