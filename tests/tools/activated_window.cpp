// SPDX-License-Identifier: GPL-3.0-or-later
// What the session bus starts in activation_test in place of the program: the program's core on the
// desktop's settings ($XDG_CONFIG_HOME/ai-tl-controller), on the bus under the program's name, with one
// fake monitor in memory, so that a scene run there writes to no real monitor.
#include <QCoreApplication>
#include <cstdlib>
#include <iostream>

#include "assistant/assistant.h"
#include "assistant/dbus_service.h"
#include "llm/chat_client.h"
#include "settings/config_location.h"
#include "support/fake_monitors.h"

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    set_config_directory(xdg_config_directory(std::getenv("XDG_CONFIG_HOME"), home_directory().c_str()));
    FakeMonitors monitors;
    monitors.add("Display 1: Fake A");
    ChatSession session;
    int status = 0;
    {
        Assistant assistant(session, monitors);
        assistant.load_scenes();
        DbusService dbus(assistant);
        dbus.set_default_command_type([] { return CommandType::ddc_ci; });
        if (const std::string why = dbus.register_on_session_bus(); !why.empty()) {
            std::cerr << "activated_window: " << why << std::endl;
            return EXIT_FAILURE;
        }
        status = app.exec();
    }
    session.close();
    return status;
}
