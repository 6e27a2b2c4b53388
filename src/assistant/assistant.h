// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QStringList>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "assistant/config.h"
#include "assistant/request_runner.h"
#include "dispatch/display_commands.h"
#include "dispatch/request_events.h"
#include "dispatch/submit_command.h"
#include "dispatch/tool_route.h"
#include "llm/chat_client.h"

class SceneLibrary;
class SceneStore;
struct Schedule;

// Who asked for a request.
// Who asked: the window (or its tray icon), D-Bus, the command line, or a schedule that came due.
enum class Origin { window, dbus, command_line, schedule };

struct Request {
    std::string sentence;
    CommandType command_type = CommandType::ddc_ci;
    Origin origin = Origin::window;
    // Carried out as it stands, over DDC/CI, instead of reading the sentence: a scene to run or to save.
    std::optional<ToolCall> call = std::nullopt;
    // A tool function named by a caller of the core, checked when it runs and then carried out as `call`.
    std::optional<OfferedCall> offered = std::nullopt;
};

using RequestId = std::uint64_t;

// How a request ended.
struct RequestEnd {
    // How its run ended; nothing for a request that never ran: refused for a missing setting, or dropped
    // while it waited.
    std::optional<RequestOutcome> ran;
    // Nothing failed: no error was shown, no setting was missing, it was not cancelled.
    bool ok = false;
};

// The program's core, which the window, the command line and D-Bus drive alike: it owns the settings, the
// conversation, the worker and a queue of requests. Requests run one at a time, in the order submitted;
// what each one does comes back as typed events, on this object's thread, tagged with its id, never before
// submit() has returned the id: started(), then happened() for each event in order (a streamed reply's
// fragments wait in take_fragments()), then finished(). A request refused for a missing setting gets
// refused() and finished() only, from the event loop's next round. A
// caller follows its request with a RequestObserver.
class Assistant : public QObject {
    Q_OBJECT

public:
    // Requests that may wait behind the running one; beyond that a request is refused as busy.
    static constexpr std::size_t MAX_WAITING = 8;

    Assistant(ChatSession& session, MonitorFacility& monitors, QObject* parent = nullptr);
    ~Assistant() override;

    Config& config() { return config_; }
    const Config& config() const { return config_; }

    // Takes a request and gives its id; its events follow from the event loop. Nothing when MAX_WAITING
    // requests wait already: nothing is queued then.
    std::optional<RequestId> submit(Request request);

    // Reads the scenes file beside the settings file, once the settings' place is known; until then no
    // scene is known and the service is offered no scene functions. Scenes changed later on disk are
    // read again before they are next used.
    void load_scenes();
    bool has_scenes() const { return scenes_ != nullptr; }

    // Runs the scene named `name` (letter case aside) as a request, over DDC/CI whatever the window's
    // command type: its id before any signal, nothing when busy as for submit(). A scene that does not
    // exist fails the request.
    std::optional<RequestId> submit_scene(const QString& name, Origin origin = Origin::window);
    // Saves, as a request (the monitors are read on the worker), the brightness, contrast, colour preset and
    // volume each monitor has now as the scene `name`, replacing one of that name.
    std::optional<RequestId> submit_save_scene(const QString& name, Origin origin = Origin::window);

    // Runs the tool function `call` names (one of intent_tools() or, with scenes, scene_tools()) as a
    // request over DDC/CI, its monitor ids those of the monitor list: its id, or nothing when busy. A call
    // that does not fit its function fails the request and touches nothing. Shown as the function's name and
    // its arguments.
    std::optional<RequestId> submit_tool_call(OfferedCall call, Origin origin);

    // The scenes' names, in the file's order; none before load_scenes().
    QStringList scene_names() const;
    // The scenes and schedules as they are now, for a dialog to show.
    SceneStore scene_store() const;
    // Edits of the scenes file that reach no monitor, made at once; each gives why it was refused, or
    // nothing. scenes_changed() follows a change.
    std::optional<QString> rename_scene(const QString& name, const QString& new_name);
    std::optional<QString> delete_scene(const QString& name);
    std::optional<QString> add_schedule(const Schedule& schedule);
    // `index` into scene_store().schedules().
    std::optional<QString> delete_schedule(std::size_t index);

    // With KEY_IN_KEYRING, reads the API key from the keyring into the settings, unless they hold one
    // already; key_read() follows once the keyring has answered, whatever it answered (an empty or failing
    // keyring says so itself).
    void read_key();

    // Stops the running request at its next safe point: at once during a wait for the service, after the
    // device step in progress otherwise.
    void cancel();
    // Cancels the running request and ends every waiting one as cancelled: the program is closing.
    void cancel_all();
    // A request runs or waits.
    bool busy() const { return running_.has_value(); }
    std::optional<RequestId> running() const { return running_; }
    std::size_t waiting() const { return waiting_.size(); }

    // The conversation so far; for reading between requests only.
    const Messages& chat_history() const { return chat_history_; }

    // The fragments of a streamed reply that arrived since the last call, in order. Whoever shows them
    // takes them before handling the next happened().
    std::string take_fragments();

    // Where the window system shows each screen, asked on this thread when a request starts; none by
    // default (no window).
    void set_screen_source(std::function<std::vector<ScreenPlace>()> source) { screens_ = std::move(source); }

    // For the end of the program: waits up to `limit` for a request's work in progress, without the event
    // loop. Gives whether the worker is idle.
    bool wait_for_worker(std::chrono::milliseconds limit) const { return runner_.wait_for_worker(limit); }

signals:
    void started(RequestId id, const Request& request);
    void refused(RequestId id, const Request& request, MissingSetting missing);
    void happened(RequestId id, const RequestEvent& event);
    // Fragments wait for take_fragments(); not signalled again until they are taken.
    void fragments_ready(RequestId id);
    void finished(RequestId id, const Request& request, RequestEnd end);
    // The keyring has answered read_key(); the key it held, if any, is in the settings.
    void key_read();
    // The scenes or schedules changed: by a request, an edit above, or the file changed on disk.
    void scenes_changed();

private:
    struct Queued {
        RequestId id;
        Request request;
        Sentence sentence;
    };

    // The worker is taken by `queued` now; it starts from the event loop, after submit() has returned.
    void reserve(Queued queued);
    void start();
    void start_next();
    // Queues `happened` from the worker to this object's thread.
    void post(RequestId id, RequestEvent happened);
    void end(RequestEnd end);
    std::optional<QString> edit_scenes(const std::function<std::optional<std::string>(SceneStore&)>& edit);

    Config config_;
    ChatSession& session_;
    MonitorFacility& monitors_;
    Messages chat_history_ = initial_chat_history();
    UndoStack undo_;
    std::unique_ptr<SceneLibrary> scenes_;
    std::function<std::vector<ScreenPlace>()> screens_;

    RequestId last_id_ = 0;
    std::optional<RequestId> running_;
    // The request that holds the worker but has not started yet.
    std::optional<Queued> starting_;
    Request running_request_;
    bool running_failed_ = false;
    std::deque<Queued> waiting_;

    std::mutex fragments_mutex_;
    std::string fragments_;
    bool fragments_queued_ = false;

    // Declared after what the requests use, so that it is destroyed, and waits for the worker, first.
    RequestRunner runner_;
};
