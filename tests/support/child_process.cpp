// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>

pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  int in_fd, int out_fd) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(in_fd >= 0 ? in_fd : null_fd, STDIN_FILENO);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, STDOUT_FILENO);
    // Nothing else of the test process: a pipe's write end left open here would keep the child
    // waiting for the end of its input.
    ::close_range(3, ~0U, 0);
    for (const std::string& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

void end_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

PrivateBus start_private_bus(const QString& directory, const QString& services,
                             const std::vector<std::string>& environment) {
    PrivateBus bus;
    // Without a <servicedir> nothing on this bus is started on demand. With one, what it starts writes on
    // the bus's standard output, so the address cannot come through a pipe that is closed once read: the
    // bus listens at a path known beforehand instead.
    const bool activating = !services.isEmpty();
    const QString socket = directory + QStringLiteral("/bus");
    const QString listen =
        activating
            ? QStringLiteral("<listen>unix:path=%1</listen><servicedir>%2</servicedir>").arg(socket, services)
            : QStringLiteral("<listen>unix:dir=%1</listen>").arg(directory);
    QFile config(directory + QStringLiteral("/bus.conf"));
    if (!config.open(QIODevice::WriteOnly)) {
        bus.failure = "cannot write the bus configuration";
        return bus;
    }
    config.write(
        QStringLiteral("<busconfig><type>session</type>%1"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
            .arg(listen)
            .toUtf8());
    config.close();

    const std::vector<std::string> command = {"dbus-daemon", "--nofork",
                                              "--config-file=" + config.fileName().toStdString()};
    if (activating) {
        std::vector<std::string> with_address = environment;
        with_address.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.toStdString());
        bus.pid = spawn_child(command, with_address, -1, -1);
        for (int i = 0; i < 200 && !QFile::exists(socket); ++i) ::usleep(50'000);
        if (QFile::exists(socket)) bus.address = "unix:path=" + socket.toStdString();
    } else {
        int address_pipe[2];
        if (::pipe(address_pipe) != 0) {
            bus.failure = "cannot create a pipe";
            return bus;
        }
        std::vector<std::string> printing = command;
        printing.push_back("--print-address=1");
        bus.pid = spawn_child(printing, environment, -1, address_pipe[1]);
        ::close(address_pipe[1]);
        char c = 0;
        while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') bus.address += c;
        ::close(address_pipe[0]);
    }
    if (bus.address.empty()) {
        end_child(bus.pid);
        bus.failure = "dbus-daemon did not start (is the dbus-daemon package installed?)";
    }
    return bus;
}
