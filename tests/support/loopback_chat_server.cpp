#include "support/loopback_chat_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/test_certificate.h"

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// httplib adds the connection's addresses to the request headers; they were never sent.
bool is_server_note(std::string_view name) {
    for (std::string_view note : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        if (same_name(name, note)) return true;
    }
    return false;
}

// A proxy from the environment would take loopback requests away from this server.
void bypass_proxy_for_loopback() {
    static const bool done = [] {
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

std::unique_ptr<httplib::Server> make_server(LoopbackChatServer::Scheme scheme) {
    if (scheme == LoopbackChatServer::Scheme::http) return std::make_unique<httplib::Server>();
    const TestCertificate certificate = make_test_certificate();
    // The TLS context takes its own references to the certificate and the key.
    return std::make_unique<httplib::SSLServer>(certificate.cert.get(), certificate.key.get());
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return {};
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [name](const auto& h) { return same_name(h.first, name); }));
}

ScriptedReply ScriptedReply::content(std::string_view content) {
    nlohmann::json body = {
        {"choices", nlohmann::json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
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

LoopbackChatServer::LoopbackChatServer(Scheme scheme) : LoopbackChatServer(scheme, make_server(scheme)) {}

LoopbackChatServer::LoopbackChatServer(X509* cert, EVP_PKEY* key)
    : LoopbackChatServer(Scheme::https, std::make_unique<httplib::SSLServer>(cert, key)) {}

LoopbackChatServer::LoopbackChatServer(Scheme scheme, std::unique_ptr<httplib::Server> server)
    : scheme_(scheme), server_(std::move(server)), standing_(ScriptedReply::content("ok")) {
    bypass_proxy_for_loopback();
    if (!server_->is_valid()) throw std::runtime_error("LoopbackChatServer: server setup failed");
    if (scheme == Scheme::https) tls_ = static_cast<httplib::SSLServer&>(*server_).ssl_context();

    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest request{req.method, req.path, {}, req.body, req.remote_port};
        for (const auto& [name, value] : req.headers) {
            if (!is_server_note(name)) request.headers.emplace_back(name, value);
        }
        const ScriptedReply reply = take_reply(std::move(request));
        pause(reply.delay);
        res.status = reply.status;
        if (!reply.location.empty()) res.set_header("Location", reply.location);
        res.set_content(reply.body, reply.content_type.c_str());
    };
    const std::string every_path = ".*";
    server_->Get(every_path, handler);
    server_->Post(every_path, handler);
    server_->Put(every_path, handler);
    server_->Patch(every_path, handler);
    server_->Delete(every_path, handler);
    server_->Options(every_path, handler);
    server_->set_keep_alive_max_count(1000);
    // Answers go out at once rather than waiting on the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);

    // Bound and listening before the thread starts, so a request made right away is queued, not refused.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("LoopbackChatServer: no free port on 127.0.0.1");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listen_returned_ = true;
    });
    // stop() does nothing to a server whose accept loop has not started yet, and the join would hang.
    while (!server_->is_running() && !listen_returned_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackChatServer::~LoopbackChatServer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_changed_.notify_all();
    server_->stop();
    thread_.join();
}

std::string LoopbackChatServer::url_for(std::string_view path) const {
    return std::string(scheme_ == Scheme::https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackChatServer::reply_with(ScriptedReply reply) {
    const std::lock_guard lock(mutex_);
    standing_ = std::move(reply);
}

void LoopbackChatServer::queue(ScriptedReply reply) {
    const std::lock_guard lock(mutex_);
    queued_.push_back(std::move(reply));
}

std::vector<RecordedRequest> LoopbackChatServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

long LoopbackChatServer::tls_handshakes() const {
    return tls_ != nullptr ? SSL_CTX_sess_accept(tls_) : 0;
}

ScriptedReply LoopbackChatServer::take_reply(RecordedRequest request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (queued_.empty()) return standing_;
    ScriptedReply reply = std::move(queued_.front());
    queued_.pop_front();
    return reply;
}

void LoopbackChatServer::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    stopping_changed_.wait_for(lock, delay, [this] { return stopping_; });
}
