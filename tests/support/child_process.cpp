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

PrivateBus start_private_bus(const QString& directory) {
    PrivateBus bus;
    // No <servicedir>: nothing on this bus is started on demand.
    QFile config(directory + QStringLiteral("/bus.conf"));
    if (!config.open(QIODevice::WriteOnly)) {
        bus.failure = "cannot write the bus configuration";
        return bus;
    }
    config.write(
        QStringLiteral("<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
            .arg(directory)
            .toUtf8());
    config.close();

    int address_pipe[2];
    if (::pipe(address_pipe) != 0) {
        bus.failure = "cannot create a pipe";
        return bus;
    }
    bus.pid = spawn_child(
        {"dbus-daemon", "--nofork", "--config-file=" + config.fileName().toStdString(), "--print-address=1"},
        {}, -1, address_pipe[1]);
    ::close(address_pipe[1]);
    char c = 0;
    while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') bus.address += c;
    ::close(address_pipe[0]);
    if (bus.address.empty()) {
        end_child(bus.pid);
        bus.failure = "dbus-daemon did not start (is the dbus-daemon package installed?)";
    }
    return bus;
}
