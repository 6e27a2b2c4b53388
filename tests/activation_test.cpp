// SPDX-License-Identifier: GPL-3.0-or-later
// --say and --scene with no window running, on a private session bus that can start one: the bus starts it
// when it would use the same settings file, and the work is done here otherwise.
#include <gmock/gmock.h>
#include <signal.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "assistant/dbus_service.h"
#include "support/child_process.h"
#include "support/core_application.h"
#include "support/pty_controller.h"
#include "support/settings_record.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

constexpr int LIMIT_MS = 60000;

void write_file(const QString& path, const std::string& text) { std::ofstream(path.toStdString()) << text; }

// The desktop's settings directory, another one, and a working directory, all in a directory of the test's.
// Every program started here finds libddcutil's names in `no_ddcutil`, files that are no library: a scene
// carried out by the wrong process cannot reach a real monitor, it fails.
struct Places {
    QTemporaryDir root;
    QString config_home = root.path() + QStringLiteral("/config");
    QString desktop = config_home + QStringLiteral("/ai-tl-controller");
    QString other = root.path() + QStringLiteral("/other");
    QString work = root.path() + QStringLiteral("/work");
    QString no_ddcutil = root.path() + QStringLiteral("/no-ddcutil");

    Places() {
        for (const QString& directory : {desktop, other, work, no_ddcutil}) QDir().mkpath(directory);
        for (const char* name : {"/libddcutil.so.5", "/libddcutil.so.4"})
            write_file(no_ddcutil + QLatin1String(name), "not a library\n");
    }
};

// A private session bus. With `exec`, its services directory holds the program's service file with that
// Exec line, and what it starts keeps its settings under `places`.
class Bus {
public:
    Bus(const Places& places, const QString& exec) {
        QString services;
        if (!exec.isEmpty()) {
            services = dir_.path() + QStringLiteral("/services");
            QDir().mkpath(services);
            write_file(services + QStringLiteral("/%1.service").arg(QLatin1String(DbusService::SERVICE_NAME)),
                       "[D-BUS Service]\nName=" + std::string(DbusService::SERVICE_NAME) +
                           "\nExec=" + exec.toStdString() + "\n");
        }
        bus_ = start_private_bus(
            dir_.path(), services,
            {"XDG_CONFIG_HOME=" + places.config_home.toStdString(), "QT_QPA_PLATFORM=offscreen",
             "AITL_MONITORS_ON_FIRST_USE=1", "LD_LIBRARY_PATH=" + places.no_ddcutil.toStdString()});
    }
    ~Bus() {
        if (const pid_t started = owner(); started > 0) ::kill(started, SIGKILL);
        end_child(bus_.pid);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::string& failure() const { return bus_.failure; }
    QString address() const { return QString::fromStdString(bus_.address); }

    // The process holding the program's name on this bus, or 0 when none does.
    pid_t owner() const {
        const QString name = QStringLiteral("activation-test-%1").arg(bus_.pid);
        pid_t pid = 0;
        {
            QDBusConnection connection = QDBusConnection::connectToBus(address(), name);
            const QDBusReply<uint> reply =
                connection.interface()->servicePid(QLatin1String(DbusService::SERVICE_NAME));
            if (reply.isValid()) pid = static_cast<pid_t>(reply.value());
        }
        QDBusConnection::disconnectFromBus(name);
        return pid;
    }

private:
    QTemporaryDir dir_;
    PrivateBus bus_;
};

// The command line a process was started with, its arguments joined by spaces.
std::string command_line_of(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().replace('\0', ' ').trimmed().toStdString();
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The built program, as a shortcut starts it, on `bus`, with the desktop's settings directory under
// `places` and no display.
Outcome run(const Bus& bus, const Places& places, const QStringList& arguments,
            const QString& directory = QString()) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), places.config_home);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("AITL_MONITORS_ON_FIRST_USE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), places.no_ddcutil);
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(directory.isEmpty() ? places.work : directory);
    program.start(QStringLiteral(AITL_PROGRAM_PATH), arguments);
    EXPECT_TRUE(program.waitForStarted());
    const bool ended = QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, LIMIT_MS);
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    EXPECT_TRUE(ended);
    return {program.exitCode(), program.readAllStandardOutput().toStdString(),
            program.readAllStandardError().toStdString()};
}

// Settings that match "power on/off" and "brightness N" locally, with `pty` as the controller.
void write_settings(const QString& directory, const PtyController& pty) {
    SettingsRecord settings = record_of(DEFAULTS);
    settings["LOCAL_COMMANDS"] = true;
    settings["SERIAL_PORT"] = pty.slave_path();
    write_file(directory + QStringLiteral("/app_config.json"), settings.dump());
}

class ActivationTest : public testing::Test {
protected:
    void SetUp() override {
        core_application();
        write_settings(places_.desktop, pty_);
        write_settings(places_.other, pty_);
        write_file(places_.desktop + QStringLiteral("/scenes.json"),
                   R"({"scenes": [{"name": "Movie", "actions": [{"feature": "brightness", "value": 30}]}]})");
    }

    Places places_;
    PtyController pty_;
};

// The bus starts the window (here the core with a fake monitor in memory, which only it has) and the
// request reaches it: for the desktop's settings, named by the option or by the working directory.
TEST_F(ActivationTest, SayAndSceneStartTheWindowThroughTheBusWhenItUsesTheSameSettings) {
    const struct {
        QStringList arguments;
        bool in_desktop_directory;
        std::string out;
    } cases[] = {
        {{"--say", "brightness 40", "--xdg-settings"},
         false,
         "Action: Set brightness to 40\nDisplay 1: Fake A: brightness 40\n"},
        {{"--scene", "movie", "--xdg-settings"},
         false,
         "Action: Run the scene movie\nDisplay 1: Fake A: brightness 30\n"},
        {{"--scene", "MOVIE"}, true, "Action: Run the scene MOVIE\nDisplay 1: Fake A: brightness 30\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const Bus bus(places_, QStringLiteral(AITL_ACTIVATED_WINDOW_PATH));
        if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
        ASSERT_EQ(bus.owner(), 0);
        const Outcome done =
            run(bus, places_, c.arguments, c.in_desktop_directory ? places_.desktop : QString());
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(done.out, c.out);
        EXPECT_THAT(done.err, Not(HasSubstr("[INFO]")));
        const pid_t started = bus.owner();
        ASSERT_GT(started, 0) << "nothing holds the name";
        EXPECT_THAT(command_line_of(started), HasSubstr("activated_window"));
    }
}

// The program itself as its service file starts it (--xdg-settings --minimized, here with no display):
// it takes the name once painted, carries the sentence out over RS232, and stays for the next one.
TEST_F(ActivationTest, TheProgramStartedByTheBusTakesTheSentenceAndStays) {
    const Bus bus(places_, QStringLiteral(AITL_PROGRAM_PATH " --xdg-settings --minimized"));
    if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
    const Outcome first = run(bus, places_, {"--say", "power on", "--rs232", "--xdg-settings"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "Action: power on\n");
    EXPECT_THAT(first.err, Not(HasSubstr("Matched locally"))) << "carried out by the --say process";
    EXPECT_EQ(pty_.wait_for_bytes(2),
              "\xC8"
              "1");
    const pid_t started = bus.owner();
    ASSERT_GT(started, 0);
    EXPECT_THAT(command_line_of(started), HasSubstr("--xdg-settings --minimized"));

    const Outcome second = run(bus, places_, {"--say", "power off", "--rs232", "--xdg-settings"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(pty_.wait_for_bytes(4),
              "\xC8"
              "1\xC8"
              "0");
    EXPECT_EQ(bus.owner(), started) << "started again";
}

// Nothing to start, a window that would use other settings, or one that fails to start: the sentence is
// carried out here as before, saying why where it is not the usual case, and no window is left running.
TEST_F(ActivationTest, WithoutAWindowToStartForTheseSettingsItIsCarriedOutHere) {
    const QString desktop_file = places_.desktop + QStringLiteral("/app_config.json");
    const QString other_file = places_.other + QStringLiteral("/app_config.json");
    const struct {
        const char* what;
        QString exec;
        QStringList settings;
        std::string info;
    } cases[] = {
        {"no service file", "", {"--xdg-settings"}, ""},
        {"other settings",
         AITL_ACTIVATED_WINDOW_PATH,
         {"--settings-dir", places_.other},
         "[INFO] The window the session bus starts uses the settings file " + desktop_file.toStdString() +
             "; the sentence is carried out here, with " + other_file.toStdString() + ".\n"},
        {"fails to start",
         "/bin/false",
         {"--xdg-settings"},
         "[INFO] The session bus did not start the window ("},
    };
    std::string sent;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bus bus(places_, c.exec);
        if (!bus.failure().empty()) GTEST_SKIP() << bus.failure();
        const Outcome done = run(bus, places_, QStringList{"--say", "power off", "--rs232"} + c.settings);
        EXPECT_EQ(done.status, 0) << done.err;
        EXPECT_EQ(done.out, "Action: power off\n");
        EXPECT_THAT(done.err, HasSubstr("[INFO] Matched locally: power off\n"));
        if (c.info.empty())
            EXPECT_THAT(done.err, Not(HasSubstr("session bus")));
        else
            EXPECT_THAT(done.err, HasSubstr(c.info));
        sent +=
            "\xC8"
            "0";
        EXPECT_EQ(pty_.wait_for_bytes(sent.size()), sent);
        EXPECT_EQ(bus.owner(), 0) << "a window was started";
    }
}

}  // namespace
