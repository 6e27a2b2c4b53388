#include "support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int bound_loopback_socket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        const int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::generic_category(), "bind");
    }
    port = ntohs(address.sin_port);
    return fd;
}

std::string url_of(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"; }

// The value of Content-Length in a request head, 0 when absent.
std::size_t content_length(std::string_view head) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t found = lower.find("\r\ncontent-length:");
    if (found == std::string::npos) return 0;
    return std::stoul(lower.substr(found + 17));
}

}  // namespace

FaultReply FaultReply::content(std::string_view content) {
    nlohmann::json reply;
    reply["choices"][0]["message"]["role"] = "assistant";
    reply["choices"][0]["message"]["content"] = std::string(content);
    FaultReply result;
    result.body = reply.dump();
    return result;
}

FaultReply FaultReply::status(int code, std::string_view reason, std::string body) {
    FaultReply result;
    result.status_line = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason);
    result.body = std::move(body);
    return result;
}

FaultServer::FaultServer() {
    listener_ = bound_loopback_socket(port_);
    if (::listen(listener_, 16) != 0) {
        const int saved = errno;
        ::close(listener_);
        throw std::system_error(saved, std::generic_category(), "listen");
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        const int saved = errno;
        ::close(listener_);
        throw std::system_error(saved, std::generic_category(), "eventfd");
    }
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_connections(stop); });
}

FaultServer::~FaultServer() {
    acceptor_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    // No worker is added once the acceptor has ended; each one stops on its own token.
    for (std::jthread& worker : workers_) worker.request_stop();
    for (std::jthread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    ::close(listener_);
    ::close(wake_fd_);
}

void FaultServer::go_down() {
    down_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    acceptor_.join();
    // Still bound, no longer listening: a connection attempt is refused, and no other socket can take
    // the port meanwhile.
    ::shutdown(listener_, SHUT_RDWR);
    // No worker is added once the acceptor has ended, so the list is safe to walk unlocked.
    for (std::jthread& worker : workers_) worker.join();
}

std::string FaultServer::url() const { return url_of(port_); }

void FaultServer::queue(FaultReply reply) {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(reply));
}

void FaultServer::reply_with(FaultReply reply) {
    std::lock_guard lock(mutex_);
    standing_ = std::move(reply);
}

std::vector<std::string> FaultServer::request_bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
}

int FaultServer::connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(workers_.size());
}

FaultReply FaultServer::take_reply(std::string body) {
    std::lock_guard lock(mutex_);
    bodies_.push_back(std::move(body));
    if (queued_.empty()) return standing_;
    FaultReply reply = std::move(queued_.front());
    queued_.pop_front();
    return reply;
}

void FaultServer::accept_connections(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> fds{{{listener_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // Head and body go out in separate writes; without this the body would wait for a delayed ACK.
        const int one = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        workers_.emplace_back(
            [this, connection](std::stop_token worker_stop) { serve(connection, worker_stop); });
    }
}

bool FaultServer::wait_readable(int connection, std::stop_token stop) const {
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> fds{{{connection, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents == 0) return true;
        if (down_) {
            // Closed with a zero linger, the connection is reset rather than ended in good order.
            const linger reset{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        return false;
    }
    return false;
}

bool FaultServer::pause(std::chrono::milliseconds delay, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    stopping_.wait_for(lock, stop, delay, [] { return false; });
    return !stop.stop_requested();
}

void FaultServer::serve(int connection_fd, std::stop_token stop) {
    const Descriptor connection(connection_fd);
    const auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            std::array<pollfd, 2> fds{{{connection.get(), POLLOUT, 0}, {wake_fd_, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return false;
            const ssize_t sent =
                ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;  // the client has gone, e.g. after its time-out
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    };

    std::string pending;
    std::array<char, 65536> buffer{};
    while (true) {
        std::size_t head_end = std::string::npos;
        std::size_t body_size = 0;
        while (head_end == std::string::npos || pending.size() < head_end + 4 + body_size) {
            if (!wait_readable(connection.get(), stop)) return;
            const ssize_t got = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
            if (got <= 0) return;  // the client closed the connection
            pending.append(buffer.data(), static_cast<std::size_t>(got));
            if (head_end == std::string::npos) {
                head_end = pending.find("\r\n\r\n");
                if (head_end != std::string::npos)
                    body_size = content_length(pending.substr(0, head_end + 2));
            }
        }
        std::string body = pending.substr(head_end + 4, body_size);
        pending.erase(0, head_end + 4 + body_size);

        const FaultReply reply = take_reply(std::move(body));
        if (reply.hang_up_before_reply) return;
        const std::string head =
            reply.status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(reply.declared_length.value_or(reply.body.size())) + "\r\n\r\n";
        if (!send_all(head)) return;
        if (reply.trickle.count() == 0) {
            if (!send_all(reply.body)) return;
        } else {
            for (const char byte : reply.body) {
                if (!pause(reply.trickle, stop) || !send_all(std::string_view(&byte, 1))) return;
            }
        }
        if (reply.hang_up) return;
    }
}

RefusingPort::RefusingPort() { socket_ = bound_loopback_socket(port_); }

RefusingPort::~RefusingPort() { ::close(socket_); }

std::string RefusingPort::url() const { return url_of(port_); }
