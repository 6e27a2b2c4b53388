// SPDX-License-Identifier: GPL-3.0-or-later
// Streamed chat replies through the real window: the loopback service streams a 20 KB reply in 2,000
// fragments 1 ms apart. Figures, in the same run:
// - from the first fragment leaving the service's socket to the first paint of the response box that
//   shows it (the service writes on 127.0.0.1, so the two ends are the same moment within microseconds);
// - the longest GUI-thread stall during the streamed turn (stall_meter.h);
// - the GUI thread's CPU time for the streamed turn against the same reply answered at once as one body;
// - the bytes of a streamed turn against a non-streamed one, both ways.
//
// usage: stream_bench [runs]

#include <time.h>

#include <QEvent>
#include <QRadioButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/main_gui.h"
#include "app/response_box.h"
#include "bench_util.h"
#include "settings/settings.h"
#include "stall_meter.h"
#include "support/fake_monitors.h"
#include "support/loopback_chat_server.h"
#include "support/settings_record.h"
#include "support/warning_recorder.h"
#include "support/window_widgets.h"
#include "window_bench_main.h"
#include "window_request.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int FRAGMENTS = 2000;
constexpr std::size_t FRAGMENT_SIZE = 10;
constexpr std::chrono::milliseconds FRAGMENT_PAUSE = 1ms;
constexpr double PAINT_TARGET_MS = 20.0;
constexpr double STALL_TARGET_MS = 20.0;
constexpr double CPU_RATIO_TARGET = 3.0;
constexpr const char* BOT = "bench-bot";
constexpr const char* SENTENCE = "tell me a long story";

double ms_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The reply's fragments: printable, each FRAGMENT_SIZE bytes, no white space at either end of the whole.
std::vector<std::string> fragments() {
    std::vector<std::string> pieces;
    for (int i = 0; i < FRAGMENTS; ++i) {
        std::string piece = "w" + std::to_string(i % 10) + "rds ";
        piece.resize(FRAGMENT_SIZE, 'x');
        pieces.push_back(piece);
    }
    pieces.back().back() = '.';
    return pieces;
}

// Stamps the first paint of the response box that shows more than `prefix`.
class PaintWatch : public QObject {
public:
    PaintWatch(ResponseBox& box, QString prefix) : box_(box), prefix_(std::move(prefix)) {
        box_.viewport()->installEventFilter(this);
    }
    ~PaintWatch() override { box_.viewport()->removeEventFilter(this); }
    std::optional<Clock::time_point> first() const { return first_; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !first_ && box_.toPlainText().startsWith(prefix_) &&
            box_.toPlainText().size() > prefix_.size()) {
            first_ = Clock::now();
        }
        return false;
    }

private:
    ResponseBox& box_;
    QString prefix_;
    std::optional<Clock::time_point> first_;
};

struct Turn {
    double first_paint_ms = 0;
    double stall_ms = 0;
    double cpu_ms = 0;
    std::size_t sent_bytes = 0;
    std::size_t received_bytes = 0;
};

class StreamBench {
public:
    ~StreamBench() { session_.close(); }

    // One chat turn, streamed or answered at once, with or without the stall meter running; `shown`: the
    // window on screen, painting as it goes, or hidden, so that only the handling of the reply counts.
    Turn turn(bool streamed, bool measure_stall, bool shown = true) {
        write_settings(streamed);
        // Settings are read when the core is made; a fresh core and window per setting, as a user restarts.
        Assistant assistant(session_, monitors_);
        Main_GUI window(assistant, [] { return std::vector<std::string>{}; });
        ui(window).ddc_ci_radio->setChecked(true);
        if (shown) {
            window.show();
            if (!QTest::qWaitForWindowExposed(&window))
                throw std::runtime_error("the window was never exposed");
        }

        const std::vector<std::string> text = fragments();
        std::string whole;
        for (const std::string& piece : text) whole += piece;
        std::atomic<std::int64_t> first_sent_ns{0};
        Turn result;
        server_.queue_content("chat mode");
        if (streamed) {
            ScriptedReply reply = ScriptedReply::streamed_content(text, FRAGMENT_PAUSE);
            // Piece 0 is the role-only event; piece 1 carries the first text.
            reply.before_piece = [&first_sent_ns](std::size_t index) {
                if (index == 1) first_sent_ns = Clock::now().time_since_epoch().count();
            };
            for (const StreamPiece& piece : reply.pieces) result.received_bytes += piece.bytes.size();
            server_.queue(std::move(reply));
        } else {
            const ScriptedReply reply = ScriptedReply::content(whole);
            result.received_bytes = reply.body.size();
            server_.queue(reply);
        }

        const std::size_t requests_before = server_.requests().size();
        ui(window).input_text->setPlainText(SENTENCE);
        const PaintWatch paint(*ui(window).status_text, QString::fromLatin1(BOT) + QStringLiteral(": "));
        if (measure_stall) meter_.start();
        const double cpu_before = thread_cpu_ms();
        run_window_request(window, [&] { window.submit_command(); });
        result.cpu_ms = thread_cpu_ms() - cpu_before;
        if (measure_stall) result.stall_ms = meter_.stop();

        const std::string expected = std::string(BOT) + ": " + whole;
        if (ui(window).status_text->text().toStdString() != expected)
            throw std::runtime_error("the response box does not hold the whole reply: it holds " +
                                     std::to_string(ui(window).status_text->text().size()) + " characters");
        const std::vector<RecordedRequest> requests = server_.requests();
        if (requests.size() != requests_before + 2) throw std::runtime_error("not two requests");
        result.sent_bytes = requests.back().body.size();
        if (streamed && shown) {
            if (!paint.first() || first_sent_ns == 0) throw std::runtime_error("no fragment was painted");
            const Clock::time_point sent{Clock::duration(first_sent_ns.load())};
            result.first_paint_ms = ms_between(sent, *paint.first());
        }
        if (!warnings_.warnings().empty()) throw std::runtime_error("a warning dialog was shown");
        return result;
    }

private:
    void write_settings(bool streamed) {
        SettingsRecord settings = record_of(DEFAULTS);
        settings[key::LLM_URL] = server_.url();
        settings[key::LLM_API_KEY] = "bench-key";
        settings[key::LLM_BOT] = BOT;
        if (streamed) settings[key::STREAM_REPLIES] = true;
        std::ofstream(CONFIG_FILE) << settings.dump(4);
    }

    WarningRecorder warnings_;
    FakeMonitors monitors_;
    LoopbackChatServer server_;
    ChatSession session_;
    StallMeter meter_;
};

std::string ms_range(const std::vector<double>& values) {
    return format_ms(median(values)) + " (worst " +
           format_ms(*std::max_element(values.begin(), values.end())) + ")";
}

}  // namespace

int main(int argc, char* argv[]) {
    return run_window_bench("stream_bench", argc, argv, 5, [](int runs) {
        StreamBench bench;
        bench.turn(true, false);  // warm-up: loads libcurl, lays out the window once
        std::vector<double> paint;
        std::vector<double> stall;
        std::vector<double> streamed_cpu;
        std::vector<double> whole_cpu;
        std::vector<double> streamed_hidden_cpu;
        std::vector<double> whole_hidden_cpu;
        Turn streamed;
        Turn whole;
        for (int i = 0; i < runs; ++i) {
            streamed = bench.turn(true, false);
            paint.push_back(streamed.first_paint_ms);
            streamed_cpu.push_back(streamed.cpu_ms);
            stall.push_back(bench.turn(true, true).stall_ms);
            whole = bench.turn(false, false);
            whole_cpu.push_back(whole.cpu_ms);
            streamed_hidden_cpu.push_back(bench.turn(true, false, false).cpu_ms);
            whole_hidden_cpu.push_back(bench.turn(false, false, false).cpu_ms);
        }
        const std::string figure = "7. streamed reply, 20 KB in 2000 fragments 1 ms apart";
        const std::string n = " (" + std::to_string(runs) + " runs)";
        const double worst_paint = *std::max_element(paint.begin(), paint.end());
        print_row(figure + ": first fragment on the socket to first character painted" + n, ms_range(paint),
                  "-", "-", "<= " + format_number(PAINT_TARGET_MS, 0) + " ms",
                  met_text(worst_paint <= PAINT_TARGET_MS));
        const double worst_stall = *std::max_element(stall.begin(), stall.end());
        print_row(figure + ": longest GUI stall during the turn" + n, ms_range(stall), "-", "-",
                  "<= " + format_number(STALL_TARGET_MS, 0) + " ms",
                  met_text(worst_stall <= STALL_TARGET_MS));
        // Hidden, the window lays the text out as it comes but paints nothing: the cost of taking the
        // reply in. Shown, each frame that shows more of it is painted too.
        const double ratio = median(streamed_hidden_cpu) / median(whole_hidden_cpu);
        print_row(figure + ": GUI-thread CPU taking the reply in (window hidden, nothing painted)" + n,
                  "streamed " + format_ms(median(streamed_hidden_cpu)),
                  "answered at once " + format_ms(median(whole_hidden_cpu)), format_number(ratio, 2) + "x",
                  "<= " + format_number(CPU_RATIO_TARGET, 0) + "x", met_text(ratio <= CPU_RATIO_TARGET));
        const double shown_ratio = median(streamed_cpu) / median(whole_cpu);
        print_row(figure + ": GUI-thread CPU for the turn, window shown and painting each frame" + n,
                  "streamed " + format_ms(median(streamed_cpu)),
                  "answered at once " + format_ms(median(whole_cpu)), format_number(shown_ratio, 2) + "x",
                  "-", "-");
        print_row(
            figure + ": bytes of the chat turn",
            "streamed: sent " + std::to_string(streamed.sent_bytes) + ", received " +
                std::to_string(streamed.received_bytes),
            "at once: sent " + std::to_string(whole.sent_bytes) + ", received " +
                std::to_string(whole.received_bytes),
            format_number(
                static_cast<double>(streamed.received_bytes) / static_cast<double>(whole.received_bytes), 2) +
                "x received",
            "-", "-");
    });
}
