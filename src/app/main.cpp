// SPDX-License-Identifier: GPL-3.0-or-later
#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <iostream>

#include "app/command_line.h"
#include "app/main_gui.h"
#include "app/program_identity.h"
#include "display/ddcutil_monitors.h"
#include "llm/chat_client.h"
#include "settings/warning_dialog.h"

namespace {

std::filesystem::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    const passwd* user = ::getpwuid(::getuid());
    return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before the application object: --help and --version need no display and leave the settings alone.
    if (const std::optional<int> status = answer_command_line(arguments_of(argc, argv), std::cout, std::cerr))
        return *status;

    // Takes and applies Qt's own options (-platform, -style, -reverse, ...); the program's remain.
    QApplication app(argc, argv);
    const std::variant<WindowOptions, int> options = window_options(QApplication::arguments(), std::cerr);
    if (const int* status = std::get_if<int>(&options)) return *status;
    const std::filesystem::path home = home_directory();
    if (const std::optional<std::filesystem::path> directory = settings_directory_of(
            std::get<WindowOptions>(options), std::getenv("XDG_CONFIG_HOME"), home.c_str()))
        keep_settings_in(*directory, home, std::cout, std::cerr);

    set_program_identity();
    // The HTTP session lives for the whole run and is closed once the event loop has ended.
    ChatSession session;
    // Loads libddcutil only after the first paint, so start-up stays quick.
    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();

    int status = 0;
    {
        Main_GUI window(session, *monitors);
        // libddcutil is loaded and the monitors found while the user types the first sentence.
        window.after_first_paint = [&monitors] { monitors->start_detection(); };
        set_warning_dialog([&window](const std::string& title, const std::string& text) {
            QMessageBox::warning(&window, QString::fromStdString(title), QString::fromStdString(text));
        });
        window.show();
        status = app.exec();
        set_warning_dialog(nullptr);
        // Leaving the scope waits for a request the closing window cancelled (its device step at most),
        // so the session is no longer in use when it is closed.
    }
    session.close();
    return status;
}
