// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/pty_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

PtyController::PtyController() { open_pair(); }

PtyController::~PtyController() { close_peer(); }

void PtyController::open_pair() {
    // Raw from the start, so that bytes queued before the program sets up the port are neither echoed
    // back nor translated.
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    int slave = -1;
    std::array<char, 128> name{};
    if (::openpty(&master, &slave, name.data(), &raw, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "openpty");
    }
    // The program opens the slave by its path; a pty keeps what the master writes while no one has the
    // slave open and delivers it on the next open.
    ::close(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);

    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        const int saved = errno;
        ::close(master);
        throw std::system_error(saved, std::generic_category(), "eventfd");
    }

    {
        std::lock_guard lock(mutex_);
        received_.clear();
        reply_.reset();
        unanswered_ = 0;
        hang_up_after_.reset();
        hung_up_ = false;
    }
    master_fd_ = master;
    wake_fd_ = wake;
    slave_path_ = name.data();
    peer_ = std::jthread([this](std::stop_token stop) { run_peer(stop); });
}

void PtyController::close_peer() {
    if (master_fd_ < 0) {
        return;
    }
    peer_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    peer_.join();
    // A peer that hung up has closed the master itself, and its number may be in use again by now.
    if (!hung_up()) {
        ::close(master_fd_);
    }
    ::close(wake_fd_);
    master_fd_ = -1;
    wake_fd_ = -1;
}

void PtyController::reopen() {
    close_peer();
    open_pair();
}

std::string PtyController::slave_path() const { return slave_path_; }

void PtyController::answer_commands(std::size_t command_size, std::string reply) {
    std::lock_guard lock(mutex_);
    command_size_ = command_size;
    reply_ = std::move(reply);
    unanswered_ = 0;
}

void PtyController::stay_silent() {
    std::lock_guard lock(mutex_);
    reply_.reset();
    unanswered_ = 0;
}

void PtyController::hang_up_after(std::size_t command_size) {
    std::lock_guard lock(mutex_);
    hang_up_after_ = command_size;
}

bool PtyController::hung_up() const {
    std::lock_guard lock(mutex_);
    return hung_up_;
}

void PtyController::send(std::string_view bytes) {
    if (hung_up()) {
        throw std::logic_error("the peer has hung up");
    }
    if (!write_all(master_fd_, bytes)) {
        throw std::system_error(errno, std::generic_category(), "write to pty master");
    }
}

std::string PtyController::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::string PtyController::wait_for_bytes(std::size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, deadline, [&] { return received_.size() >= count; });
    return received_;
}

bool PtyController::slave_held_open() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == slave_path_) {
            return true;
        }
    }
    return false;
}

void PtyController::run_peer(std::stop_token stop) {
    std::array<pollfd, 2> fds{{{master_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    std::array<char, 256> buffer{};
    while (!stop.stop_requested()) {
        fds[0].revents = 0;
        fds[1].revents = 0;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t got = ::read(master_fd_, buffer.data(), buffer.size());
            if (got > 0) {
                if (!handle_received(std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
                    return;
                }
                continue;
            }
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            return;
        }
        // While no one has the slave open the master reports a hang-up on every poll; pause instead of
        // spinning until the program opens the port again.
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

bool PtyController::handle_received(std::string_view bytes) {
    std::string answer;
    bool hang_up = false;
    {
        std::lock_guard lock(mutex_);
        received_ += bytes;
        if (reply_ && command_size_ > 0) {
            unanswered_ += bytes.size();
            while (unanswered_ >= command_size_) {
                unanswered_ -= command_size_;
                answer += *reply_;
            }
        }
        if (hang_up_after_) {
            hang_up = bytes.size() >= *hang_up_after_;
            *hang_up_after_ -= hang_up ? *hang_up_after_ : bytes.size();
        }
    }
    arrived_.notify_all();
    // Answered while the program still holds the port open, waiting for the reply.
    // A failed answer shows in the test as a missing response.
    if (!answer.empty()) {
        write_all(master_fd_, answer);
    }
    if (hang_up) {
        // Marked first, so that whoever sees the dead line also sees hung_up().
        {
            std::lock_guard lock(mutex_);
            hung_up_ = true;
        }
        ::close(master_fd_);
    }
    return !hang_up;
}
