// SPDX-License-Identifier: GPL-3.0-or-later
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "app/command_line.h"
#include "app/main_gui.h"
#include "app/mcp_command.h"
#include "app/program_identity.h"
#include "app/running_instance.h"
#include "app/say_command.h"
#include "app/scene_keeper.h"
#include "assistant/assistant.h"
#include "assistant/dbus_service.h"
#include "base/console_text.h"
#include "base/warning_dialog.h"
#include "display/ddcutil_monitors.h"
#include "llm/chat_client.h"
#include "settings/config_location.h"

namespace {

// Closing the window ends the program within this time, whatever a device step in progress does.
constexpr std::chrono::milliseconds EXIT_GRACE{1500};

}  // namespace

int main(int argc, char* argv[]) {
    // Before the application object: --help and --version need no display and leave the settings alone.
    if (const std::optional<int> status = answer_command_line(arguments_of(argc, argv), std::cout, std::cerr))
        return *status;
    const std::filesystem::path home = home_directory();

    // A sentence, a scene or tool calls for the running window, or carried out here: no display needed.
    if (asks_to_say(arguments_of(argc, argv))) {
        QCoreApplication app(argc, argv);
        const std::variant<RunOptions, int> options = run_options(QCoreApplication::arguments(), std::cerr);
        if (const int* status = std::get_if<int>(&options)) return *status;
        const RunOptions& run = std::get<RunOptions>(options);
        if (run.mcp) {
            // Standard output carries the protocol alone: whatever else writes to it (the console's lines,
            // libddcutil) goes to standard error.
            const int protocol = ::dup(STDOUT_FILENO);
            if (protocol < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
                std::cerr << "Error: Standard output cannot be set aside for the protocol." << std::endl;
                return EXIT_FAILURE;
            }
            return serve_mcp(run, home, STDIN_FILENO, protocol);
        }
        if (run.scene) return run_scene(run, home, std::cout, std::cerr);
        return say(run, home, std::cout, std::cerr);
    }

    // Takes and applies Qt's own options (-platform, -style, -reverse, ...); the program's remain.
    QApplication app(argc, argv);
    const std::variant<RunOptions, int> options = run_options(QApplication::arguments(), std::cerr);
    if (const int* status = std::get_if<int>(&options)) return *status;
    std::vector<std::string> start_notes;
    if (const std::optional<std::filesystem::path> directory = settings_directory_of(
            std::get<RunOptions>(options), std::getenv("XDG_CONFIG_HOME"), home.c_str())) {
        if (std::optional<std::string> note = keep_settings_in(*directory, home, std::cout, std::cerr))
            start_notes.push_back(std::move(*note));
    }

    // One window per settings file: a second start with the same one raises the first.
    bool other_instance = false;
    if (const std::optional<RunningInstance> running = RunningInstance::find()) {
        const QString theirs = running->settings_file();
        if (same_settings_file(theirs, config_file_name()) && running->activate()) return EXIT_SUCCESS;
        other_instance = true;
        std::cout << "[INFO] Another window of this program runs with the settings file "
                  << console_line(theirs.toStdString())
                  << "; this one keeps its own settings and is not reachable over D-Bus." << std::endl;
    }

    set_program_identity();
    // The HTTP session lives for the whole run and is closed once the event loop has ended.
    ChatSession session;
    // Loads libddcutil only after the first paint, so start-up stays quick.
    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();

    int status = 0;
    {
        Assistant assistant(session, *monitors);
        // The settings' place is known by now, and with it the scenes file's.
        assistant.load_scenes();
        Main_GUI window(assistant);
        DbusService dbus(assistant);
        dbus.set_default_command_type([&window] { return window.command_type(); });
        QObject::connect(&dbus, &DbusService::activation_requested, &window,
                         &Main_GUI::activate_from_outside);
        // The schedules, the tray icon and the scenes dialog.
        SceneKeeper scenes(assistant, window, !other_instance);
        // On the bus once the window is painted, so the first paint never waits for it.
        QObject::connect(&window, &Main_GUI::first_painted, &dbus, [&dbus, other_instance] {
            if (other_instance) return;
            if (const std::string why = dbus.register_on_session_bus();
                !why.empty() && DbusService::session_bus_configured())
                std::cout << "[INFO] Not on the session bus (" << console_line(why)
                          << "): --say and a second start cannot reach this window." << std::endl;
        });
        // libddcutil is loaded and the monitors found while the user types the first sentence.
        QObject::connect(&window, &Main_GUI::first_painted, &window, [&monitors, &scenes] {
            monitors->start_detection();
            scenes.start();
        });
        // What the console said of the settings' place is worth the response box too.
        window.show_start_notes(start_notes);
        set_warning_dialog([&window](const std::string& title, const std::string& text) {
            QMessageBox::warning(&window, QString::fromStdString(title), QString::fromStdString(text));
        });
        // Started in the tray, the window is never painted: what waits for its first paint starts now.
        if (std::get<RunOptions>(options).minimized && scenes.in_tray())
            QTimer::singleShot(0, &window, &Main_GUI::first_painted);
        else
            window.show();
        status = app.exec();
        set_warning_dialog(nullptr);
        // A device step that hangs must not keep the closed program alive.
        if (!assistant.wait_for_worker(EXIT_GRACE)) {
            std::cout.flush();
            std::_Exit(status);
        }
        // Leaving the scope waits for a request the closing window cancelled, so the session is no
        // longer in use when it is closed.
    }
    session.close();
    return status;
}
