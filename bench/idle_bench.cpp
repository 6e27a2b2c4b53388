// SPDX-License-Identifier: GPL-3.0-or-later
// The program left alone: its wake-ups with 3 schedules and the tray icon against the window alone. The real
// program is started twice on the display and session bus run.sh gives it, each time with a settings
// directory of its own (--settings-dir): once with no scenes file and no tray to dock in, once with a
// scenes.json of one scene and 3 schedules (none due for hours) while this process stands for the desktop's
// tray (a StatusNotifierWatcher with a host, on the session bus, as KDE's or GNOME's AppIndicator extension
// has it), so that the program shows its tray icon there (checked: the icon registers with the watcher) and
// arms its schedules' timer. Once the program is on the session bus (after its first paint) and has settled,
// the wake-ups of all its threads are counted over the idle time: the third field of
// /proc/PID/task/*/schedstat (timeslices run), each thread's count at the end less at the start, summed over
// the threads, looked at every 500 ms so that a thread ending meanwhile still counts.
// Runs in a private mount namespace where every serial and I2C device node is /dev/null: the scene in force
// that the program applies at start finds no monitor, and no port is opened.
//
// usage: idle_bench <program> [idle seconds]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "settings/version.h"

extern char** environ;

namespace {

using namespace std::chrono;

// After the program is on the bus: the detection of the monitors and the scene in force at start are over.
constexpr seconds SETTLE{5};
constexpr seconds START_LIMIT{30};
// Reading /proc wakes none of the program's threads.
constexpr milliseconds LOOK_INTERVAL{500};
// The wake-ups of an idle window vary from run to run with what the X server, the session bus and glib's
// timers happen to send it; 10 % of the window's own count (and at least 5) is allowed for that, not for
// anything the schedules or the tray do.
constexpr double NOISE_SHARE = 0.10;
constexpr long NOISE_FLOOR = 5;

constexpr const char* WATCHER_SERVICE = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

// The desktop's tray as the StatusNotifierItem protocol has it: a watcher with a host registered.
class TrayWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }
    QStringList items() const { return items_; }

public slots:
    Q_SCRIPTABLE void RegisterStatusNotifierItem(const QString& service) {
        items_ << service;
        emit StatusNotifierItemRegistered(service);
    }
    Q_SCRIPTABLE void RegisterStatusNotifierHost(const QString&) {}

signals:
    Q_SCRIPTABLE void StatusNotifierItemRegistered(const QString& service);
    Q_SCRIPTABLE void StatusNotifierHostRegistered();

private:
    QStringList items_;
};

// Timeslices run by each thread of `pid` so far, by thread id.
std::map<long, long> slices_of(pid_t pid) {
    std::map<long, long> slices;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "schedstat");
        long long on_cpu = 0, waiting = 0;
        long count = 0;
        // A thread that ended meanwhile has no file left.
        if (stat >> on_cpu >> waiting >> count) slices[std::stol(task.path().filename().string())] = count;
    }
    return slices;
}

// The wake-ups of all threads of a process over a time, looked at often enough that a thread ending
// meanwhile (a thread pool's idle thread expires after 30 s) takes with it only what it did in its last
// look's interval: its count cannot be read once it has gone.
struct Wakeups {
    std::map<long, long> first;
    std::map<long, long> last;
    int threads_at_start = 0;
    int threads_at_end = 0;

    void look(const std::map<long, long>& now, bool at_start) {
        for (const auto& [tid, count] : now) {
            // A thread started after the first look counts from its start.
            first.try_emplace(tid, at_start ? count : 0);
            last[tid] = count;
        }
        (at_start ? threads_at_start : threads_at_end) = static_cast<int>(now.size());
    }
    long count() const {
        long total = 0;
        for (const auto& [tid, count] : last) total += count - first.at(tid);
        return total;
    }
};

void wait_in_event_loop(milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec();
}

// "HH:MM" of the local time `from_now` ahead.
std::string clock_time_in(hours from_now) {
    const std::time_t at = system_clock::to_time_t(system_clock::now() + from_now);
    std::tm local{};
    ::localtime_r(&at, &local);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &local);
    return text;
}

struct Run {
    Wakeups wakeups;
    long count() const { return wakeups.count(); }
};

Run idle_run(const std::string& program, seconds idle, bool schedules_and_tray) {
    QTemporaryDir settings;
    if (!settings.isValid()) throw std::runtime_error("no temporary directory");
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) throw std::runtime_error("no session bus (run.sh starts one)");
    TrayWatcher watcher;
    if (schedules_and_tray) {
        std::ofstream(settings.filePath(QStringLiteral("scenes.json")).toStdString())
            << R"({"scenes": [{"name": "evening", "actions": [{"feature": "brightness", "value": 40}]}],
                  "schedules": [{"scene": "evening", "at": ")"
            << clock_time_in(hours{3}) << R"("}, {"scene": "evening", "at": ")" << clock_time_in(hours{6})
            << R"("}, {"scene": "evening", "at": ")" << clock_time_in(hours{9}) << R"("}]})";
        if (!bus.registerObject(QLatin1String(WATCHER_PATH), &watcher,
                                QDBusConnection::ExportScriptableSlots |
                                    QDBusConnection::ExportScriptableSignals |
                                    QDBusConnection::ExportAllProperties) ||
            !bus.registerService(QLatin1String(WATCHER_SERVICE)))
            throw std::runtime_error("cannot stand for the tray on the session bus");
    }

    const std::string directory = settings.path().toStdString();
    std::vector<std::string> args = {program, "--settings-dir", directory};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Its console lines go to the log, not among the rows.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);

    Run run;
    try {
        const auto on_bus = [&] {
            return bus.interface()->isServiceRegistered(QLatin1String(APP_ID)).value();
        };
        const auto limit = steady_clock::now() + START_LIMIT;
        while (!on_bus()) {
            if (steady_clock::now() > limit) throw std::runtime_error("the program did not come on the bus");
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                throw std::runtime_error("the program ended at start");
            }
            wait_in_event_loop(100ms);
        }
        wait_in_event_loop(SETTLE);
        if (schedules_and_tray && watcher.items().isEmpty())
            throw std::runtime_error("the program showed no tray icon");
        run.wakeups.look(slices_of(pid), true);
        for (const auto end = steady_clock::now() + idle; steady_clock::now() < end;) {
            wait_in_event_loop(
                std::min(LOOK_INTERVAL, duration_cast<milliseconds>(end - steady_clock::now())));
            run.wakeups.look(slices_of(pid), false);
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            throw std::runtime_error("the program ended while idle");
        }
    } catch (...) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        throw;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (schedules_and_tray) {
        bus.unregisterService(QLatin1String(WATCHER_SERVICE));
        bus.unregisterObject(QLatin1String(WATCHER_PATH));
    }
    std::cerr << (schedules_and_tray ? "schedules and tray" : "window alone") << ": " << run.count()
              << " wake-ups in " << idle.count() << " s, threads " << run.wakeups.threads_at_start << " -> "
              << run.wakeups.threads_at_end << " (" << run.wakeups.last.size() << " seen)\n";
    return run;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::cerr << "usage: idle_bench <program> [idle seconds]\n";
        return 2;
    }
    const std::string program = argv[1];
    const seconds idle{argc > 2 ? std::atoi(argv[2]) : 60};
    if (idle.count() < 1) {
        std::cerr << "idle_bench: the idle time is a number of seconds\n";
        return 2;
    }
    try {
        // Before any thread: the namespace belongs to the calling thread.
        enter_private_mount_namespace();
        for (const std::string& path : mask_device_nodes()) std::cerr << "masked " << path << "\n";
        QCoreApplication app(argc, argv);
        const Run alone = idle_run(program, idle, false);
        const Run busy = idle_run(program, idle, true);
        const long allowed = alone.count() + std::max(NOISE_FLOOR, std::lround(alone.count() * NOISE_SHARE));
        print_row("13. idle " + std::to_string(idle.count()) +
                      " s on Xvfb, wake-ups of all threads (/proc schedstat): 3 schedules and the tray icon "
                      "against the window alone",
                  "schedules + tray " + std::to_string(busy.count()) + " (" +
                      format_number(busy.count() / double(idle.count()), 1) + "/s)",
                  "window alone " + std::to_string(alone.count()) + " (" +
                      format_number(alone.count() / double(idle.count()), 1) + "/s)",
                  alone.count() > 0 ? format_number(busy.count() / double(alone.count()), 2) + "x" : "-",
                  "<= window alone + 10% (min +" + std::to_string(NOISE_FLOOR) + ")",
                  met_text(busy.count() <= allowed));
    } catch (const std::exception& failure) {
        std::cerr << "idle_bench: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}

#include "idle_bench.moc"
