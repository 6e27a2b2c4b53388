#include <QApplication>
#include <QMessageBox>
#include <iostream>

#include "app/command_line.h"
#include "app/main_gui.h"
#include "app/program_identity.h"
#include "display/ddcutil_monitors.h"
#include "llm/chat_client.h"
#include "settings/warning_dialog.h"

int main(int argc, char* argv[]) {
    // Before the application object: --help and --version need no display and leave the settings alone.
    if (const std::optional<int> status = answer_command_line(arguments_of(argc, argv), std::cout, std::cerr))
        return *status;

    QApplication app(argc, argv);
    set_program_identity();
    // The HTTP session lives for the whole run and is closed once the event loop has ended.
    ChatSession session;
    // Loads libddcutil only when DDC/CI is first used, so start-up stays quick.
    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();

    int status = 0;
    {
        Main_GUI window(session, *monitors);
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
