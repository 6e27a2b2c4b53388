// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_chat_server.h"

// The scripted chat-completions service over plain HTTP/1.1 on raw sockets, one thread per connection,
// for the life of the object. Each reply is written byte for byte, so that the faults a real service or
// network can produce are produced exactly: a malformed status line, a body shorter than the length it
// declares, a hang-up, a body trickled out byte by byte. Connections stay open between requests unless
// a reply hangs up.
class FaultServer : public ScriptedChatServer {
public:
    FaultServer();
    ~FaultServer();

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

    int listener_ = -1;
    int wake_fd_ = -1;  // readable once the server stops or goes down, which wakes every waiting thread
    std::atomic<bool> down_{false};
    std::jthread acceptor_;

    mutable std::mutex workers_mutex_;
    std::vector<std::jthread> workers_;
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
