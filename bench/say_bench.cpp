// SPDX-License-Identifier: GPL-3.0-or-later
// --say: "power off" carried out from the command line, in "RS232" mode, with LOCAL_COMMANDS on (the
// service address refuses every connection and the key is empty, so a request that asked the service
// would never reach the line), the controller a pty answering each command at once. In one run:
// - forwarded: a window runs in this process (the real Main_GUI, Assistant and DbusService on a private
//   session bus); from just before the program is started with --say to the command's last byte on the
//   pty, against the same sentence typed in that window (Return to the last byte);
// - the D-Bus round trip: Submit called over the bus from a connection of its own, on a thread of its own
//   that blocks on the call as the --say process does, to its answer, against the assistant's submit()
//   called directly in the window's event loop to its finished(): the same request, the difference is
//   what the bus adds, both ways;
// - headless: with no session bus, from the start of --say to the last byte, against the start of the
//   window's own program to its first paint.
// Every child is started with posix_spawn, which returns once it has exec'd; the clock is read just before.
//
// usage: say_bench <program> <window probe> [iterations]
//   <window probe>: the startup_probe of bench 1 (src/app/main.cpp, reporting its first paint)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QEventLoop>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/main_gui.h"
#include "assistant/assistant.h"
#include "assistant/dbus_service.h"
#include "bench_util.h"
#include "support/child_process.h"
#include "support/fake_monitors.h"
#include "support/fault_server.h"
#include "support/pty_controller.h"
#include "support/settings_record.h"
#include "support/warning_recorder.h"
#include "support/window_widgets.h"
#include "window_request.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double FORWARD_TARGET = 1.2;
constexpr double ROUND_TRIP_TARGET_MS = 5.0;
constexpr int WARM_UP_ITERATIONS = 3;
constexpr int DEFAULT_ITERATIONS = 30;
// Only keeps a broken bench from hanging.
constexpr int LIMIT_MS = 30000;
constexpr const char* SENTENCE = "power off";
// What "power off" puts on the line.
constexpr std::string_view POWER_OFF = "\xC8\x30";
constexpr const char* ACTION = "Action: power off";

double ms_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

std::string with_p90(const std::vector<double>& values) {
    return format_ms(median(values)) + " (p90 " + format_ms(percentile(values, 0.9)) + ")";
}

// This process's environment, less the variables named, plus `added` ("NAME=value").
std::vector<std::string> environment_without(const std::vector<std::string>& removed,
                                             const std::vector<std::string>& added = {}) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool drop = false;
        for (const std::string& gone : removed) drop = drop || name == gone;
        for (const std::string& replaced : added) drop = drop || replaced.starts_with(name + "=");
        if (!drop) result.push_back(text);
    }
    result.insert(result.end(), added.begin(), added.end());
    return result;
}

// A child started with posix_spawn: its standard output is read on a thread of its own to its end, then
// the child is reaped and `on_end` called there, so the caller's event loop can go on meanwhile (the
// window answers the child's calls).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
          std::function<void()> on_end = {})
        : on_end_(std::move(on_end)) {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // Nothing else of this process: the pty, the bus's sockets and the pipes stay here.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        std::vector<char*> args;
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        reader_ = std::jthread([this, fd = out[0]] {
            char buffer[4096];
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (got > 0)
                    output_.append(buffer, static_cast<std::size_t>(got));
                else if (errno != EINTR)
                    break;
            }
            ::close(fd);
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            ended_at_ = Clock::now();
            done_ = true;
            if (on_end_) on_end_();
        });
    }
    ~Child() {
        if (!done_) ::kill(pid_, SIGKILL);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Blocks until the child has ended; what it wrote, and its exit status.
    void wait() {
        if (reader_.joinable()) reader_.join();
    }
    const std::string& output() const { return output_; }
    bool succeeded() const { return done_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
    Clock::time_point ended_at() const { return ended_at_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string output_;
    Clock::time_point ended_at_{};
    std::atomic<bool> done_{false};
    const std::function<void()> on_end_;
    std::jthread reader_;
};

// Stamps the moment the command's last byte is on the pty, on a thread of its own.
class LastByteWatch {
public:
    explicit LastByteWatch(const PtyController& pty)
        : pty_(pty), expected_(pty.received().size() + POWER_OFF.size()) {
        thread_ = std::jthread([this] {
            pty_.wait_for_bytes(expected_, std::chrono::milliseconds(LIMIT_MS));
            at_ = Clock::now();
        });
    }
    // Waits for the bytes; throws unless the power-off command arrived.
    Clock::time_point at() {
        thread_.join();
        const std::string line = pty_.received();
        if (line.size() != expected_ || line.substr(line.size() - POWER_OFF.size()) != POWER_OFF)
            throw std::runtime_error("the controller did not receive the power-off command");
        return at_;
    }

private:
    const PtyController& pty_;
    const std::size_t expected_;
    Clock::time_point at_{};
    std::jthread thread_;
};

struct ForwardedTimes {
    std::vector<double> exec_to_last_byte;
    std::vector<double> exec_to_request_start;
    std::vector<double> request_start_to_last_byte;
    std::vector<double> exec_to_exit;
};

// The running window, on the private bus, and what the --say processes are given.
class SayBench {
public:
    SayBench(std::string program, std::string window_probe, std::string bus_address)
        : program_(std::move(program)),
          window_probe_(std::move(window_probe)),
          bus_address_(std::move(bus_address)) {
        write_settings();
        assistant_ = std::make_unique<Assistant>(session_, monitors_);
        window_ = std::make_unique<Main_GUI>(*assistant_, [] { return std::vector<std::string>{}; });
        dbus_ = std::make_unique<DbusService>(*assistant_);
        dbus_->set_default_command_type([this] { return window_->command_type(); });
        // As the program does: on the bus once the window is painted.
        QObject::connect(window_.get(), &Main_GUI::first_painted, dbus_.get(),
                         [this] { registration_ = dbus_->register_on_session_bus(); });
        QObject::connect(assistant_.get(), &Assistant::started, [this](RequestId, const Request& request) {
            // --say calls Say, which the window shows as from the command line; Submit is D-Bus's own.
            if (request.origin == Origin::dbus || request.origin == Origin::command_line)
                request_started_ = Clock::now();
        });
        ui(*window_).rs232_radio->setChecked(true);
        window_->show();
        if (!QTest::qWaitForWindowExposed(window_.get()))
            throw std::runtime_error("the window was never exposed");
        if (!QTest::qWaitFor([this] { return registration_.has_value(); }, LIMIT_MS) ||
            !registration_->empty())
            throw std::runtime_error("the window is not on the bus: " + registration_.value_or("no answer"));
        pty_.answer_commands(POWER_OFF.size(), "OK");
        caller_.emplace(QDBusConnection::connectToBus(QString::fromStdString(bus_address_),
                                                      QStringLiteral("bench-caller")));
        if (!caller_->isConnected()) throw std::runtime_error("the caller cannot connect to the bus");
    }

    ~SayBench() {
        caller_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("bench-caller"));
        dbus_.reset();
        window_.reset();
        assistant_.reset();
        session_.close();
    }

    // --say forwarded to the window: from the start to the last byte, and its parts.
    void forwarded(ForwardedTimes& times) {
        request_started_.reset();
        LastByteWatch watch(pty_);
        QEventLoop loop;
        QTimer::singleShot(LIMIT_MS, &loop, &QEventLoop::quit);
        const Clock::time_point start = Clock::now();
        // The window runs its event loop until the child has ended; a quit posted before exec() still ends
        // it.
        Child child({program_, "--say", SENTENCE, "--rs232"}, environment_without({}),
                    [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
        loop.exec();
        child.wait();
        const Clock::time_point last_byte = watch.at();
        if (!child.succeeded() || child.output() != std::string(ACTION) + "\n")
            throw std::runtime_error("--say forwarded answered \"" + child.output() + "\"");
        if (!request_started_) throw std::runtime_error("the window never started the forwarded request");
        times.exec_to_last_byte.push_back(ms_between(start, last_byte));
        times.exec_to_request_start.push_back(ms_between(start, *request_started_));
        times.request_start_to_last_byte.push_back(ms_between(*request_started_, last_byte));
        times.exec_to_exit.push_back(ms_between(start, child.ended_at()));
        check_status();
    }

    // The same sentence typed in the window: Return to the last byte.
    double typed() {
        QPlainTextEdit* input = ui(*window_).input_text;
        input->setPlainText(SENTENCE);
        input->setFocus();
        input->moveCursor(QTextCursor::End);
        LastByteWatch watch(pty_);
        const Clock::time_point start = Clock::now();
        run_window_request(*window_, [input] { QTest::keyClick(input, Qt::Key_Return); });
        const double elapsed = ms_between(start, watch.at());
        check_status();
        return elapsed;
    }

    // Submit over the bus, from a thread that blocks on the call as the --say process does, to its answer.
    double submit_over_bus() {
        QEventLoop loop;
        double elapsed = 0;
        QDBusMessage reply;
        LastByteWatch watch(pty_);
        std::jthread caller([&] {
            QDBusMessage call = QDBusMessage::createMethodCall(
                QLatin1String(DbusService::SERVICE_NAME), QLatin1String(DbusService::OBJECT_PATH),
                QLatin1String(DbusService::INTERFACE_NAME), QStringLiteral("Submit"));
            call.setArguments({QString::fromLatin1(SENTENCE), QStringLiteral("RS232")});
            const Clock::time_point start = Clock::now();
            reply = caller_->call(call, QDBus::Block, LIMIT_MS);
            elapsed = ms_between(start, Clock::now());
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        QTimer::singleShot(LIMIT_MS, &loop, &QEventLoop::quit);
        loop.exec();
        caller.join();
        watch.at();
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2 ||
            !reply.arguments().at(0).toBool() || reply.arguments().at(1).toString() != QLatin1String(ACTION))
            throw std::runtime_error("Submit answered " + reply.errorMessage().toStdString());
        check_status();
        return elapsed;
    }

    // The same request given to the assistant directly, in the event loop, to its finished().
    double submit_directly() {
        QEventLoop loop;
        Clock::time_point start{};
        std::optional<Clock::time_point> end;
        std::optional<RequestId> id;
        bool ok = false;
        const QMetaObject::Connection done =
            QObject::connect(assistant_.get(), &Assistant::finished, &loop,
                             [&](RequestId finished, const Request&, RequestEnd how) {
                                 if (!id || finished != *id) return;
                                 end = Clock::now();
                                 ok = how.ok;
                                 loop.quit();
                             });
        LastByteWatch watch(pty_);
        QTimer::singleShot(0, &loop, [&] {
            start = Clock::now();
            id = assistant_->submit(Request{SENTENCE, CommandType::rs232, Origin::dbus});
        });
        QTimer::singleShot(LIMIT_MS, &loop, &QEventLoop::quit);
        loop.exec();
        QObject::disconnect(done);
        watch.at();
        if (!end || !ok) throw std::runtime_error("the request given directly did not end well");
        check_status();
        return ms_between(start, *end);
    }

    // --say with no session bus: from its start to the last byte.
    double headless() {
        LastByteWatch watch(pty_);
        const Clock::time_point start = Clock::now();
        Child child({program_, "--say", SENTENCE, "--rs232"}, without_bus());
        child.wait();
        const double elapsed = ms_between(start, watch.at());
        if (!child.succeeded() || !child.output().ends_with(std::string(ACTION) + "\n"))
            throw std::runtime_error("--say without a bus answered \"" + child.output() + "\"");
        return elapsed;
    }

    // The window's own program, with no session bus, from its start to its first paint.
    double window_first_paint() {
        Child child({window_probe_, std::to_string(monotonic_ns())}, without_bus());
        child.wait();
        static const std::regex RESULT("PROBE first_paint_ns=([0-9]+)");
        std::smatch match;
        if (!child.succeeded() || !std::regex_search(child.output(), match, RESULT))
            throw std::runtime_error("the window probe gave no first paint: " + child.output());
        return std::stod(match[1]) / 1e6;
    }

    // The program started and ended with nothing to do but answer --version: loading and static
    // initialisation.
    double process_start() {
        const Clock::time_point start = Clock::now();
        Child child({program_, "--version"}, without_bus());
        child.wait();
        if (!child.succeeded()) throw std::runtime_error("--version failed");
        return ms_between(start, child.ended_at());
    }

    void check_no_warnings() const {
        if (!warnings_.warnings().empty())
            throw std::runtime_error("the window showed the warning \"" + warnings_.warnings().front().text +
                                     "\"");
    }

private:
    // Written before the assistant is made, which reads them once.
    void write_settings() {
        SettingsRecord settings = record_of(DEFAULTS);
        settings[key::LLM_URL] = service_down_.url();
        settings[key::LLM_API_KEY] = "";
        settings[key::SERIAL_PORT] = pty_.slave_path();
        settings[key::LOCAL_COMMANDS] = true;
        std::ofstream(CONFIG_FILE) << settings.dump(4);
    }

    static std::vector<std::string> without_bus() {
        return environment_without(
            {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"});
    }

    void check_status() const {
        // A request from outside the window is shown below a line naming where it came from.
        const QString shown = ui(*window_).status_text->toPlainText();
        if (shown != QLatin1String(ACTION) && !shown.endsWith(QStringLiteral("\n") + QLatin1String(ACTION)))
            throw std::runtime_error("the response box shows \"" +
                                     ui(*window_).status_text->toPlainText().toStdString() + "\"");
    }

    std::string program_;
    std::string window_probe_;
    std::string bus_address_;
    WarningRecorder warnings_;
    FakeMonitors monitors_;
    RefusingPort service_down_;
    PtyController pty_;
    ChatSession session_;
    std::unique_ptr<Assistant> assistant_;
    std::unique_ptr<Main_GUI> window_;
    std::unique_ptr<DbusService> dbus_;
    std::optional<std::string> registration_;
    std::optional<Clock::time_point> request_started_;
    // Another program's connection to the bus: a call from the window's own connection to its own name
    // would be delivered within the process.
    std::optional<QDBusConnection> caller_;
};

struct Results {
    ForwardedTimes forwarded;
    std::vector<double> typed;
    std::vector<double> over_bus;
    std::vector<double> directly;
    std::vector<double> headless;
    std::vector<double> first_paint;
    std::vector<double> process_start;
};

void one_round(SayBench& bench, Results& results) {
    bench.forwarded(results.forwarded);
    results.typed.push_back(bench.typed());
    results.over_bus.push_back(bench.submit_over_bus());
    results.directly.push_back(bench.submit_directly());
    results.headless.push_back(bench.headless());
    results.first_paint.push_back(bench.window_first_paint());
    results.process_start.push_back(bench.process_start());
}

void print_rows(const Results& r, int iterations) {
    const std::string n = " (" + std::to_string(iterations) + " runs, median)";
    const double forwarded = median(r.forwarded.exec_to_last_byte);
    const double typed = median(r.typed);
    print_row(
        "9. --say \"power off\" --rs232 forwarded to a running window: start to last byte on the pty" + n,
        with_p90(r.forwarded.exec_to_last_byte),
        "typed in that window, Return to last byte " + with_p90(r.typed),
        format_number(forwarded / typed, 2) + "x", "<= " + format_number(FORWARD_TARGET, 1) + "x",
        met_text(forwarded / typed <= FORWARD_TARGET));
    const double round_trip = median(r.over_bus) - median(r.directly);
    print_row(
        "9. D-Bus round trip: Submit over the bus to its answer, against submit() called directly to its "
        "end" +
            n,
        "Submit " + with_p90(r.over_bus), "submit() " + with_p90(r.directly),
        "round trip " + format_ms(round_trip), "< " + format_number(ROUND_TRIP_TARGET_MS, 0) + " ms",
        met_text(round_trip < ROUND_TRIP_TARGET_MS));
    const double headless = median(r.headless);
    const double paint = median(r.first_paint);
    print_row(
        "9. --say \"power off\" --rs232 with no instance and no session bus: start to last byte on the pty" +
            n,
        with_p90(r.headless), "the window's program, start to first paint " + with_p90(r.first_paint),
        format_number(headless / paint, 2) + "x", "-", "-");

    const double process = median(r.process_start);
    std::cout << "Diagnosis, --say forwarded: start to the request's start in the window "
              << with_p90(r.forwarded.exec_to_request_start) << " (the process's loading "
              << format_ms(process) << " as --version to its exit; the rest its application object, the bus "
              << "connection, the look-up of the window and the call's way in); the request's start to the "
              << "last byte " << with_p90(r.forwarded.request_start_to_last_byte) << "; start to exit "
              << with_p90(r.forwarded.exec_to_exit) << "\n"
              << "Diagnosis, forwarded less typed less the process's loading: "
              << format_ms(forwarded - typed - process)
              << " (the bus connection, the look-up and the call's way in, not the round trip alone)\n";
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " <program> <window probe> [iterations]\n";
        return 2;
    }
    const std::string program = std::filesystem::absolute(argv[1]).string();
    const std::string probe = std::filesystem::absolute(argv[2]).string();
    const int iterations = argc > 3 ? std::atoi(argv[3]) : DEFAULT_ITERATIONS;
    PrivateBus bus;
    try {
        // Before any thread: the window probe lists the system's ports and starts monitor detection after
        // its first paint, and here neither reaches a device.
        enter_private_mount_namespace();
        for (const std::string& path : mask_device_nodes()) std::cerr << "masked " << path << "\n";
    } catch (const std::exception& failure) {
        std::cerr << "say_bench: " << failure.what() << "\n";
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir bus_dir;
    bus = start_private_bus(bus_dir.path());
    if (!bus.failure.empty()) {
        std::cerr << "say_bench: " << bus.failure << "\n";
        return 1;
    }
    // Before anything in this process connects to the session bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    int status = 0;
    try {
        QTemporaryDir work_dir;
        if (!work_dir.isValid() || !QDir::setCurrent(work_dir.path()))
            throw std::runtime_error("no working directory");
        Results results;
        {
            SayBench bench(program, probe, bus.address);
            Results ignored;
            for (int i = 0; i < WARM_UP_ITERATIONS; ++i) one_round(bench, ignored);
            for (int i = 0; i < iterations; ++i) one_round(bench, results);
            bench.check_no_warnings();
        }
        print_rows(results, iterations);
        QDir::setCurrent(QDir::tempPath());
    } catch (const std::exception& failure) {
        std::cerr << "say_bench: " << failure.what() << "\n";
        status = 1;
    }
    end_child(bus.pid);
    return status;
}
