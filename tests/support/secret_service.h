// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <sys/types.h>

#include <QTemporaryDir>
#include <string>

// A Secret Service of the tests' own: a private D-Bus session bus (dbus-daemon, with no service
// activation, so nothing else starts on it) and gnome-keyring-daemon on it, whose login keyring is
// created and unlocked with TEST_PASSWORD, everything under a temporary directory. The process's
// DBUS_SESSION_BUS_ADDRESS points at it, so that the keyring code under test finds it.
//
// The D-Bus libraries keep their session connection for the life of the process, so there is one
// such service per test process: secret_service() starts it on first use, and both daemons are killed
// when the process exits (or dies: they get SIGKILL with it).
class SecretService {
public:
    static constexpr const char* TEST_PASSWORD = "test password";

    // Why the service could not be started (a tool missing, a daemon that did not come up), or empty.
    const std::string& failure() const { return failure_; }
    bool running() const { return failure_.empty(); }

    // Locks the login keyring, as a screen lock or the user would; unlocks it with TEST_PASSWORD.
    // Each returns the reason it failed, or empty text.
    std::string lock();
    std::string unlock();

    SecretService(const SecretService&) = delete;
    SecretService& operator=(const SecretService&) = delete;
    ~SecretService();

private:
    friend SecretService& secret_service();
    SecretService();
    std::string start();

    QTemporaryDir dir_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::string address_;
    std::string failure_;
};

SecretService& secret_service();
