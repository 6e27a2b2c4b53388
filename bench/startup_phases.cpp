// SPDX-License-Identifier: GPL-3.0-or-later
// Diagnosis for figure 1: the steps of the program's start-up, timed one by one. It repeats the steps
// of src/app/main.cpp with a clock read between them, so it shows where the time goes; the figure itself
// comes from startup_probe, which runs main.cpp unchanged.
//
// usage: startup_phases <CLOCK_MONOTONIC ns taken just before exec>   (startup_bench passes it)

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <string>
#include <vector>

#include "app/main_gui.h"
#include "app/running_instance.h"
#include "assistant/assistant.h"
#include "assistant/dbus_service.h"
#include "base/warning_dialog.h"
#include "bench_util.h"
#include "display/ddcutil_monitors.h"
#include "first_paint_hook.h"
#include "llm/chat_client.h"

namespace {

std::int64_t last_ns = 0;
std::string phases;

void mark(const char* phase) {
    const std::int64_t now = monotonic_ns();
    phases += std::string(" ") + phase + "=" + std::to_string(now - last_ns);
    last_ns = now;
}

int phased_main(int argc, char* argv[]) {
    last_ns = probe_exec_time_ns();
    mark("exec_to_main");
    QApplication app(argc, argv);
    mark("qapplication");
    // None runs here; with a session bus configured this is the connection and one round trip.
    const bool other_instance = RunningInstance::find().has_value();
    mark("running_instance_lookup");
    ChatSession session;
    mark("chat_session");
    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();
    mark("ddcutil_monitors");
    Assistant assistant(session, *monitors);
    mark("assistant");
    std::int64_t enumeration_ns = 0;
    Main_GUI window(assistant, [&enumeration_ns] {
        const std::int64_t start = monotonic_ns();
        std::vector<std::string> ports = enumerate_system_ports();
        enumeration_ns += monotonic_ns() - start;
        return ports;
    });
    mark("main_gui");
    phases += " of_which_port_enumeration=" + std::to_string(enumeration_ns);
    DbusService dbus(assistant);
    dbus.set_default_command_type([&window] { return window.command_type(); });
    QObject::connect(&dbus, &DbusService::activation_requested, &window, &Main_GUI::activate_from_outside);
    QObject::connect(&window, &Main_GUI::first_painted, &dbus, [&dbus, other_instance] {
        if (!other_instance) dbus.register_on_session_bus();
    });
    mark("dbus_service");
    set_warning_dialog([&window](const std::string& title, const std::string& text) {
        QMessageBox::warning(&window, QString::fromStdString(title), QString::fromStdString(text));
    });
    window.show();
    mark("show");
    const int status = app.exec();
    set_warning_dialog(nullptr);
    session.close();
    std::printf("PHASES%s\n", phases.c_str());
    return status;
}

}  // namespace

int main(int argc, char* argv[]) { return run_probe(argc, argv, &phased_main); }
