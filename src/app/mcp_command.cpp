// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/mcp_command.h"

#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/mcp_server.h"
#include "app/running_instance.h"
#include "assistant/assistant.h"
#include "assistant/request_observer.h"
#include "assistant/tool_result.h"
#include "base/console_text.h"
#include "base/outside_json.h"
#include "base/warning_dialog.h"
#include "display/ddcutil_monitors.h"
#include "settings/config_location.h"

namespace {

using Json = nlohmann::ordered_json;

// The core, made at the first call that no running window takes, and kept for the session: undo reaches
// back across calls, and the monitors are found once.
class HeadlessCore {
public:
    HeadlessCore() : monitors_(make_ddcutil_monitors()), assistant_(session_, *monitors_) {
        assistant_.load_scenes();
    }
    ~HeadlessCore() {
        assistant_.cancel_all();
        assistant_.wait_for_worker(std::chrono::seconds(5));
    }
    HeadlessCore(const HeadlessCore&) = delete;
    HeadlessCore& operator=(const HeadlessCore&) = delete;

    void call(OfferedCall call, std::function<void(McpToolAnswer)> done) {
        const std::optional<RequestId> id =
            assistant_.submit_tool_call(std::move(call), Origin::command_line);
        if (!id) {
            done({false, "Error: Busy; nothing was started.", Json::object()});
            return;
        }
        auto* request = new RequestObserver(assistant_, *id);
        auto result = std::make_shared<ToolResult>();
        QObject::connect(request, &RequestObserver::happened,
                         [result](const RequestEvent& happened) { result->take(happened); });
        QObject::connect(request, &RequestObserver::finished,
                         [request, result, done = std::move(done)](const Request&, RequestEnd end) {
                             // Worded as a running window's answer is, so both read alike.
                             done({end.ok, console_text(request->text()), result->structured()});
                             request->deleteLater();
                         });
    }

private:
    ChatSession session_;
    std::unique_ptr<MonitorFacility> monitors_;
    Assistant assistant_;
};

McpToolAnswer answer_of(const RunningInstance::Answer& answer) {
    if (!answer.error_name.isEmpty() || !answer.error.empty()) {
        const std::string error = console_text(answer.error);
        return {false, error.starts_with("Error:") ? error : "Error: " + error, Json::object()};
    }
    Json structured = parse_outside_json<Json>(answer.results);
    if (!structured.is_object()) structured = Json::object();
    return {answer.ok, answer.text, std::move(structured)};
}

// Lines from a file descriptor as they come, without blocking the event loop; a line longer than the limit
// is dropped whole and reported once.
class LineReader {
public:
    LineReader(int fd, std::function<void(std::optional<std::string>)> line, std::function<void()> ended)
        : fd_(fd), notifier_(fd, QSocketNotifier::Read), line_(std::move(line)), ended_(std::move(ended)) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { read_some(); });
    }

private:
    void read_some() {
        char buffer[64 * 1024];
        // Once per wake-up: the descriptor was readable, so this read does not block.
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (count <= 0) {
            notifier_.setEnabled(false);
            // A last line without its line break still counts.
            if (!skipping_ && !pending_.empty()) line_(std::move(pending_));
            ended_();
            return;
        }
        std::string_view data(buffer, static_cast<std::size_t>(count));
        while (!data.empty()) {
            const std::size_t end = data.find('\n');
            const std::string_view piece = data.substr(0, end);
            if (!skipping_) {
                if (pending_.size() + piece.size() > McpServer::MAX_LINE) {
                    skipping_ = true;
                    pending_.clear();
                    pending_.shrink_to_fit();
                    line_(std::nullopt);
                } else {
                    pending_.append(piece);
                }
            }
            if (end == std::string_view::npos) break;
            if (!skipping_) {
                if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
                line_(std::move(pending_));
            }
            pending_.clear();
            skipping_ = false;
            data.remove_prefix(end + 1);
        }
    }

    int fd_;
    QSocketNotifier notifier_;
    std::function<void(std::optional<std::string>)> line_;
    std::function<void()> ended_;
    std::string pending_;
    bool skipping_ = false;
};

// The whole of `text` to `fd`; false when the reader is gone.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

int serve_mcp(const RunOptions& options, const std::filesystem::path& home, int input, int output) {
    // A client that goes away is noticed as a failed write, not a signal that ends the program mid-call.
    std::signal(SIGPIPE, SIG_IGN);
    if (const std::optional<std::filesystem::path> directory =
            settings_directory_of(options, std::getenv("XDG_CONFIG_HOME"), home.c_str()))
        keep_settings_in(*directory, home, std::cerr, std::cerr);
    // No window: a warning is a line on standard error.
    const WarningDialog earlier = set_warning_dialog([](const std::string& title, const std::string& text) {
        std::cerr << title << ": " << text << std::endl;
    });

    QEventLoop loop;
    std::unique_ptr<HeadlessCore> headless;
    bool told_other_settings = false;
    McpServer server([&](OfferedCall call, std::function<void(McpToolAnswer)> done) {
        if (const std::optional<RunningInstance> instance = RunningInstance::find()) {
            const QString theirs = instance->settings_file();
            if (same_settings_file(theirs, config_file_name())) {
                const std::string arguments =
                    call.arguments.is_null()
                        ? std::string()
                        : call.arguments.dump(-1, ' ', false, Json::error_handler_t::replace);
                instance->call_tool(call.function, arguments,
                                    [done = std::move(done)](const RunningInstance::Answer& answer) {
                                        done(answer_of(answer));
                                    });
                return;
            }
            if (!told_other_settings) {
                told_other_settings = true;
                std::cerr << "[INFO] The running window uses the settings file "
                          << console_line(theirs.toStdString()) << "; tool calls are carried out here, with "
                          << console_line(config_file_name().toStdString()) << "." << std::endl;
            }
        }
        if (!headless) headless = std::make_unique<HeadlessCore>();
        headless->call(std::move(call), std::move(done));
    });

    // Messages are handled one at a time, in the order they came, so that answers keep that order.
    std::deque<std::optional<std::string>> waiting;
    bool handling = false;
    bool ended = false;
    bool reader_gone = false;
    std::function<void()> next;
    next = [&] {
        while (!handling && !waiting.empty() && !reader_gone) {
            std::optional<std::string> line = std::move(waiting.front());
            waiting.pop_front();
            if (!line) {
                reader_gone = !write_all(output, McpServer::oversized_answer() + "\n");
                continue;
            }
            handling = true;
            server.handle(*line, [&](std::optional<std::string> answer) {
                if (answer && !write_all(output, *answer + "\n")) reader_gone = true;
                handling = false;
                // From the event loop: a tool call's answer comes from inside the core's signal.
                QMetaObject::invokeMethod(
                    &loop, [&next] { next(); }, Qt::QueuedConnection);
            });
        }
        // Whatever came before the input ended is answered first.
        if (!handling && (reader_gone || (ended && waiting.empty()))) loop.quit();
    };
    LineReader reader(
        input,
        [&](std::optional<std::string> line) {
            waiting.push_back(std::move(line));
            next();
        },
        [&] {
            ended = true;
            next();
        });
    loop.exec();
    headless.reset();
    set_warning_dialog(earlier);
    return EXIT_SUCCESS;
}
