// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/request_runner.h"
#include "dispatch/submit_command.h"
#include "llm/chat_client.h"
#include "settings/settings.h"

// Carries out the window's requests on the worker: it owns the conversation and uses the run's HTTP session
// and monitors, which only the worker touches while a request runs. A request takes its values when it
// starts and answers only through outcome(), on the window's thread, in the order things happened, the
// last one being outcome::Finished.
class RequestController : public QObject {
    Q_OBJECT

public:
    RequestController(ChatSession& session, MonitorFacility& monitors, QObject* parent = nullptr);

    // Starts a request for `sentence` and returns true, or returns false and starts nothing while one runs.
    // `screens` tells where the window system shows each monitor.
    bool start(std::string sentence, CommandType command_type, Settings settings,
               std::vector<ScreenPlace> screens = {});
    // Stops the running request at its next safe point: at once during a wait for the service, after
    // the device step in progress otherwise.
    void cancel() { runner_.cancel(); }
    bool busy() const { return runner_.busy(); }

    // The conversation so far; for reading between requests only.
    const Messages& chat_history() const { return chat_history_; }

    // The fragments of a streamed reply that arrived since the last call, in order.
    std::string take_fragments();

signals:
    // Everything a request reports but the fragments of a streamed reply.
    void outcome(const Outcome& outcome);
    // Fragments are waiting for take_fragments(); not signalled again until they are taken.
    void fragments_ready();

private:
    // Queues `happened` to this object's thread. Fragments of a streamed reply can come far faster than a
    // window shows them: they wait here until the window takes them, and only the first of them wakes it.
    void post(Outcome happened);

    std::mutex fragments_mutex_;
    std::string fragments_;
    bool fragments_queued_ = false;

    ChatSession& session_;
    MonitorFacility& monitors_;
    Messages chat_history_ = initial_chat_history();
    // Declared after what the requests use, so that it is destroyed, and waits for the worker, first.
    RequestRunner runner_;
};
