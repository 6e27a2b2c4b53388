/*
 * Runs an HTTP or HTTPS server on its own thread and answers each POST, whatever its path, with a
 * canned JSON chat completion. Both constructors end in start(), which returns once the server is
 * running. The server's handlers and the caller's thread share the replies and counters, so access
 * to them after start-up goes through the mutex.
 */
#include "loopback_service.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

// A proxy named in the environment would take the loopback requests elsewhere.
void bypass_proxy_for_loopback() {
    const char* lower = std::getenv("no_proxy");
    const char* upper = std::getenv("NO_PROXY");
    std::string list = lower != nullptr ? lower : (upper != nullptr ? upper : "");
    if (list.find("127.0.0.1") == std::string::npos) {
        list += list.empty() ? "127.0.0.1" : ",127.0.0.1";
        setenv("no_proxy", list.c_str(), 1);
    }
}

std::string completion(const std::string& content) {
    const nlohmann::json body = {
        {"choices", nlohmann::json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
    return body.dump();
}

}  // namespace

LoopbackService::LoopbackService() : server_(std::make_unique<httplib::Server>()), scheme_("http") {
    start();
}

LoopbackService::LoopbackService(X509* cert, EVP_PKEY* key) : scheme_("https") {
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    // Taken before the move, because server_ is a base-class pointer; the server keeps ownership
    // of the context.
    tls_ = server->ssl_context();
    server_ = std::move(server);
    start();
}

LoopbackService::~LoopbackService() {
    server_->stop();
    thread_.join();
}

void LoopbackService::start() {
    bypass_proxy_for_loopback();
    if (!server_->is_valid()) throw std::runtime_error("loopback service: server setup failed");
    standing_ = completion("ok");
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
        response.set_content(take_reply(request.remote_port), "application/json");
    });
    server_->set_keep_alive_max_count(1000);
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("loopback service: no free port on 127.0.0.1");
    // The port is bound before the thread starts, so url() is already valid.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackService::url() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
}

void LoopbackService::reply_with_content(const std::string& content) {
    const std::lock_guard lock(mutex_);
    standing_ = completion(content);
}

void LoopbackService::queue_content(const std::string& content) {
    const std::lock_guard lock(mutex_);
    queued_.push_back(completion(content));
}

void LoopbackService::reset_counts() {
    const std::lock_guard lock(mutex_);
    ports_.clear();
    // OpenSSL's count only grows, so a baseline is kept: 12 now and 15 later make handshakes()
    // return 3.
    handshakes_at_reset_ = tls_ != nullptr ? SSL_CTX_sess_accept(tls_) : 0;
}

std::size_t LoopbackService::connections() const {
    const std::lock_guard lock(mutex_);
    return ports_.size();
}

long LoopbackService::handshakes() const {
    const std::lock_guard lock(mutex_);
    return tls_ != nullptr ? SSL_CTX_sess_accept(tls_) - handshakes_at_reset_ : 0;
}

std::string LoopbackService::take_reply(int client_port) {
    const std::lock_guard lock(mutex_);
    // Ten requests over one kept-alive connection share a port and count once; after a reset, an
    // open connection counts again at its next request.
    ports_.insert(client_port);
    if (queued_.empty()) return standing_;
    std::string reply = std::move(queued_.front());
    queued_.pop_front();
    return reply;
}
