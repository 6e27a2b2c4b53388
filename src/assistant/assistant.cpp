// SPDX-License-Identifier: GPL-3.0-or-later
#include "assistant/assistant.h"

#include <QMetaObject>
#include <QPointer>
#include <utility>

#include "scenes/scene_library.h"
#include "settings/key_store.h"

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
    Sentence sentence;
    if (request.call || request.offered) {
        sentence.text = request.sentence;
        sentence.call = request.call;
        sentence.offered = request.offered;
    } else {
        std::vector<std::string> scenes;
        if (scenes_) scenes = scenes_->scene_names();
        sentence = read_sentence(config_.record(), request.sentence, scenes);
    }
    // Scenes set monitors: DDC/CI, whatever the window's choice.
    if (sentence.call || sentence.offered) request.command_type = CommandType::ddc_ci;
    if (const std::optional<MissingSetting> missing =
            missing_setting(config_.record(), request.command_type, sentence)) {
        QMetaObject::invokeMethod(
            this,
            [this, id, request = std::move(request), missing = *missing] {
                emit refused(id, request, missing);
                emit finished(id, request, RequestEnd{std::nullopt, false});
            },
            Qt::QueuedConnection);
        return id;
    }
    Queued queued{id, std::move(request), std::move(sentence)};
    if (busy()) {
        waiting_.push_back(std::move(queued));
    } else {
        reserve(std::move(queued));
    }
    return id;
}

void Assistant::load_scenes() {
    // Told from whichever thread changed them; signalled on this object's.
    // Queued to this object, which drops the call if the object is gone; the worker that may change the
    // scenes ends before the library does.
    scenes_ = std::make_unique<SceneLibrary>(
        [this] { QMetaObject::invokeMethod(this, &Assistant::scenes_changed, Qt::QueuedConnection); });
    emit scenes_changed();
}

std::optional<RequestId> Assistant::submit_scene(const QString& name, Origin origin) {
    return submit(Request{name.toStdString(), CommandType::ddc_ci, origin, RunSceneCall{name.toStdString()}});
}

std::optional<RequestId> Assistant::submit_save_scene(const QString& name, Origin origin) {
    return submit(Request{name.toStdString(), CommandType::ddc_ci, origin,
                          SaveSceneCall{name.toStdString(), std::nullopt}});
}

std::optional<RequestId> Assistant::submit_tool_call(OfferedCall call, Origin origin) {
    std::string shown = call.function;
    if (!call.arguments.is_null())
        shown += " " + call.arguments.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    Request request{std::move(shown), CommandType::ddc_ci, origin};
    request.offered = std::move(call);
    return submit(std::move(request));
}

QStringList Assistant::scene_names() const {
    QStringList names;
    if (!scenes_) return names;
    for (const std::string& name : scenes_->scene_names()) names << QString::fromStdString(name);
    return names;
}

SceneStore Assistant::scene_store() const { return scenes_ ? scenes_->store() : SceneStore{}; }

std::optional<QString> Assistant::edit_scenes(
    const std::function<std::optional<std::string>(SceneStore&)>& edit) {
    if (!scenes_) return tr("The scenes file is not loaded.");
    if (const std::optional<std::string> refused = scenes_->edit(edit))
        return QString::fromStdString(*refused);
    return std::nullopt;
}

std::optional<QString> Assistant::rename_scene(const QString& name, const QString& new_name) {
    return edit_scenes(
        [&](SceneStore& store) { return store.rename_scene(name.toStdString(), new_name.toStdString()); });
}

std::optional<QString> Assistant::delete_scene(const QString& name) {
    return edit_scenes([&](SceneStore& store) { return store.delete_scene(name.toStdString()); });
}

std::optional<QString> Assistant::add_schedule(const Schedule& schedule) {
    return edit_scenes([&](SceneStore& store) { return store.add_schedule(schedule); });
}

std::optional<QString> Assistant::delete_schedule(std::size_t index) {
    return edit_scenes([&](SceneStore& store) { return store.delete_schedule(index); });
}

void Assistant::read_key() {
    if (!key_in_keyring(config_.record())) {
        QMetaObject::invokeMethod(this, &Assistant::key_read, Qt::QueuedConnection);
        return;
    }
    read_key_from_keyring([guard = QPointer<Assistant>(this)](const std::optional<std::string>& key) {
        if (!guard) return;
        // A key the file still holds, or one saved meanwhile, stays.
        if (key && guard->config_.record().llm_api_key().empty())
            guard->config_.set_text(Setting::llm_api_key, *key);
        emit guard->key_read();
    });
}

void Assistant::reserve(Queued queued) {
    running_ = queued.id;
    starting_ = std::move(queued);
    QMetaObject::invokeMethod(this, &Assistant::start, Qt::QueuedConnection);
}

void Assistant::start() {
    if (!starting_) return;  // cancelled before it started
    Queued queued = std::move(*starting_);
    starting_.reset();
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
                std::move(settings), command_type, session_,     monitors_, chat_history_, report, stop,
                std::move(screens),  &undo_,       scenes_.get()};
            return run_request(context, sentence);
        });
}

void Assistant::start_next() {
    if (busy() || waiting_.empty()) return;
    Queued next = std::move(waiting_.front());
    waiting_.pop_front();
    reserve(std::move(next));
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

void Assistant::cancel() {
    if (starting_) {
        // Ends as a request cancelled before it began: no started(), as for one that waited.
        Queued dropped = std::move(*starting_);
        starting_.reset();
        running_.reset();
        emit happened(dropped.id, event::Failed{Failure{Failure::Kind::cancelled, {}, {}, {}}});
        emit finished(dropped.id, dropped.request, RequestEnd{std::nullopt, false});
        start_next();
        return;
    }
    runner_.cancel();
}

void Assistant::cancel_all() {
    std::deque<Queued> dropped = std::exchange(waiting_, {});
    if (starting_) {
        dropped.push_front(std::move(*starting_));
        starting_.reset();
        running_.reset();
    }
    for (Queued& queued : dropped) {
        emit happened(queued.id, event::Failed{Failure{Failure::Kind::cancelled, {}, {}, {}}});
        emit finished(queued.id, queued.request, RequestEnd{std::nullopt, false});
    }
    cancel();
}
