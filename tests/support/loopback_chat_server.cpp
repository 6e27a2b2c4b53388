// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/loopback_chat_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "support/test_certificate.h"

namespace {

// httplib adds the connection's addresses to the request headers; they were never sent.
bool is_server_note(std::string_view name) {
    for (std::string_view note : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        if (same_header_name(name, note)) return true;
    }
    return false;
}

std::unique_ptr<httplib::Server> make_server(LoopbackChatServer::Scheme scheme) {
    if (scheme == LoopbackChatServer::Scheme::http) return std::make_unique<httplib::Server>();
    const TestCertificate certificate = make_test_certificate();
    // The TLS context takes its own references to the certificate and the key.
    return std::make_unique<httplib::SSLServer>(certificate.cert.get(), certificate.key.get());
}

}  // namespace

LoopbackChatServer::LoopbackChatServer(Scheme scheme) : LoopbackChatServer(scheme, make_server(scheme)) {}

LoopbackChatServer::LoopbackChatServer(X509* cert, EVP_PKEY* key)
    : LoopbackChatServer(Scheme::https, std::make_unique<httplib::SSLServer>(cert, key)) {}

LoopbackChatServer::LoopbackChatServer(Scheme scheme, std::unique_ptr<httplib::Server> server)
    : ScriptedChatServer(scheme == Scheme::https ? "https" : "http", false), server_(std::move(server)) {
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
        if (reply.pieces.empty()) {
            res.set_content(reply.body, reply.content_type.c_str());
            return;
        }
        // A provider that returns false makes the server close the connection there and then.
        res.set_chunked_content_provider(reply.content_type,
                                         [this, reply](std::size_t, httplib::DataSink& sink) {
                                             for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
                                                 const StreamPiece& piece = reply.pieces[i];
                                                 if (!pause(piece.pause)) return false;
                                                 if (piece.held && !wait_for_release()) return false;
                                                 if (reply.before_piece) reply.before_piece(i);
                                                 if (!sink.write(piece.bytes.data(), piece.bytes.size()))
                                                     return false;
                                             }
                                             if (reply.cut_after_pieces) return false;
                                             sink.done();
                                             return true;
                                         });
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
    const int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("LoopbackChatServer: no free port on 127.0.0.1");
    set_port(port);
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listen_returned_ = true;
    });
    // stop() does nothing to a server whose accept loop has not started yet, and the join would hang.
    while (!server_->is_running() && !listen_returned_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackChatServer::~LoopbackChatServer() {
    stop_pausing();
    server_->stop();
    thread_.join();
}

long LoopbackChatServer::tls_handshakes() const { return tls_ != nullptr ? SSL_CTX_sess_accept(tls_) : 0; }
