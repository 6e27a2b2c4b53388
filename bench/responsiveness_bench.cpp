// SPDX-License-Identifier: GPL-3.0-or-later
// Responsiveness: the longest stall of the GUI thread's event loop while the real window runs a request,
// (a) one that waits 2 s for the service, and (b) "set brightness 70" in DDC/CI mode on 8 monitors that
// each take 50 ms per Set VCP. The reference is the same window left idle for as long, in the same run:
// what the machine's scheduling alone does to the same timer.
//
// A stall is measured with a precise 5 ms timer on the GUI thread: every tick records how much later
// than the interval it came after the previous one; the longest lateness is the longest time the loop
// could not run a timer, a repaint or an input event.
//
// usage: responsiveness_bench [rounds]

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/main_gui.h"
#include "bench_util.h"
#include "display/mccs.h"
#include "stall_meter.h"
#include "support/fake_monitors.h"
#include "support/loopback_chat_server.h"
#include "support/warning_recorder.h"
#include "support/window_widgets.h"
#include "window_bench_main.h"

namespace {

using namespace std::chrono_literals;

constexpr double STALL_TARGET_MS = 20.0;
constexpr int MONITORS = 8;
constexpr std::chrono::milliseconds SERVICE_DELAY = 2000ms;
constexpr std::chrono::milliseconds SET_VCP_DELAY = 50ms;
// Only keeps a broken bench from hanging; no request here comes near it.
constexpr int REQUEST_LIMIT_MS = 60000;
constexpr const char* BOT = "bench-bot";
constexpr const char* KEY = "bench-key";

struct Round {
    double stall_ms;
    double duration_ms;
};

class ResponsivenessBench {
public:
    ResponsivenessBench()
        : assistant_(session_, monitors_), window_(assistant_, [] { return std::vector<std::string>{}; }) {
        for (int i = 1; i <= MONITORS; ++i)
            monitors_.add("Display " + std::to_string(i) + ": bench").set_delay = SET_VCP_DELAY;
        ui(window_).url_entry->setText(QString::fromStdString(server_.url()));
        ui(window_).key_entry->setText(KEY);
        ui(window_).bot_entry->setText(BOT);
        window_.save_api_settings();
        ui(window_).ddc_ci_radio->setChecked(true);
        window_.show();
        // Shown and exposed, so every redraw of the request really paints, as it does on a screen.
        if (!QTest::qWaitForWindowExposed(&window_)) throw std::runtime_error("the window was never exposed");
    }

    ~ResponsivenessBench() { session_.close(); }

    // A request whose intent comes back after SERVICE_DELAY: "command list", which touches no device.
    Round service_wait() {
        ScriptedReply reply = ScriptedReply::content("command list");
        reply.delay = SERVICE_DELAY;
        server_.reply_with(reply);
        const Round round = run_request("show me the commands");
        if (status().empty() || status().starts_with("Error")) {
            throw std::runtime_error("the command list request showed \"" + status() + "\"");
        }
        return round;
    }

    // "set brightness 70" on every monitor, each Set VCP taking SET_VCP_DELAY.
    Round brightness_on_monitors() {
        server_.reply_with_content("set brightness 70");
        std::vector<std::size_t> sent_before;
        for (const FakeMonitor& monitor : monitors_.monitors) sent_before.push_back(monitor.sent.size());
        const Round round = run_request("please set the brightness to 70");
        for (std::size_t i = 0; i < monitors_.monitors.size(); ++i) {
            const FakeMonitor& monitor = monitors_.monitors[i];
            const bool set =
                monitor.sent.size() == sent_before[i] + 1 &&
                monitor.sent.back() == std::pair<std::uint8_t, std::uint16_t>{vcp::LUMINANCE, 70};
            if (!set) throw std::runtime_error(monitor.description + " did not get brightness 70");
        }
        return round;
    }

    // The idle window for `duration_ms`: the reference.
    double idle(double duration_ms) {
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(duration_ms), &loop, &QEventLoop::quit);
        meter_.start();
        loop.exec();
        return meter_.stop();
    }

    void check_no_warnings() const {
        if (!warnings_.warnings().empty()) {
            throw std::runtime_error("the window showed the warning \"" + warnings_.warnings().front().text +
                                     "\"");
        }
    }

private:
    std::string status() const { return ui(window_).status_text->toPlainText().toStdString(); }

    // Submits `sentence` from inside the event loop, as a click would, and runs the loop until the window
    // says the request has ended; the meter runs the whole time.
    Round run_request(const char* sentence) {
        ui(window_).input_text->setPlainText(QString::fromLatin1(sentence));
        QEventLoop loop;
        bool finished = false;
        const QMetaObject::Connection done =
            QObject::connect(&window_, &Main_GUI::request_finished, &loop, [&] {
                finished = true;
                loop.quit();
            });
        QTimer::singleShot(REQUEST_LIMIT_MS, &loop, &QEventLoop::quit);
        QElapsedTimer clock;
        QTimer::singleShot(0, &loop, [&] {
            clock.start();
            window_.submit_command();
            if (!window_.request_running()) loop.quit();
        });
        meter_.start();
        loop.exec();
        const double stall = meter_.stop();
        const double duration = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        QObject::disconnect(done);
        if (!finished)
            throw std::runtime_error(std::string("the request for \"") + sentence +
                                     "\" did not run to its end");
        return {stall, duration};
    }

    WarningRecorder warnings_;
    FakeMonitors monitors_;
    LoopbackChatServer server_;
    ChatSession session_;
    Assistant assistant_;
    Main_GUI window_;
    StallMeter meter_;
};

struct Series {
    std::vector<double> program;
    std::vector<double> reference;
};

void print_series(const std::string& figure, const Series& series) {
    const double worst = *std::max_element(series.program.begin(), series.program.end());
    const double worst_idle = *std::max_element(series.reference.begin(), series.reference.end());
    print_row(
        figure + " (worst of " + std::to_string(series.program.size()) + ", " + std::to_string(TICK_MS) +
            " ms timer)",
        format_ms(worst) + " (median " + format_ms(median(series.program)) + ")",
        "idle window " + format_ms(worst_idle) + " (median " + format_ms(median(series.reference)) + ")",
        "beyond idle " + format_ms(std::max(0.0, worst - worst_idle)),
        "<= " + format_number(STALL_TARGET_MS, 0) + " ms", met_text(worst <= STALL_TARGET_MS));
}

void log_rounds(const std::string& name, const Series& series) {
    std::cerr << name << " longest stall ms per round, request:";
    for (double ms : series.program) std::cerr << ' ' << format_number(ms, 2);
    std::cerr << "; idle:";
    for (double ms : series.reference) std::cerr << ' ' << format_number(ms, 2);
    std::cerr << "\n";
}

}  // namespace

int main(int argc, char* argv[]) {
    return run_window_bench("responsiveness_bench", argc, argv, 5, [](int rounds) {
        ResponsivenessBench bench;
        Series service;
        Series ddc;
        // No warm-up: the first request, which loads libcurl on the worker, counts like the others.
        for (int i = 0; i < rounds; ++i) {
            const Round wait = bench.service_wait();
            service.program.push_back(wait.stall_ms);
            service.reference.push_back(bench.idle(wait.duration_ms));
            const Round brightness = bench.brightness_on_monitors();
            ddc.program.push_back(brightness.stall_ms);
            ddc.reference.push_back(bench.idle(brightness.duration_ms));
            std::cerr << "round " << i + 1 << ": service wait request " << format_ms(wait.duration_ms)
                      << ", brightness on " << MONITORS << " monitors " << format_ms(brightness.duration_ms)
                      << "\n";
        }
        bench.check_no_warnings();
        log_rounds("service wait", service);
        log_rounds("DDC/CI brightness", ddc);
        print_series("6. longest GUI stall, request waiting 2 s for the service", service);
        print_series("6. longest GUI stall, DDC/CI brightness on 8 fake monitors, 50 ms per Set VCP", ddc);
    });
}
