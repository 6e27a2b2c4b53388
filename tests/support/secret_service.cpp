// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/secret_service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

constexpr const char* SECRETS_NAME = "org.freedesktop.secrets";
constexpr const char* SECRETS_PATH = "/org/freedesktop/secrets";
constexpr const char* LOGIN_COLLECTION = "/org/freedesktop/secrets/collection/login";
constexpr auto START_LIMIT = std::chrono::seconds(20);
constexpr const char* CONNECTION_NAME = "aitl-test-secret-service";

// The Secret Service's secret: (oayays) session, parameters, value, content type.
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString content_type;
};

QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret) {
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.content_type;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret) {
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.content_type;
    argument.endStructure();
    return argument;
}

QDBusConnection test_connection() { return QDBusConnection(QLatin1String(CONNECTION_NAME)); }

}  // namespace

SecretService& secret_service() {
    static SecretService service;
    return service;
}

SecretService::SecretService() {
    failure_ = start();
    if (!failure_.empty()) {
        end_child(keyring_pid_);
        end_child(bus_pid_);
    }
}

SecretService::~SecretService() {
    QDBusConnection::disconnectFromBus(QLatin1String(CONNECTION_NAME));
    end_child(keyring_pid_);
    end_child(bus_pid_);
}

std::string SecretService::start() {
    if (!dir_.isValid()) return "cannot create a temporary directory";
    const QString root = dir_.path();
    for (const char* sub : {"home", "data", "runtime"}) {
        if (!QDir(root).mkpath(QLatin1String(sub))) return "cannot create " + root.toStdString() + "/" + sub;
    }
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Nothing on this bus is started on demand, the keyring included.
    const PrivateBus private_bus = start_private_bus(root);
    if (!private_bus.failure.empty()) return private_bus.failure;
    bus_pid_ = private_bus.pid;
    address_ = private_bus.address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    // gnome-keyring-daemon reads the password to create and unlock the login keyring from its input.
    int password_pipe[2];
    if (::pipe(password_pipe) != 0) return "cannot create a pipe";
    const std::string r = root.toStdString();
    keyring_pid_ = spawn_child({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
                               {"HOME=" + r + "/home", "XDG_DATA_HOME=" + r + "/data",
                                "XDG_RUNTIME_DIR=" + r + "/runtime", "DBUS_SESSION_BUS_ADDRESS=" + address_},
                               password_pipe[0], -1);
    ::close(password_pipe[0]);
    const std::string password = TEST_PASSWORD;
    const bool written =
        ::write(password_pipe[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
    ::close(password_pipe[1]);
    if (!written)
        return "gnome-keyring-daemon did not take the password (is the gnome-keyring package installed?)";

    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromStdString(address_), QLatin1String(CONNECTION_NAME));
    if (!bus.isConnected())
        return "cannot connect to the private bus: " + bus.lastError().message().toStdString();
    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (!bus.interface()->isServiceRegistered(QLatin1String(SECRETS_NAME))) {
        int status = 0;
        if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
            keyring_pid_ = -1;
            return "gnome-keyring-daemon ended at start (is the gnome-keyring package installed?)";
        }
        if (std::chrono::steady_clock::now() > deadline)
            return "gnome-keyring-daemon did not come up on the bus";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    qDBusRegisterMetaType<Secret>();
    return {};
}

std::string SecretService::lock() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QLatin1String(SECRETS_NAME), QLatin1String(SECRETS_PATH),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(QLatin1String(LOGIN_COLLECTION))});
    const QDBusMessage reply = test_connection().call(call);
    return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage().toStdString() : std::string();
}

std::string SecretService::unlock() {
    // A plain session on this connection carries the password; gnome-keyring's own interface unlocks
    // with it, where the standard Unlock would ask a prompter that this bus does not have.
    QDBusMessage open = QDBusMessage::createMethodCall(
        QLatin1String(SECRETS_NAME), QLatin1String(SECRETS_PATH),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"));
    open << QStringLiteral("plain") << QVariant::fromValue(QDBusVariant(QString()));
    const QDBusMessage opened = test_connection().call(open);
    if (opened.type() == QDBusMessage::ErrorMessage || opened.arguments().size() < 2)
        return "OpenSession: " + opened.errorMessage().toStdString();
    const Secret master{opened.arguments().at(1).value<QDBusObjectPath>(),
                        {},
                        QByteArray(TEST_PASSWORD),
                        QStringLiteral("text/plain")};
    QDBusMessage unlock = QDBusMessage::createMethodCall(
        QLatin1String(SECRETS_NAME), QLatin1String(SECRETS_PATH),
        QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"));
    unlock << QVariant::fromValue(QDBusObjectPath(QLatin1String(LOGIN_COLLECTION)))
           << QVariant::fromValue(master);
    const QDBusMessage reply = test_connection().call(unlock);
    return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage().toStdString() : std::string();
}
