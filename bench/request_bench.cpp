// SPDX-License-Identifier: GPL-3.0-or-later
// The request path through the real window: Return pressed in the sentence box until the command's last
// byte is on the controller's line ("RS232"), and until the chat reply is in the response box
// ("DDC/CI", intent "chat mode"). The service is a loopback server answering at once; a bare libcurl
// request of the same shape to the same server, made in the same iteration, is the reference that is
// taken off, so what remains is the program's own share.
//
// usage: request_bench [iterations]

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/main_gui.h"
#include "bench_util.h"
#include "curl_reference.h"
#include "display/serial_link.h"
#include "support/fake_monitors.h"
#include "support/loopback_chat_server.h"
#include "support/pty_controller.h"
#include "support/warning_recorder.h"
#include "support/window_widgets.h"
#include "window_bench_main.h"
#include "window_request.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double SHARE_TARGET_MS = 5.0;
constexpr int WARM_UP_ITERATIONS = 5;
constexpr const char* BOT = "bench-bot";
constexpr const char* KEY = "bench-key";
constexpr const char* SENTENCE = "please set the brightness to 70";
// What "set brightness 70" puts on the line.
constexpr std::string_view BRIGHTNESS_70 = "\x81\x34\x36";
constexpr const char* CHAT_REPLY = "Hello from the loopback service";

double ms_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Series {
    std::vector<double> total;
    std::vector<double> reference;
    std::vector<double> share;

    void add(double total_ms, double reference_ms, double share_ms) {
        total.push_back(total_ms);
        reference.push_back(reference_ms);
        share.push_back(share_ms);
    }
};

class RequestBench {
public:
    RequestBench()
        : assistant_(session_, monitors_),
          window_(assistant_, [this] { return std::vector<std::string>{pty_.slave_path()}; }),
          reference_(server_.url(), KEY) {
        monitors_.add("Display 1: bench");
        ui(window_).url_entry->setText(QString::fromStdString(server_.url()));
        ui(window_).key_entry->setText(KEY);
        ui(window_).bot_entry->setText(BOT);
        window_.save_api_settings();
        window_.show();
        // Shown and exposed, so the "Processing..." redraw really paints, as it does on a screen.
        if (!QTest::qWaitForWindowExposed(&window_)) throw std::runtime_error("the window was never exposed");
        // The port list is filled after the first paint; then the pty, the only port listed, is set as a
        // user would set it.
        if (!QTest::qWaitFor([this] { return ui(window_).port_combobox->count() > 0; }))
            throw std::runtime_error("the window never listed the ports");
        window_.set_serial_port();
        pty_.answer_commands(BRIGHTNESS_70.size(), "OK");
    }

    ~RequestBench() { session_.close(); }

    // Return to the last byte on the line, and Return to the handler's end less RESPONSE_WAIT.
    void rs232_iteration(Series& to_last_byte, Series& to_handler_end) {
        ui(window_).rs232_radio->setChecked(true);
        server_.reply_with_content("set brightness 70");
        const std::size_t expected = pty_.received().size() + BRIGHTNESS_70.size();
        Clock::time_point last_byte{};
        std::jthread watcher([&] {
            pty_.wait_for_bytes(expected);
            last_byte = Clock::now();
        });
        const auto [start, end] = press_return();
        watcher.join();
        const std::string line = pty_.received();
        if (line.size() != expected || line.substr(line.size() - BRIGHTNESS_70.size()) != BRIGHTNESS_70) {
            throw std::runtime_error("the controller did not receive the brightness command");
        }
        const double service = reference_.post(intent_request_body(BOT, SENTENCE));
        const double wait = std::chrono::duration<double, std::milli>(RESPONSE_WAIT).count();
        to_last_byte.add(ms_between(start, last_byte), service, ms_between(start, last_byte) - service);
        to_handler_end.add(ms_between(start, end), service + wait, ms_between(start, end) - service - wait);
    }

    void chat_iteration(Series& chat) {
        ui(window_).ddc_ci_radio->setChecked(true);
        server_.queue_content("chat mode");
        server_.queue_content(CHAT_REPLY);
        const auto [start, end] = press_return();
        const std::string expected = std::string(BOT) + ": " + CHAT_REPLY;
        // Shown as Markdown (the default), the reply stands in a paragraph of its own below the name.
        const std::string as_markdown = std::string(BOT) + ":\n" + CHAT_REPLY;
        const std::string shown = ui(window_).status_text->toPlainText().toStdString();
        if (shown != expected && shown != as_markdown) {
            throw std::runtime_error("the response box shows \"" +
                                     ui(window_).status_text->toPlainText().toStdString() +
                                     "\", not the chat reply");
        }
        // The reference makes the same two requests: the intent, then the chat turn.
        Messages turn = initial_chat_history();
        turn.push_back(Messages{{"role", "user"}, {"content", SENTENCE}});
        Messages payload = Messages::object();
        payload["model"] = BOT;
        payload["messages"] = turn;
        const double service = reference_.post(intent_request_body(BOT, SENTENCE)) +
                               reference_.post(payload.dump(-1, ' ', true));
        chat.add(ms_between(start, end), service, ms_between(start, end) - service);
    }

    // A request that asked for a dialog did not run the path being measured.
    void check_no_warnings() const {
        if (!warnings_.warnings().empty()) {
            throw std::runtime_error("the window showed the warning \"" + warnings_.warnings().front().text +
                                     "\"");
        }
    }

private:
    // Presses Return in the sentence box and runs the event loop until the request has ended.
    std::pair<Clock::time_point, Clock::time_point> press_return() {
        ui(window_).input_text->setPlainText(SENTENCE);
        ui(window_).input_text->setFocus();
        ui(window_).input_text->moveCursor(QTextCursor::End);
        const Clock::time_point start = Clock::now();
        run_window_request(window_, [this] { QTest::keyClick(ui(window_).input_text, Qt::Key_Return); });
        return {start, Clock::now()};
    }

    WarningRecorder warnings_;
    FakeMonitors monitors_;
    LoopbackChatServer server_;
    PtyController pty_;
    ChatSession session_;
    Assistant assistant_;
    Main_GUI window_;
    CurlReference reference_;
};

void print_series(const std::string& figure, const Series& series, const std::string& taken_off) {
    const double share = median(series.share);
    const double share_p90 = percentile(series.share, 0.9);
    print_row(figure,
              "total " + format_ms(median(series.total)) + " (p90 " +
                  format_ms(percentile(series.total, 0.9)) + ")",
              taken_off + " " + format_ms(median(series.reference)),
              "share " + format_ms(share) + " (p90 " + format_ms(share_p90) + ")",
              "share < " + format_number(SHARE_TARGET_MS, 0) + " ms", met_text(share < SHARE_TARGET_MS));
}

}  // namespace

int main(int argc, char* argv[]) {
    return run_window_bench("request_bench", argc, argv, 50, [](int iterations) {
        RequestBench bench;
        Series to_last_byte;
        Series to_handler_end;
        Series chat;
        for (int i = 0; i < WARM_UP_ITERATIONS; ++i) {
            Series ignored_a;
            Series ignored_b;
            bench.rs232_iteration(ignored_a, ignored_b);
            bench.chat_iteration(ignored_a);
        }
        for (int i = 0; i < iterations; ++i) {
            bench.rs232_iteration(to_last_byte, to_handler_end);
            bench.chat_iteration(chat);
        }
        bench.check_no_warnings();
        const std::string n = " (" + std::to_string(iterations) + " runs, median)";
        print_series("2. RS232: Return to last byte on the pty" + n, to_last_byte,
                     "service round trip (bare libcurl)");
        print_series("2. RS232: Return to handler end" + n, to_handler_end,
                     "service round trip + RESPONSE_WAIT 100 ms");
        print_series("2. chat: Return to reply in response box" + n, chat,
                     "2 service round trips (bare libcurl)");
    });
}
