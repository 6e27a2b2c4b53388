// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// A serial cable to a stand-in controller, made of a pty pair. The program under test opens
// slave_path() as its serial port; a peer thread on the master end records every byte that arrives and,
// when told to, answers each command at once. The fixture itself keeps no descriptor on the slave end.
class PtyController {
public:
    // Opens a pair; throws std::runtime_error when the system has no pty to give.
    PtyController();
    ~PtyController();
    PtyController(const PtyController&) = delete;
    PtyController& operator=(const PtyController&) = delete;

    // The device path for the "SERIAL_PORT" setting, e.g. /dev/pts/3.
    std::string slave_path() const;

    // From now on, every `command_size` bytes received (`command_size` > 0) are answered with `reply`,
    // written in one go as soon as the last byte of the command has arrived.
    void answer_commands(std::size_t command_size, std::string reply);
    // From now on, nothing is answered (the initial behaviour).
    void stay_silent();
    // Puts bytes on the line now, unasked, as a controller talking out of turn.
    void send(std::string_view bytes);

    // Everything received since the pair was opened.
    std::string received() const;
    // Waits until `count` bytes in all have been received, or until `deadline` has passed; returns
    // what has been received by then.
    std::string wait_for_bytes(std::size_t count,
                               std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;

    // Whether any descriptor of this process is open on the slave end.
    bool slave_held_open() const;

    // From now on, hangs up by itself once `command_size` more bytes have arrived (after answering them
    // when answer_commands() is in force): a controller that goes away while the program waits for its
    // answer. What was received stays in received(); send() is refused after the hang-up.
    void hang_up_after(std::size_t command_size);
    // Whether the peer has hung up by itself.
    bool hung_up() const;

    // Hangs up: closes the master end, so the program's port sees a dead line.
    void close_peer();
    // Replaces the pair with a fresh one (a new slave path), silent and with nothing received.
    void reopen();

private:
    void open_pair();
    void run_peer(std::stop_token stop);
    // Returns false once the peer has hung up.
    bool handle_received(std::string_view bytes);

    int master_fd_ = -1;
    int wake_fd_ = -1;
    std::string slave_path_;
    std::jthread peer_;

    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::string received_;
    std::optional<std::string> reply_;
    std::size_t command_size_ = 0;
    std::size_t unanswered_ = 0;
    std::optional<std::size_t> hang_up_after_;  // bytes still to arrive before hanging up
    bool hung_up_ = false;
};
