#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// What the server does with one request, written byte for byte on the socket so that the faults a real
// service or network can produce are produced exactly: a status line and headers, a body that may be
// shorter than the length it declares, a hang-up, a body trickled out byte by byte.
struct FaultReply {
    std::string status_line = "HTTP/1.1 200 OK";
    std::string body;
    // The Content-Length sent; the body's own size when unset.
    std::optional<std::size_t> declared_length;
    // Hang up once the reply (or as much of it as is given) has been sent.
    bool hang_up = false;
    // Hang up on receiving the request, without answering at all.
    bool hang_up_before_reply = false;
    // Pause before each byte of the body; zero sends it in one go.
    std::chrono::milliseconds trickle{0};

    // A chat-completions answer whose choices[0].message.content is `content`.
    static FaultReply content(std::string_view content);
    static FaultReply status(int code, std::string_view reason, std::string body = {});
};

// A plain HTTP/1.1 server on 127.0.0.1 at a free port, one thread per connection, for the life of the
// object. Each request is answered with the next queued reply, or the standing reply once the queue is
// empty (at first: content "ok"). Connections stay open between requests unless a reply hangs up.
class FaultServer {
public:
    FaultServer();
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}/v1/chat/completions".
    std::string url() const;

    void queue(FaultReply reply);
    void reply_with(FaultReply reply);

    // The bodies of the requests received so far, in order of arrival.
    std::vector<std::string> request_bodies() const;
    int connections() const;

    // The service goes down as a crashed one does: every open connection is reset, and the port
    // refuses connections from then on. Returns once that is so. Call it between requests.
    void go_down();

private:
    void accept_connections(std::stop_token stop);
    void serve(int connection, std::stop_token stop);
    // Waits until `connection` is readable; false when the server is stopping or going down (which
    // resets the connection), or the peer is gone.
    bool wait_readable(int connection, std::stop_token stop) const;
    // Sleeps for `delay`; false when the server is stopping meanwhile.
    bool pause(std::chrono::milliseconds delay, std::stop_token stop);
    FaultReply take_reply(std::string body);

    int listener_ = -1;
    int wake_fd_ = -1;  // readable once the server stops or goes down, which wakes every waiting thread
    std::atomic<bool> down_{false};
    int port_ = -1;
    std::jthread acceptor_;

    mutable std::mutex mutex_;
    std::condition_variable_any stopping_;
    std::vector<std::jthread> workers_;
    std::vector<int> sockets_;
    FaultReply standing_ = FaultReply::content("ok");
    std::deque<FaultReply> queued_;
    std::vector<std::string> bodies_;
};

// A local port on which a socket is bound but does not listen, so a connection to it is refused;
// held for the life of the object so that nothing else takes the port meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::string url() const;

private:
    int socket_ = -1;
    int port_ = -1;
};
