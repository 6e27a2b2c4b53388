// SPDX-License-Identifier: GPL-3.0-or-later
// Replies far longer than anyone reads, through the real window: 10 MB without a single space and 50 MB of
// words, each answered as one body and streamed (the 10 MB as one single event line, the 50 MB in events
// of 4 KB). The window reads 1 MiB of it (MAX_REPLY_BYTES unset) and shows it with the error line. For
// each, in the same run:
// - the longest GUI-thread stall from the key press until the error line is laid out (stall_meter.h),
//   against the same window left idle for as long;
// - the peak resident memory over the idle window's, both read from /proc/self/status (the peak is reset
//   before each turn);
// - the time from the key press until the error line is laid out, against a short reply's turn.
// Then, with tool calls switched on (INTENT_TOOLS), a reply nested 80,000 deep beside its content and a
// reply with 10,000 tool calls: each must be refused with its error line, within the same stall and memory
// targets, and the refusal must come within 50 ms of what a short reply's turn takes.
// The service runs in a process of its own, forked before anything starts a thread, so that the replies
// it holds do not count in the window's memory.
//
// usage: hostile_bench [runs]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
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
#include "support/fault_server.h"
#include "support/settings_record.h"
#include "support/warning_recorder.h"
#include "support/window_widgets.h"
#include "window_bench_main.h"
#include "window_request.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double STALL_TARGET_MS = 50.0;
constexpr double MEMORY_TARGET_MIB = 64.0;
constexpr const char* BOT = "bench-bot";
constexpr const char* ERROR_LINE = "\nError: The reply was longer than 1 MiB; it was cut there.";
constexpr std::size_t MB = 1000 * 1000;
constexpr std::size_t PIECE = 4096;

struct Case {
    const char* name;
    bool streamed;
};

const Case CASES[] = {
    {"10 MB without spaces, one body", false},
    {"10 MB without spaces, streamed as one event line", true},
    {"50 MB of words, one body", false},
    {"50 MB of words, streamed in 4 KB events", true},
};

// `size` bytes cycling through the letters, with a blank after every seventh when `words`.
std::string text_of(std::size_t size, bool words) {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = words && i % 8 == 7 ? ' ' : static_cast<char>('a' + i % 26);
    return text;
}

ScriptedReply reply_of(std::size_t index) {
    const bool words = index >= 2;
    const std::string text = text_of(words ? 50 * MB : 10 * MB, words);
    if (!CASES[index].streamed) return ScriptedReply::content(text);
    if (!words)
        return ScriptedReply::event_stream({{role_event()}, {delta_event(text)}, {std::string(DONE_EVENT)}});
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += PIECE) pieces.push_back(text.substr(at, PIECE));
    return ScriptedReply::streamed_content(pieces);
}

struct ToolCase {
    const char* name;
    std::string error;  // in the response box once the reply is refused
};

const ToolCase TOOL_CASES[] = {
    {"a reply nested 80,000 deep", "nested more than 64 levels deep"},
    {"a reply with 10,000 tool calls",
     "Error: Nothing was done: the service asked for 10000 actions; at most 16 are carried out at once."},
};

constexpr double REFUSAL_TARGET_MS = 50.0;

ScriptedReply tool_reply_of(std::size_t index) {
    nlohmann::json message = {{"role", "assistant"}, {"content", "hi"}};
    if (index == 0) {
        message["extra"] = "@NEST@";
        std::string body = nlohmann::json{{"choices", {{{"index", 0}, {"message", message}}}}}.dump();
        constexpr std::size_t DEPTH = 80000;
        body.replace(body.find("\"@NEST@\""), 8, std::string(DEPTH, '[') + std::string(DEPTH, ']'));
        return ScriptedReply::raw(200, body, "application/json");
    }
    message["content"] = nullptr;
    nlohmann::json calls = nlohmann::json::array();
    for (int i = 0; i < 10000; ++i) {
        calls.push_back(
            {{"id", "call_" + std::to_string(i)},
             {"type", "function"},
             {"function",
              {{"name", "set_feature"}, {"arguments", R"({"feature": "brightness", "value": 60})"}}}});
    }
    message["tool_calls"] = std::move(calls);
    return ScriptedReply::raw(200, nlohmann::json{{"choices", {{{"index", 0}, {"message", message}}}}}.dump(),
                              "application/json");
}

// The service, in a child process: each turn is "chat mode" then the case's reply, after a short turn
// as the reference; the child ends when the bench closes the pipe.
class ServiceProcess {
public:
    ServiceProcess() {
        int port_pipe[2];
        int stop_pipe[2];
        if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(port_pipe[0]);
            ::close(stop_pipe[1]);
            serve(port_pipe[1], stop_pipe[0]);
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        ::close(stop_pipe[0]);
        stop_fd_ = stop_pipe[1];
        if (::read(port_pipe[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_))
            throw std::runtime_error("the service did not start");
        ::close(port_pipe[0]);
    }
    ~ServiceProcess() {
        ::close(stop_fd_);
        ::waitpid(pid_, nullptr, 0);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }

private:
    static void serve(int port_fd, int stop_fd) {
        FaultServer server;
        for (std::size_t index = 0; index < std::size(CASES); ++index) {
            server.queue_content("chat mode");
            server.queue_content("a short reply");
            server.queue_content("chat mode");
            server.queue(reply_of(index));
        }
        for (std::size_t index = 0; index < std::size(TOOL_CASES); ++index) {
            server.queue_content("a short reply");
            server.queue(tool_reply_of(index));
        }
        const int port = server.port();
        if (::write(port_fd, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return;
        ::close(port_fd);
        char byte = 0;
        while (::read(stop_fd, &byte, 1) > 0) {
        }
    }

    pid_t pid_ = -1;
    int stop_fd_ = -1;
    int port_ = 0;
};

// A figure of /proc/self/status, in MiB.
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Starts the peak resident memory afresh from what is resident now.
void reset_peak_memory() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    if (!clear_refs.flush()) throw std::runtime_error("the peak memory cannot be reset");
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Turn {
    double stall_ms = 0;
    double idle_stall_ms = 0;
    double shown_ms = 0;
    double short_ms = 0;
    double peak_over_idle_mib = 0;
    double idle_mib = 0;
};

class HostileBench {
public:
    explicit HostileBench(std::string url) : url_(std::move(url)) {}
    ~HostileBench() { session_.close(); }

    Turn turn(const Case& c) {
        write_settings(c.streamed);
        Assistant assistant(session_, monitors_);
        Main_GUI window(assistant, [] { return std::vector<std::string>{}; });
        ui(window).ddc_ci_radio->setChecked(true);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) throw std::runtime_error("the window was never exposed");
        Turn result;

        // The reference: a short reply in the same window.
        ui(window).input_text->setPlainText("say something short");
        Clock::time_point start = Clock::now();
        run_window_request(window, [&] { window.submit_command(); });
        result.short_ms = ms_since(start);
        QTest::qWait(200);

        result.idle_mib = status_mib("VmRSS");
        reset_peak_memory();
        ui(window).input_text->setPlainText("tell me everything");
        meter_.start();
        start = Clock::now();
        run_window_request(
            window, [&] { window.submit_command(); }, 120000);
        ResponseBox& box = *ui(window).status_text;
        if (box.laying_out()) {
            QEventLoop loop;
            QObject::connect(&box, &ResponseBox::laid_out, &loop, &QEventLoop::quit);
            QTimer::singleShot(120000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        result.shown_ms = ms_since(start);
        result.stall_ms = meter_.stop();
        result.peak_over_idle_mib = status_mib("VmHWM") - result.idle_mib;

        // 1 MiB of the reply, less the blank it may end with.
        const std::string shown = box.text().toStdString();
        const std::string prefix = std::string(BOT) + ": ";
        const std::size_t kept = shown.size() - prefix.size() - std::string(ERROR_LINE).size();
        if (box.laying_out() || !shown.starts_with(prefix) || !shown.ends_with(ERROR_LINE) ||
            kept > 1024 * 1024 || kept < 1024 * 1024 - 1)
            throw std::runtime_error(std::string(c.name) +
                                     ": the box does not show 1 MiB and the error, but " +
                                     std::to_string(shown.size()) + " bytes ending " +
                                     shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 80)));
        if (!warnings_.warnings().empty()) throw std::runtime_error("a warning dialog was shown");

        // The same window idle for as long: what the machine alone does to the timer.
        meter_.start();
        QTest::qWait(static_cast<int>(result.shown_ms));
        result.idle_stall_ms = meter_.stop();
        return result;
    }

    // One request in tool mode whose reply is refused: the same figures, the reference a short text reply.
    Turn tool_turn(const ToolCase& c) {
        write_settings(false, true);
        Assistant assistant(session_, monitors_);
        Main_GUI window(assistant, [] { return std::vector<std::string>{}; });
        ui(window).ddc_ci_radio->setChecked(true);
        window.show();
        if (!QTest::qWaitForWindowExposed(&window)) throw std::runtime_error("the window was never exposed");
        Turn result;
        ui(window).input_text->setPlainText("say something short");
        Clock::time_point start = Clock::now();
        run_window_request(window, [&] { window.submit_command(); });
        result.short_ms = ms_since(start);
        QTest::qWait(200);

        result.idle_mib = status_mib("VmRSS");
        reset_peak_memory();
        ui(window).input_text->setPlainText("do everything");
        meter_.start();
        start = Clock::now();
        run_window_request(window, [&] { window.submit_command(); });
        result.shown_ms = ms_since(start);
        result.stall_ms = meter_.stop();
        result.peak_over_idle_mib = status_mib("VmHWM") - result.idle_mib;
        const std::string shown = ui(window).status_text->text().toStdString();
        if (shown.find(c.error) == std::string::npos)
            throw std::runtime_error(std::string(c.name) + ": the box does not show the refusal, but " +
                                     shown.substr(0, 200));

        meter_.start();
        QTest::qWait(static_cast<int>(result.shown_ms));
        result.idle_stall_ms = meter_.stop();
        return result;
    }

private:
    void write_settings(bool streamed, bool tools = false) {
        SettingsRecord settings = record_of(DEFAULTS);
        settings[key::LLM_URL] = url_;
        settings[key::LLM_API_KEY] = "bench-key";
        settings[key::LLM_BOT] = BOT;
        if (streamed) settings[key::STREAM_REPLIES] = true;
        if (tools) settings[key::INTENT_TOOLS] = true;
        std::ofstream(CONFIG_FILE) << settings.dump(4);
    }

    std::string url_;
    WarningRecorder warnings_;
    FakeMonitors monitors_;
    ChatSession session_;
    StallMeter meter_;
};

}  // namespace

int main(int argc, char* argv[]) {
    // Before QApplication and before any thread: fork() copies the calling thread alone.
    std::unique_ptr<ServiceProcess> service;
    try {
        service = std::make_unique<ServiceProcess>();
    } catch (const std::exception& failure) {
        std::cerr << "hostile_bench: " << failure.what() << "\n";
        return 1;
    }
    return run_window_bench("hostile_bench", argc, argv, 1, [&](int) {
        HostileBench bench(service->url());
        for (const Case& c : CASES) {
            // The program's console lines (the reply line is a megabyte) stay out of the results log;
            // the worker writes them only while a request runs, and none runs outside turn().
            std::ofstream nowhere("/dev/null");
            std::streambuf* const console = std::cout.rdbuf(nowhere.rdbuf());
            Turn turn;
            try {
                turn = bench.turn(c);
            } catch (...) {
                std::cout.rdbuf(console);
                throw;
            }
            std::cout.rdbuf(console);
            const std::string figure = std::string("8. long reply, ") + c.name;
            print_row(figure + ": longest GUI stall until the error shows", format_ms(turn.stall_ms),
                      "idle window " + format_ms(turn.idle_stall_ms),
                      "beyond idle " + format_ms(std::max(0.0, turn.stall_ms - turn.idle_stall_ms)),
                      "<= " + format_number(STALL_TARGET_MS, 0) + " ms",
                      met_text(turn.stall_ms <= STALL_TARGET_MS));
            print_row(figure + ": peak RSS over the idle window",
                      format_number(turn.peak_over_idle_mib, 1) + " MiB",
                      "idle window " + format_number(turn.idle_mib, 1) + " MiB", "-",
                      "<= " + format_number(MEMORY_TARGET_MIB, 0) + " MiB",
                      met_text(turn.peak_over_idle_mib <= MEMORY_TARGET_MIB));
            print_row(figure + ": key press to the error shown", format_ms(turn.shown_ms),
                      "a short reply " + format_ms(turn.short_ms), "-", "-", "-");
        }
        for (const ToolCase& c : TOOL_CASES) {
            std::ofstream nowhere("/dev/null");
            std::streambuf* const console = std::cout.rdbuf(nowhere.rdbuf());
            Turn turn;
            try {
                turn = bench.tool_turn(c);
            } catch (...) {
                std::cout.rdbuf(console);
                throw;
            }
            std::cout.rdbuf(console);
            const std::string figure = std::string("8. tool calls, ") + c.name;
            print_row(figure + ": longest GUI stall until the refusal shows", format_ms(turn.stall_ms),
                      "idle window " + format_ms(turn.idle_stall_ms),
                      "beyond idle " + format_ms(std::max(0.0, turn.stall_ms - turn.idle_stall_ms)),
                      "<= " + format_number(STALL_TARGET_MS, 0) + " ms",
                      met_text(turn.stall_ms <= STALL_TARGET_MS));
            print_row(figure + ": peak RSS over the idle window",
                      format_number(turn.peak_over_idle_mib, 1) + " MiB",
                      "idle window " + format_number(turn.idle_mib, 1) + " MiB", "-",
                      "<= " + format_number(MEMORY_TARGET_MIB, 0) + " MiB",
                      met_text(turn.peak_over_idle_mib <= MEMORY_TARGET_MIB));
            // The reply's arrival is not seen from this process: a short reply's whole turn stands for the
            // round trip, and what the refusal takes beyond it is the time after the reply arrived.
            const double beyond = std::max(0.0, turn.shown_ms - turn.short_ms);
            print_row(figure + ": key press to the refusal shown", format_ms(turn.shown_ms),
                      "a short reply " + format_ms(turn.short_ms), "beyond it " + format_ms(beyond),
                      "<= " + format_number(REFUSAL_TARGET_MS, 0) + " ms beyond",
                      met_text(beyond <= REFUSAL_TARGET_MS));
        }
    });
}
