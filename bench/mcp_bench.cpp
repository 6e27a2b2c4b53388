// SPDX-License-Identifier: GPL-3.0-or-later
// --mcp on 8 monitors simulated at the I2C level, through the real libddcutil, in one run:
// - forwarded: this process is the running program (the real Assistant and DbusService on a private session
//   bus, INTENT_TOOLS on, the service a loopback server); a client thread starts `ai-tl-controller --mcp`
//   once, as an assistant's host does, and times tools/call set_feature (brightness, every monitor) from
//   the request line written to its answer read; against the same change through D-Bus Submit (a sentence
//   the service answers at once with the same set_feature call), and through D-Bus CallTool (the call the
//   --mcp process makes), each from a blocking call on the client thread;
// - headless: with no program on the bus, the same tools/call served in this process (serve_mcp on the main
//   thread, the client thread writing and reading its pipes);
// - tools/list, answered from the start of its line to its answer; the start of --mcp to its answer to
//   initialize; and the end of its input to its exit.
// Each call sets a value the monitors do not have, so every call writes all 8.
//
// usage: mcp_bench <program> [rounds]

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QEventLoop>
#include <QMetaObject>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/mcp_command.h"
#include "assistant/assistant.h"
#include "assistant/dbus_service.h"
#include "bench_util.h"
#include "display/ddcutil_monitors.h"
#include "support/child_process.h"
#include "support/core_application.h"
#include "support/loopback_chat_server.h"
#include "support/settings_record.h"
#include "support/simulated_monitors.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr double RATIO_TARGET = 1.1;
constexpr double SLACK_MS = 5.0;
constexpr double LIST_TARGET_MS = 5.0;
constexpr double EXIT_TARGET_MS = 1000.0;
constexpr int MONITORS = 8;
constexpr int WARM_UP = 2;
constexpr int LIMIT_MS = 30000;
constexpr std::chrono::microseconds TRANSFER_DELAY{1000};

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A value none of the monitors has: consecutive calls differ by 7, within 10..89.
int next_value() {
    static int k = 0;
    return 10 + (7 * ++k) % 80;
}

std::string set_feature_arguments(int value) {
    return Json{{"feature", "brightness"}, {"value", value}}.dump();
}

// The client's side of a --mcp process: lines written to one descriptor, answers read from another.
class McpPipes {
public:
    McpPipes(int to_server, int from_server) : to_(to_server), from_(from_server) {}

    void write_line(const std::string& line) {
        std::string text = line + "\n";
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t written = ::write(to_, rest.data(), rest.size());
            if (written <= 0) throw std::runtime_error("--mcp no longer reads its input");
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    Json read_answer() {
        for (;;) {
            if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
                Json answer = Json::parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                return answer;
            }
            char chunk[65536];
            const ssize_t count = ::read(from_, chunk, sizeof chunk);
            if (count <= 0) throw std::runtime_error("--mcp ended its output");
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    // The time from writing `line` to reading its answer, which must be a result for `id`.
    double exchange(const std::string& line, int id, Json* answer = nullptr) {
        const Clock::time_point start = Clock::now();
        write_line(line);
        Json read = read_answer();
        const double elapsed = ms_between(start, Clock::now());
        if (read.value("id", Json()) != id || !read.contains("result"))
            throw std::runtime_error("--mcp answered " + read.dump());
        if (answer != nullptr) *answer = std::move(read);
        return elapsed;
    }

    void close_input() {
        ::close(to_);
        to_ = -1;
    }

private:
    int to_;
    int from_;
    std::string buffer_;
};

std::string request(int id, std::string_view method, const Json& params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// tools/call set_feature on every monitor; its time, checked to have set them all.
double mcp_set(McpPipes& client, int id, const std::vector<SimulatedMonitor*>& monitors) {
    const int value = next_value();
    Json answer;
    const double elapsed = client.exchange(
        request(id, "tools/call",
                {{"name", "set_feature"}, {"arguments", Json::parse(set_feature_arguments(value))}}),
        id, &answer);
    if (answer["result"]["isError"] != false ||
        answer["result"]["structuredContent"]["results"].size() != MONITORS)
        throw std::runtime_error("tools/call answered " + answer.dump());
    for (const SimulatedMonitor* monitor : monitors) {
        if (monitor->value(0x10) != value) throw std::runtime_error("tools/call did not set every monitor");
    }
    return elapsed;
}

struct Times {
    std::vector<double> forwarded;
    std::vector<double> headless;
    std::vector<double> submit;
    std::vector<double> call_tool;
    std::vector<double> list;
    double start_to_initialize = 0;
    double end_to_exit = 0;
};

// A blocking call on the client's own connection, as another program's; the reply must say ok.
double bus_call(QDBusConnection& caller, const QString& method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(DbusService::SERVICE_NAME),
                                                       QLatin1String(DbusService::OBJECT_PATH),
                                                       QLatin1String(DbusService::INTERFACE_NAME), method);
    call.setArguments(arguments);
    const Clock::time_point start = Clock::now();
    const QDBusMessage reply = caller.call(call, QDBus::Block, LIMIT_MS);
    const double elapsed = ms_between(start, Clock::now());
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
        !reply.arguments().at(0).toBool())
        throw std::runtime_error(method.toStdString() + " answered " + reply.errorMessage().toStdString() +
                                 (reply.arguments().size() > 1
                                      ? reply.arguments().at(1).toString().toStdString()
                                      : std::string()));
    return elapsed;
}

// Runs `work` on a thread of its own while this thread's event loop serves the bus and the core.
void with_event_loop(const std::function<void()>& work) {
    QEventLoop loop;
    std::exception_ptr failure;
    std::jthread client([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    client.join();
    if (failure) std::rethrow_exception(failure);
}

void forwarded_rows(const std::string& program, const std::string& bus_address, LoopbackChatServer& server,
                    const std::vector<SimulatedMonitor*>& monitors, int rounds, Times& times) {
    int to_server[2];
    int from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipes");
    const Clock::time_point spawned = Clock::now();
    pid_t child = spawn_child({program, "--mcp"}, {}, to_server[0], from_server[1]);
    ::close(to_server[0]);
    ::close(from_server[1]);
    McpPipes client(to_server[1], from_server[0]);
    with_event_loop([&] {
        QDBusConnection caller = QDBusConnection::connectToBus(QString::fromStdString(bus_address),
                                                               QStringLiteral("bench-caller"));
        if (!caller.isConnected()) throw std::runtime_error("the caller cannot connect to the bus");
        client.exchange(request(1, "initialize", {{"protocolVersion", "2025-06-18"}}), 1);
        times.start_to_initialize = ms_between(spawned, Clock::now());
        client.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        int id = 2;
        for (int round = 0; round < WARM_UP + rounds; ++round) {
            const bool kept = round >= WARM_UP;
            const double list = client.exchange(request(id, "tools/list"), id);
            ++id;
            const double forwarded = mcp_set(client, id++, monitors);
            const int value = next_value();
            server.reply_with(ScriptedReply::tool_calls({{"set_feature", set_feature_arguments(value)}}));
            const double submit =
                bus_call(caller, QStringLiteral("Submit"),
                         {QStringLiteral("brightness to %1, please").arg(value), QStringLiteral("DDC/CI")});
            const double call_tool = bus_call(
                caller, QStringLiteral("CallTool"),
                {QStringLiteral("set_feature"), QString::fromStdString(set_feature_arguments(next_value()))});
            if (monitors.front()->value(0x10) == value) throw std::runtime_error("CallTool set nothing");
            if (!kept) continue;
            times.list.push_back(list);
            times.forwarded.push_back(forwarded);
            times.submit.push_back(submit);
            times.call_tool.push_back(call_tool);
        }
        const Clock::time_point closed = Clock::now();
        client.close_input();
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("--mcp did not exit with status 0 at the end of its input");
        times.end_to_exit = ms_between(closed, Clock::now());
        child = -1;
        caller = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(QStringLiteral("bench-caller"));
    });
    ::close(from_server[0]);
    end_child(child);
}

void headless_rows(const std::vector<SimulatedMonitor*>& monitors, int rounds, Times& times) {
    int to_server[2];
    int from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0)
        throw std::runtime_error("no pipes");
    McpPipes client(to_server[1], from_server[0]);
    std::exception_ptr failure;
    std::jthread client_thread([&] {
        try {
            client.exchange(request(1, "initialize", {{"protocolVersion", "2025-06-18"}}), 1);
            for (int round = 0; round < WARM_UP + rounds; ++round) {
                const double headless = mcp_set(client, round + 2, monitors);
                if (round >= WARM_UP) times.headless.push_back(headless);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        client.close_input();
    });
    const int status = serve_mcp(RunOptions{}, std::filesystem::current_path(), to_server[0], from_server[1]);
    client_thread.join();
    ::close(to_server[0]);
    ::close(from_server[1]);
    ::close(from_server[0]);
    if (failure) std::rethrow_exception(failure);
    if (status != 0) throw std::runtime_error("serve_mcp ended with status " + std::to_string(status));
}

void print_rows(const Times& times) {
    const double submit = median(times.submit);
    const auto against_submit = [&](const std::string& figure, const std::vector<double>& mcp) {
        const double program = median(mcp);
        print_row(figure, format_ms(program), format_ms(submit) + " (D-Bus Submit)",
                  format_number(program / submit, 2) + "x", "<= 1.1x + 5 ms",
                  met_text(program <= RATIO_TARGET * submit + SLACK_MS));
    };
    against_submit("MCP tools/call set_feature, 8 monitors, forwarded (median)", times.forwarded);
    against_submit("MCP tools/call set_feature, 8 monitors, headless (median)", times.headless);
    const double call_tool = median(times.call_tool);
    print_row("MCP forwarded against its own D-Bus CallTool (median)", format_ms(median(times.forwarded)),
              format_ms(call_tool) + " (CallTool)",
              format_number(median(times.forwarded) / call_tool, 2) + "x", "report", "-");
    const double list_worst = percentile(times.list, 1.0);
    print_row("MCP tools/list, request to answer (median; worst)",
              format_ms(median(times.list)) + "; " + format_ms(list_worst), "-", "-", "<= 5 ms",
              met_text(list_worst <= LIST_TARGET_MS));
    print_row("MCP start of --mcp to the initialize result", format_ms(times.start_to_initialize), "-", "-",
              "report", "-");
    print_row("MCP end of input to exit", format_ms(times.end_to_exit), "-", "-", "<= 1 s",
              met_text(times.end_to_exit <= EXIT_TARGET_MS));
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::cerr << "usage: mcp_bench <program> [rounds]\n";
        return 2;
    }
    const std::string program = std::filesystem::absolute(argv[1]).string();
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    try {
        // First, while this process has a single thread: the simulation makes its namespace.
        SimulatedMonitors simulation({.drm_connectors = true, .transfer_delay = TRANSFER_DELAY});
        if (!simulation.unavailable_reason().empty())
            throw std::runtime_error(simulation.unavailable_reason());
        std::vector<SimulatedMonitor*> monitors;
        for (int i = 0; i < MONITORS; ++i) {
            SimulatedIdentity identity;
            identity.model = "SIM MCP " + std::to_string(i + 1);
            identity.serial = std::to_string(2000 + i);
            identity.product_code = static_cast<std::uint16_t>(0x2500 + i);
            monitors.push_back(&simulation.plug_new(identity));
        }
        QCoreApplication app(argc, argv);
        QTemporaryDir dir;
        std::filesystem::current_path(dir.path().toStdString());
        const PrivateBus bus = start_private_bus(dir.path());
        if (!bus.failure.empty()) throw std::runtime_error(bus.failure);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
        LoopbackChatServer server;
        SettingsRecord settings = service_record(server.url(), "bench-key");
        settings["INTENT_TOOLS"] = true;
        if (!write_settings_file(settings)) throw std::runtime_error("the settings file cannot be written");

        Times times;
        {
            ChatSession session;
            DdcutilOptions options;
            options.watch = nullptr;
            const std::unique_ptr<MonitorFacility> facility = make_ddcutil_monitors(std::move(options));
            Assistant assistant(session, *facility);
            assistant.load_scenes();
            {
                DbusService dbus(assistant);
                if (const std::string why = dbus.register_on_session_bus(); !why.empty())
                    throw std::runtime_error("not on the bus: " + why);
                forwarded_rows(program, bus.address, server, monitors, rounds, times);
            }
            session.close();
        }
        // No program on the bus now: --mcp carries the calls out itself.
        headless_rows(monitors, rounds, times);
        print_rows(times);
        PrivateBus ended = bus;
        end_child(ended.pid);
    } catch (const std::exception& failure) {
        std::cerr << "mcp_bench: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
