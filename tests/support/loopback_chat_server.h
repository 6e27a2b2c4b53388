#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, without the server's own notes
    std::string body;
    int remote_port = -1;  // the client's port: equal ports mean one reused connection

    // The value of the header `name` (any case), empty when it was not sent.
    std::string header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

// What the server answers to one request.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string location;                // sent as a Location header when not empty
    std::chrono::milliseconds delay{0};  // waited before answering

    // A chat-completions answer whose choices[0].message.content is `content`.
    static ScriptedReply content(std::string_view content);
    static ScriptedReply raw(int status, std::string body, std::string content_type = "text/plain");
};

// A chat-completions service on 127.0.0.1 at a free port, served from a background thread for the life
// of the object. Every request on any path is recorded; the answer is the next queued reply, or the
// standing reply once the queue is empty (at first: content "ok").
class LoopbackChatServer {
public:
    enum class Scheme { http, https };

    // The https server presents a self-signed certificate for 127.0.0.1 made at construction.
    explicit LoopbackChatServer(Scheme scheme = Scheme::http);
    // An https server presenting `cert`, for a caller that must know the certificate to trust it.
    LoopbackChatServer(X509* cert, EVP_PKEY* key);
    ~LoopbackChatServer();
    LoopbackChatServer(const LoopbackChatServer&) = delete;
    LoopbackChatServer& operator=(const LoopbackChatServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}/v1/chat/completions" (or https).
    std::string url() const { return url_for("/v1/chat/completions"); }
    std::string url_for(std::string_view path) const;

    void reply_with_content(std::string_view content) { reply_with(ScriptedReply::content(content)); }
    void reply_with(ScriptedReply reply);
    void queue_content(std::string_view content) { queue(ScriptedReply::content(content)); }
    void queue(ScriptedReply reply);

    std::vector<RecordedRequest> requests() const;
    // TLS handshakes begun since the server started; always 0 over http.
    long tls_handshakes() const;

private:
    LoopbackChatServer(Scheme scheme, std::unique_ptr<httplib::Server> server);

    // Records `request` and gives the reply it is due.
    ScriptedReply take_reply(RecordedRequest request);
    // Sleeps for `delay`, cut short when the server is being destroyed.
    void pause(std::chrono::milliseconds delay);

    Scheme scheme_;
    std::unique_ptr<httplib::Server> server_;
    SSL_CTX* tls_ = nullptr;  // owned by server_ when https
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> listen_returned_{false};

    mutable std::mutex mutex_;
    std::condition_variable stopping_changed_;
    bool stopping_ = false;
    ScriptedReply standing_;
    std::deque<ScriptedReply> queued_;
    std::vector<RecordedRequest> requests_;
};
