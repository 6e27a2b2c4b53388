// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/say_command.h"

#include <QDBusError>
#include <QEventLoop>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <streambuf>

#include "app/running_instance.h"
#include "assistant/assistant.h"
#include "assistant/dbus_service.h"
#include "assistant/request_observer.h"
#include "base/console_text.h"
#include "base/warning_dialog.h"
#include "display/ddcutil_monitors.h"
#include "settings/config_location.h"
#include "settings/settings.h"

namespace {

// While it lives, what the program writes on std::cout goes to standard error instead.
class ConsoleToStandardError {
public:
    ConsoleToStandardError() : kept_(std::cout.rdbuf(std::cerr.rdbuf())) {}
    ~ConsoleToStandardError() { std::cout.rdbuf(kept_); }
    ConsoleToStandardError(const ConsoleToStandardError&) = delete;
    ConsoleToStandardError& operator=(const ConsoleToStandardError&) = delete;

private:
    std::streambuf* kept_;
};

// Submits the request to the core carried out here.
using Submit = std::function<std::optional<RequestId>(Assistant&)>;

int carry_out_here(const Submit& submit, bool needs_key, std::ostream& out) {
    // The console lines go to standard error and the answer alone to standard output, as when the running
    // window carries the sentence out: a script reads the answer the same way in both cases.
    std::optional<ConsoleToStandardError> console(std::in_place);
    ChatSession session;
    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();
    int status = EXIT_FAILURE;
    {
        Assistant assistant(session, *monitors);
        assistant.load_scenes();
        // No window: a warning is a line on standard error.
        const WarningDialog earlier =
            set_warning_dialog([](const std::string& title, const std::string& text) {
                std::cerr << title << ": " << text << std::endl;
            });
        QEventLoop loop;
        // With KEY_IN_KEYRING the key is read before the request, as the window reads it before the first
        // one; a scene needs none.
        if (needs_key) {
            QObject::connect(&assistant, &Assistant::key_read, &loop, &QEventLoop::quit);
            assistant.read_key();
            loop.exec();
        }

        const std::optional<RequestId> id = submit(assistant);
        RequestObserver request(assistant, id.value_or(0));
        QObject::connect(&request, &RequestObserver::finished, [&](const Request&, RequestEnd end) {
            status = end.ok ? EXIT_SUCCESS : EXIT_FAILURE;
            loop.quit();
        });
        loop.exec();
        console.reset();
        // Written as the console writes outside text: a reply cannot clear or retitle the terminal.
        out << console_text(request.text()) << std::endl;
        console.emplace();
        set_warning_dialog(earlier);
    }
    session.close();
    return status;
}

}  // namespace

namespace {

// The running window's answer, printed as a request carried out here would be; gives the exit status.
int shown(const RunningInstance::Answer& answer, std::ostream& out, std::ostream& err) {
    if (!answer.error_name.isEmpty() || !answer.error.empty()) {
        const std::string error = console_text(answer.error);
        err << (error.starts_with("Error:") ? "" : "Error: ") << error << std::endl;
        return answer.error_name == QDBusError::errorString(QDBusError::InvalidArgs) ? USAGE_ERROR_STATUS
                                                                                     : EXIT_FAILURE;
    }
    out << console_text(answer.text) << std::endl;
    return answer.ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

// With no window running, the session bus starts one when it can (its service file is installed), but only
// when that window would use this start's settings file: its service file starts it with the desktop's.
std::optional<RunningInstance> started_window(const std::filesystem::path& home, const char* done_here,
                                              std::ostream& err) {
    if (!RunningInstance::activatable()) return std::nullopt;
    const std::filesystem::path directory =
        xdg_config_directory(std::getenv("XDG_CONFIG_HOME"), home.c_str());
    // No absolute home either: the started window would have no settings directory of its own.
    if (directory.empty()) return std::nullopt;
    const QString desktop = QString::fromStdString((directory / CONFIG_FILE).string());
    if (!same_settings_file(desktop, config_file_name())) {
        err << "[INFO] The window the session bus starts uses the settings file "
            << console_line(desktop.toStdString()) << "; " << done_here << ", with "
            << console_line(config_file_name().toStdString()) << "." << std::endl;
        return std::nullopt;
    }
    std::string why;
    std::optional<RunningInstance> started = RunningInstance::start(why);
    if (!started)
        err << "[INFO] The session bus did not start the window (" << console_line(why) << "); " << done_here
            << "." << std::endl;
    return started;
}

// The window that carries the request out: the running one, or one the session bus starts; nothing when
// it is carried out here. A window with another settings file never gets it.
std::optional<RunningInstance> window_for(const std::filesystem::path& home, const char* done_here,
                                          std::ostream& err) {
    std::optional<RunningInstance> instance = RunningInstance::find();
    if (!instance) instance = started_window(home, done_here, err);
    if (!instance) return std::nullopt;
    const QString theirs = instance->settings_file();
    if (same_settings_file(theirs, config_file_name())) return instance;
    err << "[INFO] The running window uses the settings file " << console_line(theirs.toStdString()) << "; "
        << done_here << ", with " << console_line(config_file_name().toStdString()) << "." << std::endl;
    return std::nullopt;
}

}  // namespace

int say(const RunOptions& options, const std::filesystem::path& home, std::ostream& out, std::ostream& err) {
    const std::string& sentence = *options.say;
    if (DbusService::length_of(QString::fromStdString(sentence)) > DbusService::MAX_SENTENCE_LENGTH) {
        err << "Error: The sentence is longer than " << DbusService::MAX_SENTENCE_LENGTH << " characters."
            << std::endl;
        return USAGE_ERROR_STATUS;
    }
    const CommandType command_type = options.rs232 ? CommandType::rs232 : CommandType::ddc_ci;
    // The settings file this start would use is known before the running window is asked, so that a
    // sentence meant for other settings is never carried out with the window's.
    if (const std::optional<std::filesystem::path> directory =
            settings_directory_of(options, std::getenv("XDG_CONFIG_HOME"), home.c_str()))
        keep_settings_in(*directory, home, std::cout, err);
    if (const std::optional<RunningInstance> instance =
            window_for(home, "the sentence is carried out here", err))
        return shown(instance->submit(sentence, QString::fromUtf8(command_type_text(command_type).data())),
                     out, err);
    return carry_out_here(
        [&](Assistant& assistant) {
            return assistant.submit(Request{sentence, command_type, Origin::command_line});
        },
        true, out);
}

int run_scene(const RunOptions& options, const std::filesystem::path& home, std::ostream& out,
              std::ostream& err) {
    const QString name = QString::fromStdString(*options.scene);
    if (DbusService::length_of(name) > DbusService::MAX_SENTENCE_LENGTH) {
        err << "Error: The scene's name is longer than " << DbusService::MAX_SENTENCE_LENGTH << " characters."
            << std::endl;
        return USAGE_ERROR_STATUS;
    }
    if (name.trimmed().isEmpty()) {
        err << "Error: The scene's name is empty." << std::endl;
        return USAGE_ERROR_STATUS;
    }
    // The scenes file lies beside the settings file: the same one as the running window's, or not at all.
    if (const std::optional<std::filesystem::path> directory =
            settings_directory_of(options, std::getenv("XDG_CONFIG_HOME"), home.c_str()))
        keep_settings_in(*directory, home, std::cout, err);
    if (const std::optional<RunningInstance> instance = window_for(home, "the scene is run here", err))
        return shown(instance->run_scene(*options.scene), out, err);
    return carry_out_here(
        [&](Assistant& assistant) { return assistant.submit_scene(name, Origin::command_line); }, false, out);
}
