// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;                                          // without the query
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, without the server's own notes
    std::string body;
    int remote_port = -1;  // the client's port: equal ports mean one reused connection

    // The value of the header `name` (any case), empty when it was not sent.
    std::string header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

// One write of a reply sent in pieces.
struct StreamPiece {
    std::string bytes;
    std::chrono::milliseconds pause{0};  // waited before the piece goes out
    bool held = false;                   // goes out only once the test calls release_held()
};

// What the server answers to one request. The faults at the end can only be sent by FaultServer, which
// writes its replies byte for byte; LoopbackChatServer refuses a reply that asks for one.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location;                // sent as a Location header when not empty
    std::chrono::milliseconds delay{0};  // waited before answering
    // Sent in place of `body` when not empty: each piece as one chunk of a chunked reply, as a service
    // streaming its reply does.
    std::vector<StreamPiece> pieces;
    // The connection is closed after the last piece, without the chunk that ends the reply.
    bool cut_after_pieces = false;
    // Called on the server's thread just before piece `index` is written, for a benchmark to time it.
    std::function<void(std::size_t index)> before_piece;

    // Sent in place of "HTTP/1.1 {status} {reason}" when not empty, malformed if need be.
    std::string status_line;
    // The Content-Length sent; the body's own size when unset.
    std::optional<std::size_t> declared_length;
    // Hang up once the reply (or as much of it as is given) has been sent.
    bool hang_up = false;
    // Hang up on receiving the request, without answering at all.
    bool hang_up_before_reply = false;
    // Pause before each byte of the body; zero sends it in one go.
    std::chrono::milliseconds trickle{0};

    // A chat-completions answer whose choices[0].message.content is `content`.
    static ScriptedReply content(std::string_view content);
    // A chat-completions answer calling the functions given, each as {name, arguments as JSON text}.
    static ScriptedReply tool_calls(const std::vector<std::pair<std::string, std::string>>& functions);
    static ScriptedReply raw(int status, std::string body, std::string content_type = "text/plain");
    // A JSON reply under the status line "HTTP/1.1 {code} {reason}", whatever the reason.
    static ScriptedReply with_reason(int code, std::string_view reason, std::string body = {});
    // A 200 reply of Content-Type text/event-stream sent as `pieces`.
    static ScriptedReply event_stream(std::vector<StreamPiece> pieces);
    // A streamed reply: a role-only first event, one event per fragment `pause` apart, then "[DONE]".
    static ScriptedReply streamed_content(const std::vector<std::string>& fragments,
                                          std::chrono::milliseconds pause = std::chrono::milliseconds(0));

    bool asks_for_fault() const;
};

// What every chat-completions test server shares, whatever its transport: a service on 127.0.0.1 at a
// free port that records every request on any path and answers it with the next queued reply, or the
// standing reply once the queue is empty (at first: content "ok").
class ScriptedChatServer {
public:
    ScriptedChatServer(const ScriptedChatServer&) = delete;
    ScriptedChatServer& operator=(const ScriptedChatServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}/v1/chat/completions" (or https).
    std::string url() const { return url_for("/v1/chat/completions"); }
    std::string url_for(std::string_view path) const;

    void reply_with_content(std::string_view content) { reply_with(ScriptedReply::content(content)); }
    void reply_with(ScriptedReply reply);
    void queue_content(std::string_view content) { queue(ScriptedReply::content(content)); }
    void queue(ScriptedReply reply);

    std::vector<RecordedRequest> requests() const;

    // Lets every piece marked `held` go out, now and from then on.
    void release_held();

protected:
    // `can_send_faults`: whether the transport can send the faults a ScriptedReply may ask for.
    ScriptedChatServer(std::string scheme, bool can_send_faults);
    ~ScriptedChatServer() = default;

    void set_port(int port) { port_ = port; }
    // Records `request` and gives the reply it is due.
    ScriptedReply take_reply(RecordedRequest request);
    // Sleeps for `delay`; false when the server is stopping meanwhile, which cuts the sleep short.
    bool pause(std::chrono::milliseconds delay);
    // Wakes every pause and keeps later ones from sleeping; the transport calls it before joining its
    // threads.
    void stop_pausing();
    // Waits until release_held() has been called; false when the server is stopping meanwhile.
    bool wait_for_release();

private:
    void check_sendable(const ScriptedReply& reply) const;

    const std::string scheme_;
    const bool can_send_faults_;
    int port_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
    bool released_ = false;
    ScriptedReply standing_;
    std::deque<ScriptedReply> queued_;
    std::vector<RecordedRequest> requests_;
};

// The server-sent event of a streamed chat-completions reply whose delta carries `content`.
std::string delta_event(std::string_view content);
// The first event of a streamed reply, which names the role and carries no text.
std::string role_event();
inline constexpr std::string_view DONE_EVENT = "data: [DONE]\n\n";

// Compares header names as HTTP does, without regard to case.
bool same_header_name(std::string_view a, std::string_view b);
