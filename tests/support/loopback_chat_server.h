// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/scripted_chat_server.h"

namespace httplib {
class Server;
}

// The scripted chat-completions service over http or https, served by cpp-httplib from a background
// thread for the life of the object. It sends well-formed replies only; FaultServer sends the faults.
class LoopbackChatServer : public ScriptedChatServer {
public:
    enum class Scheme { http, https };

    // The https server presents a self-signed certificate for 127.0.0.1 made at construction.
    explicit LoopbackChatServer(Scheme scheme = Scheme::http);
    // An https server presenting `cert`, for a caller that must know the certificate to trust it.
    LoopbackChatServer(X509* cert, EVP_PKEY* key);
    ~LoopbackChatServer();

    // TLS handshakes begun since the server started; always 0 over http.
    long tls_handshakes() const;

private:
    LoopbackChatServer(Scheme scheme, std::unique_ptr<httplib::Server> server);

    std::unique_ptr<httplib::Server> server_;
    SSL_CTX* tls_ = nullptr;  // owned by server_ when https
    std::thread thread_;
    std::atomic<bool> listen_returned_{false};
};
