// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/scripted_chat_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

// A proxy from the environment would take loopback requests away from the server.
void bypass_proxy_for_loopback() {
    // A static local's initializer runs once, even with several threads, so only the first server
    // constructed touches the environment.
    static const bool done = [] {
        // The upper-case variable is consulted only when the lower-case one is unset; a lower-case
        // one that is set but empty still wins.
        const char* lower = std::getenv("no_proxy");
        const char* upper = std::getenv("NO_PROXY");
        std::string list = lower != nullptr ? lower : (upper != nullptr ? upper : "");
        if (list.find("127.0.0.1") == std::string::npos) {
            list += list.empty() ? "127.0.0.1" : ",127.0.0.1";
            setenv("no_proxy", list.c_str(), 1);
        }
        return true;
    }();
    static_cast<void>(done);
}

}  // namespace

bool same_header_name(std::string_view a, std::string_view b) {
    // The size check comes first because std::equal takes its length from `a` alone and would read
    // past a shorter `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The first match wins. An absent header and an empty one both give "", and header_count() tells
// them apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_header_name(key, name)) return value;
    }
    return {};
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [name](const auto& h) { return same_header_name(h.first, name); }));
}

ScriptedReply ScriptedReply::content(std::string_view content) {
    nlohmann::json body = {
        {"choices", nlohmann::json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
    ScriptedReply reply;
    reply.body = body.dump();
    return reply;
}

// Ids follow the order of `functions`: call_1, call_2 and so on. Arguments go in as a string, not
// as parsed JSON, so malformed arguments can be scripted too.
ScriptedReply ScriptedReply::tool_calls(const std::vector<std::pair<std::string, std::string>>& functions) {
    nlohmann::json calls = nlohmann::json::array();
    int n = 0;
    for (const auto& [name, arguments] : functions) {
        calls.push_back({{"id", "call_" + std::to_string(++n)},
                         {"type", "function"},
                         {"function", {{"name", name}, {"arguments", arguments}}}});
    }
    const nlohmann::json body = {
        {"choices",
         {{{"index", 0},
           {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}},
           {"finish_reason", "tool_calls"}}}}};
    ScriptedReply reply;
    reply.body = body.dump();
    return reply;
}

ScriptedReply ScriptedReply::raw(int status, std::string body, std::string content_type) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

// Setting status_line makes asks_for_fault() true, so a server built without fault support rejects
// this reply.
ScriptedReply ScriptedReply::with_reason(int code, std::string_view reason, std::string body) {
    ScriptedReply reply;
    reply.status = code;
    reply.status_line = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason);
    reply.body = std::move(body);
    return reply;
}

ScriptedReply ScriptedReply::event_stream(std::vector<StreamPiece> pieces) {
    ScriptedReply reply;
    reply.content_type = "text/event-stream";
    reply.pieces = std::move(pieces);
    return reply;
}

// Two fragments make four pieces: the role event, two deltas and the end marker, of which the last
// three carry `pause`.
ScriptedReply ScriptedReply::streamed_content(const std::vector<std::string>& fragments,
                                              std::chrono::milliseconds pause) {
    std::vector<StreamPiece> pieces = {{role_event()}};
    for (const std::string& fragment : fragments) pieces.push_back({delta_event(fragment), pause});
    pieces.push_back({std::string(DONE_EVENT), pause});
    return event_stream(std::move(pieces));
}

// dump() escapes newlines inside `content`, so only the blank line at the end closes the event. It
// throws on invalid UTF-8, so a fragment must not split a multi-byte character.
std::string delta_event(std::string_view content) {
    const nlohmann::json event = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"choices", nlohmann::json::array(
                        {{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}})}};
    return "data: " + event.dump() + "\n\n";
}

std::string role_event() {
    return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,)"
           R"("delta":{"role":"assistant"},"finish_reason":null}]})"
           "\n\n";
}

// A new fault field has to be added here, or check_sendable() lets it through. cut_after_pieces is
// left out because LoopbackChatServer can carry it out.
bool ScriptedReply::asks_for_fault() const {
    return !status_line.empty() || declared_length.has_value() || hang_up || hang_up_before_reply ||
           trickle.count() != 0;
}

ScriptedChatServer::ScriptedChatServer(std::string scheme, bool can_send_faults)
    : scheme_(std::move(scheme)), can_send_faults_(can_send_faults), standing_(ScriptedReply::content("ok")) {
    bypass_proxy_for_loopback();
}

std::string ScriptedChatServer::url_for(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// The check throws before anything changes, leaving the former standing reply in force. Replies
// already queued still go out first.
void ScriptedChatServer::reply_with(ScriptedReply reply) {
    check_sendable(reply);
    const std::lock_guard lock(mutex_);
    standing_ = std::move(reply);
}

void ScriptedChatServer::queue(ScriptedReply reply) {
    check_sendable(reply);
    const std::lock_guard lock(mutex_);
    queued_.push_back(std::move(reply));
}

std::vector<RecordedRequest> ScriptedChatServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

// Recording and choosing share one lock, so the order of requests() matches the order in which
// queued replies were handed out. With A and B queued, three requests get A, B and the standing
// reply, which is copied and so never runs out.
ScriptedReply ScriptedChatServer::take_reply(RecordedRequest request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (queued_.empty()) return standing_;
    ScriptedReply reply = std::move(queued_.front());
    queued_.pop_front();
    return reply;
}

// The flag is set under the mutex so that a thread about to wait cannot miss the notification.
// Nothing here clears it, so pieces held later pass at once.
void ScriptedChatServer::release_held() {
    {
        const std::lock_guard lock(mutex_);
        released_ = true;
    }
    stopping_changed_.notify_all();
}

// Stopping outranks release: when both are set this returns false and the reply is abandoned.
bool ScriptedChatServer::wait_for_release() {
    std::unique_lock lock(mutex_);
    stopping_changed_.wait(lock, [this] { return stopping_ || released_; });
    return !stopping_;
}

// True means the whole delay passed, false that the server is stopping. A release also wakes this
// wait, but the predicate ignores it and the remaining time is still served.
bool ScriptedChatServer::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !stopping_changed_.wait_for(lock, delay, [this] { return stopping_; });
}

// A derived server calls this before joining its threads; a handler waiting on a held piece would
// otherwise block the join.
void ScriptedChatServer::stop_pausing() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_changed_.notify_all();
}

// Runs in the thread that scripts the reply, so the exception reaches the test itself rather than
// a request handler.
void ScriptedChatServer::check_sendable(const ScriptedReply& reply) const {
    // Sent without its fault, the reply would pass a test that the fault should have failed.
    if (!can_send_faults_ && reply.asks_for_fault())
        throw std::invalid_argument("this server cannot send faults; use FaultServer");
}
