// SPDX-License-Identifier: GPL-3.0-or-later
// The reference for the program's start-up: the same steps as src/app/main.cpp, in the same order (the
// same QApplication, the same core, the same Main_GUI shown the same way, the D-Bus object made and wired
// as the program makes it), with what start-up should not pay for before the first frame left out: the
// port lister returns no ports, the service session is one that is never used (a ChatSession loads
// nothing until its first request), and no other instance is looked for on the session bus. libddcutil
// stays unloaded, as in the program, and neither goes on the bus before the first paint. What the
// program's first paint costs beyond this is what its start-up does that the frame does not need.

#include <QApplication>
#include <QMessageBox>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/main_gui.h"
#include "app/program_identity.h"
#include "assistant/assistant.h"
#include "assistant/dbus_service.h"
#include "base/warning_dialog.h"
#include "display/ddcutil_monitors.h"
#include "first_paint_hook.h"
#include "llm/chat_client.h"

namespace {

int reference_main(int argc, char* argv[]) {
    if (const std::optional<int> status = answer_command_line(arguments_of(argc, argv), std::cout, std::cerr))
        return *status;

    QApplication app(argc, argv);
    const std::variant<RunOptions, int> options = run_options(QApplication::arguments(), std::cerr);
    if (const int* status = std::get_if<int>(&options)) return *status;
    set_program_identity();
    ChatSession unused_session;
    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();

    int status = 0;
    {
        Assistant assistant(unused_session, *monitors);
        Main_GUI window(assistant, [] { return std::vector<std::string>{}; });
        DbusService dbus(assistant);
        dbus.set_default_command_type([&window] { return window.command_type(); });
        QObject::connect(&dbus, &DbusService::activation_requested, &window,
                         &Main_GUI::activate_from_outside);
        set_warning_dialog([&window](const std::string& title, const std::string& text) {
            QMessageBox::warning(&window, QString::fromStdString(title), QString::fromStdString(text));
        });
        window.show();
        status = app.exec();
        set_warning_dialog(nullptr);
    }
    return status;
}

}  // namespace

int main(int argc, char* argv[]) { return run_probe(argc, argv, &reference_main); }
