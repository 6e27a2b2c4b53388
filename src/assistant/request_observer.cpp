// SPDX-License-Identifier: GPL-3.0-or-later
#include "assistant/request_observer.h"

RequestObserver::RequestObserver(Assistant& assistant, RequestId id, QObject* parent)
    : QObject(parent), assistant_(assistant), id_(id) {
    connect_to_assistant();
}

RequestObserver::RequestObserver(Assistant& assistant, QObject* parent)
    : QObject(parent), assistant_(assistant), follows_running_(true) {
    connect_to_assistant();
}

void RequestObserver::adopt(RequestId id) {
    id_ = id;
    ended_ = false;
    response_ = ResponseText{};
}

void RequestObserver::connect_to_assistant() {
    Assistant& assistant = assistant_;
    connect(&assistant, &Assistant::started, this, [this](RequestId from, const Request& request) {
        if (follows_running_) adopt(from);
        if (from != id_) return;
        response_.start();
        emit started(request);
    });
    connect(&assistant, &Assistant::refused, this,
            [this](RequestId from, const Request& request, MissingSetting missing) {
                // Another caller's refusal does not take the place of the request that runs.
                if (follows_running_ && !assistant_.busy()) adopt(from);
                if (from != id_) return;
                response_.refuse(missing);
                emit refused(request, missing);
            });
    connect(&assistant, &Assistant::happened, this, [this](RequestId from, const RequestEvent& happened) {
        if (from != id_) return;
        // The fragments waiting now came after the start of the reply and before anything else.
        const bool reply_begins = std::holds_alternative<event::Replying>(happened);
        if (takes_fragments_ && !reply_begins) take_fragments();
        response_.apply(happened);
        if (takes_fragments_ && reply_begins) take_fragments();
        emit this->happened(happened);
    });
    connect(&assistant, &Assistant::fragments_ready, this, [this](RequestId from) {
        if (from == id_) emit fragments_ready();
    });
    connect(&assistant, &Assistant::finished, this,
            [this](RequestId from, const Request& request, RequestEnd end) {
                if (from != id_) return;
                if (takes_fragments_) take_fragments();
                ended_ = true;
                emit finished(request, end);
            });
}

std::string RequestObserver::take_fragments() {
    std::string fragments = assistant_.take_fragments();
    response_.append_fragments(fragments);
    return fragments;
}
