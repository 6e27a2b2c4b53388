#include <QApplication>
#include <QMessageBox>

#include "app/main_gui.h"
#include "display/ddcutil_monitors.h"
#include "llm/chat_client.h"
#include "settings/warning_dialog.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // The HTTP session lives for the whole run and is closed once the event loop has ended.
    ChatSession session;
    // Loads libddcutil only when DDC/CI is first used, so start-up stays quick.
    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();

    Main_GUI window(session, *monitors);
    set_warning_dialog([&window](const std::string& title, const std::string& text) {
        QMessageBox::warning(&window, QString::fromStdString(title), QString::fromStdString(text));
    });
    window.show();
    const int status = app.exec();
    set_warning_dialog(nullptr);
    session.close();
    return status;
}
