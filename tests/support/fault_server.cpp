// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    // Takes ownership of `fd`: the caller must not close it as well.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Two copies would close the same number twice, and the second close could hit a descriptor
    // another thread had just been given.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads errno on entry, so nothing that may change it can run between the failing call and this
// one.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
// `port`. The socket is bound but not listening, so connections are refused until the caller calls
// listen. The caller owns the returned descriptor.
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
        // close may overwrite errno, so the reason for the failure is kept first.
        const int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::generic_category(), "bind");
    }
    port = ntohs(address.sin_port);
    return fd;
}

std::string url_of(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions"; }

// The client's port on `connection`.
int peer_port(int connection) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
    return ntohs(address.sin_port);
}

// The request line and headers of `head` (which ends with the last header's CRLF), as sent.
RecordedRequest parse_head(std::string_view head, int remote_port) {
    RecordedRequest request;
    request.remote_port = remote_port;
    // Returns the text up to the next CRLF and moves `head` past it. Without a CRLF it takes all
    // that is left, so the header loop below always comes to an end.
    const auto take_line = [&head] {
        const std::size_t end = head.find("\r\n");
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
        return line;
    };
    std::string_view request_line = take_line();
    const std::size_t method_end = request_line.find(' ');
    request.method = request_line.substr(0, method_end);
    if (method_end != std::string_view::npos) {
        request_line.remove_prefix(method_end + 1);
        // Drops the query and the protocol version: "POST /v1/chat?x=1 HTTP/1.1" gives the path
        // "/v1/chat".
        request.path = request_line.substr(0, request_line.find_first_of(" ?"));
    }
    while (!head.empty()) {
        const std::string_view line = take_line();
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        request.headers.emplace_back(line.substr(0, colon), value);
    }
    return request;
}

// The reason phrases of the statuses a chat service commonly sends; any other goes without one.
std::string_view standard_reason(int status) {
    static constexpr std::pair<int, std::string_view> REASONS[] = {{200, "OK"},
                                                                   {401, "Unauthorized"},
                                                                   {404, "Not Found"},
                                                                   {429, "Too Many Requests"},
                                                                   {500, "Internal Server Error"},
                                                                   {502, "Bad Gateway"},
                                                                   {503, "Service Unavailable"}};
    for (const auto& [code, reason] : REASONS) {
        if (code == status) return reason;
    }
    return {};
}

// The status line and headers of `reply`, ending with the blank line before the body.
std::string head_of(const ScriptedReply& reply) {
    // A scripted status line replaces the built one whole. Otherwise 429 gives "HTTP/1.1 429 Too
    // Many Requests", and a status not in the table ends after the space that follows its number.
    std::string head = reply.status_line.empty() ? "HTTP/1.1 " + std::to_string(reply.status) + " " +
                                                       std::string(standard_reason(reply.status))
                                                 : reply.status_line;
    head += "\r\nContent-Type: " + reply.content_type;
    if (!reply.location.empty()) head += "\r\nLocation: " + reply.location;
    if (reply.pieces.empty()) {
        // A declared length may differ from the body's: 20 declared for a 10-byte body leaves the
        // client expecting 10 bytes that do not come.
        head += "\r\nContent-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size()));
    } else {
        head += "\r\nTransfer-Encoding: chunked";
    }
    return head + "\r\n\r\n";
}

}  // namespace

// If this constructor throws, the destructor does not run, so each failure below closes by hand
// what was opened before it.
FaultServer::FaultServer() : ScriptedChatServer("http", true) {
    int port = -1;
    listener_ = bound_loopback_socket(port);
    set_port(port);
    if (::listen(listener_, 16) != 0) {
        const int saved = errno;
        ::close(listener_);
        throw std::system_error(saved, std::generic_category(), "listen");
    }
    // Starts at zero, so it is not readable until go_down() or the destructor writes to it.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        const int saved = errno;
        ::close(listener_);
        throw std::system_error(saved, std::generic_category(), "eventfd");
    }
    // Started last, because the thread uses both descriptors at once and may accept a connection
    // immediately.
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_connections(stop); });
}

// The threads poll `wake_fd_` and the acceptor also polls `listener_`, so all of them are joined
// before either descriptor is closed. The joinable checks let this run after go_down(), which has
// joined them already.
FaultServer::~FaultServer() {
    stop_pausing();
    acceptor_.request_stop();
    const std::uint64_t one = 1;
    // Polls here have no time-out, so a stop request alone would not end them. The counter is not
    // read back by these loops, so one write keeps the descriptor readable for the acceptor and
    // every worker.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    if (acceptor_.joinable()) acceptor_.join();
    // No worker is added once the acceptor has ended; each one stops on its own token.
    for (std::jthread& worker : workers_) worker.request_stop();
    // Joined in a second pass, so that all workers have been asked to stop before the first one is
    // waited for.
    for (std::jthread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    ::close(listener_);
    ::close(wake_fd_);
}

// Call at most once: joining the acceptor a second time would throw std::system_error.
void FaultServer::go_down() {
    // Set before the wake-up, because a worker woken in wait_readable() looks at it to decide
    // whether to reset its connection.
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

// Counts connections accepted so far, not those still open, since a worker stays in the list after
// its connection ends. Three requests over one kept-alive connection count as one.
int FaultServer::connections() const {
    const std::lock_guard lock(workers_mutex_);
    return static_cast<int>(workers_.size());
}

void FaultServer::accept_connections(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> fds{{{listener_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listener, so a connection arriving together with the wake-up is not
        // accepted.
        if (fds[1].revents != 0) return;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // Head and body go out in separate writes; without this the body would wait for a delayed ACK.
        const int one = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Guards the list against connections(), which reads its size from another thread.
        const std::lock_guard lock(workers_mutex_);
        workers_.emplace_back(
            [this, connection](std::stop_token worker_stop) { serve(connection, worker_stop); });
    }
}

// Blocks until the connection has something to report or the server is ending; false tells serve()
// to give the connection up.
bool FaultServer::wait_readable(int connection, std::stop_token stop) const {
    while (!stop.stop_requested()) {
        std::array<pollfd, 2> fds{{{connection, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Also true when the client hung up or the connection failed; the recv that follows then
        // returns zero or less and serve() ends.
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

// Runs on a thread of its own for one connection, answering its requests in turn until a reply's
// script, the client or the server ends it.
void FaultServer::serve(int connection_fd, std::stop_token stop) {
    // Every return below closes the connection through this object, which is also when a zero
    // linger set by wait_readable() takes effect.
    const Descriptor connection(connection_fd);
    const int remote_port = peer_port(connection.get());
    const auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
            // Waits on the wake-up as well, so a client that has stopped reading cannot hold up
            // the server's end.
            std::array<pollfd, 2> fds{{{connection.get(), POLLOUT, 0}, {wake_fd_, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents != 0) return false;
            // MSG_DONTWAIT keeps a full send buffer from blocking here, where the wake-up would go
            // unnoticed; EAGAIN goes back to poll instead. MSG_NOSIGNAL turns a vanished client
            // into an error rather than a SIGPIPE that would end the process.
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
        std::optional<RecordedRequest> request;
        // A request may arrive in several parts, so reading goes on until head, blank line and
        // body are all there. With the head ending at 34 and a Content-Length of 5, that takes 34
        // + 4 + 5 = 43 bytes.
        while (head_end == std::string::npos || pending.size() < head_end + 4 + body_size) {
            if (!wait_readable(connection.get(), stop)) return;
            const ssize_t got = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
            if (got <= 0) return;  // the client closed the connection
            pending.append(buffer.data(), static_cast<std::size_t>(got));
            if (head_end == std::string::npos) {
                head_end = pending.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    // The two extra bytes keep the last header's CRLF, which parse_head expects.
                    request = parse_head(std::string_view(pending).substr(0, head_end + 2), remote_port);
                    const std::string length = request->header("Content-Length");
                    body_size = length.empty() ? 0 : std::stoul(length);
                }
            }
        }
        request->body = pending.substr(head_end + 4, body_size);
        pending.erase(0, head_end + 4 + body_size);

        const ScriptedReply reply = take_reply(std::move(*request));
        // The connection closes without a single byte of an answer, not even a status line.
        if (reply.hang_up_before_reply) return;
        if (!pause(reply.delay) || !send_all(head_of(reply))) return;
        if (!reply.pieces.empty()) {
            for (const StreamPiece& piece : reply.pieces) {
                if (!pause(piece.pause) || (piece.held && !wait_for_release())) return;
                if (piece.bytes.empty()) continue;  // an empty chunk would end the reply
                std::ostringstream chunk;
                // A chunk is its size in hexadecimal, then its bytes: a 26-byte piece is sent as
                // "1a", CRLF, the piece, CRLF.
                chunk << std::hex << piece.bytes.size() << "\r\n" << piece.bytes << "\r\n";
                if (!send_all(chunk.str())) return;
            }
            // The zero-sized chunk marks the end of the reply; leaving it out makes the client see
            // a stream that broke off.
            if (reply.cut_after_pieces || !send_all("0\r\n\r\n")) return;
        } else if (reply.trickle.count() == 0) {
            if (!send_all(reply.body)) return;
        } else {
            // One send per byte with a pause before each: 10 bytes at 50 ms take at least half a
            // second.
            for (const char byte : reply.body) {
                if (!pause(reply.trickle) || !send_all(std::string_view(&byte, 1))) return;
            }
        }
        // Otherwise the connection stays open and the loop waits for the next request on it.
        if (reply.hang_up) return;
    }
}

// Keeps the port bound without ever listening, so connecting to it is refused and its number stays
// reserved while this object lives.
RefusingPort::RefusingPort() { socket_ = bound_loopback_socket(port_); }

RefusingPort::~RefusingPort() { ::close(socket_); }

std::string RefusingPort::url() const { return url_of(port_); }
