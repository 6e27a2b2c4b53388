#pragma once

#include <openssl/types.h>

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

// A chat-completions service on 127.0.0.1 that answers every request at once: the next queued content,
// or the standing one. Unlike the test fixture it sends with TCP_NODELAY, so a reply's second segment
// does not wait some 40 ms for the client's delayed ACK; a benchmark measures the program, not that.
// It counts TCP connections (distinct client ports) and, over HTTPS, TLS handshakes begun.
class LoopbackService {
public:
    // Plain HTTP.
    LoopbackService();
    // HTTPS with this certificate and key.
    LoopbackService(X509* cert, EVP_PKEY* key);
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    std::string url() const;

    void reply_with_content(const std::string& content);
    void queue_content(const std::string& content);

    // Connections and handshakes since the last reset.
    void reset_counts();
    std::size_t connections() const;
    long handshakes() const;

private:
    void start();
    std::string take_reply(int client_port);

    std::unique_ptr<httplib::Server> server_;
    SSL_CTX* tls_ = nullptr;
    std::string scheme_;
    int port_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    std::string standing_;
    std::deque<std::string> queued_;
    std::set<int> ports_;
    long handshakes_at_reset_ = 0;
};
