// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <string>

#include "assistant/assistant.h"
#include "assistant/response_text.h"

// One request of the core followed from its id, worded as the response box words it. Every caller (the
// window, D-Bus, the command line) follows its requests with one, so each says the same; its signals
// come after the text has taken the event, for what a caller does besides (LEDs, a reply, an exit status).
class RequestObserver : public QObject {
    Q_OBJECT

public:
    RequestObserver(Assistant& assistant, RequestId id, QObject* parent = nullptr);
    // Follows whichever request the core runs, from its start, and a request refused while none runs:
    // what a window shows.
    explicit RequestObserver(Assistant& assistant, QObject* parent = nullptr);

    RequestId id() const { return id_; }
    bool ended() const { return ended_; }
    ResponseText& response() { return response_; }
    const ResponseText& response() const { return response_; }
    std::string text() const { return response_.text(); }

    // A streamed reply's fragments are for one taker (the window, which shows the reply as it grows): this
    // observer takes them, also before each event it words, so that they stand where they arrived.
    void set_takes_fragments(bool takes) { takes_fragments_ = takes; }
    // Appends the streamed fragments that arrived since the last call, and gives them.
    std::string take_fragments();

signals:
    void started(const Request& request);
    void refused(const Request& request, MissingSetting missing);
    void happened(const RequestEvent& event);
    void fragments_ready();
    void finished(const Request& request, RequestEnd end);

private:
    void connect_to_assistant();
    // Follows `id` from now on, with a fresh text.
    void adopt(RequestId id);

    Assistant& assistant_;
    RequestId id_ = 0;
    bool follows_running_ = false;
    bool ended_ = false;
    bool takes_fragments_ = false;
    ResponseText response_;
};
