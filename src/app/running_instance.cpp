// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/running_instance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QVariantMap>
#include <chrono>

#include "assistant/dbus_service.h"

namespace {

// A window that does not answer these calls at once is stuck; a start must not hang on it.
constexpr std::chrono::milliseconds QUICK_CALL_TIMEOUT{3000};
// The bus gives up on a started program that does not take its name within its own time-out (25 s unless
// configured otherwise); waiting a little longer lets its answer, with the reason, arrive first.
constexpr std::chrono::seconds START_TIMEOUT{30};
// A request may wait behind others and for the service: as long as a person would wait for it.
constexpr std::chrono::minutes SUBMIT_TIMEOUT{10};

// A call to the running instance's object; no introspection first, which would cost a round trip.
QDBusMessage call(const char* interface, const QString& method, const QVariantList& arguments,
                  std::chrono::milliseconds timeout) {
    QDBusMessage message = QDBusMessage::createMethodCall(QLatin1String(DbusService::SERVICE_NAME),
                                                          QLatin1String(DbusService::OBJECT_PATH),
                                                          QLatin1String(interface), method);
    // The arguments' types form the call's D-Bus signature, so they must match what the called
    // method declares.
    message.setArguments(arguments);
    // Blocks the calling thread without running its event loop. A time-out comes back as an error
    // message, not an exception, so callers check the reply's type.
    return QDBusConnection::sessionBus().call(message, QDBus::Block, static_cast<int>(timeout.count()));
}

// Brings different spellings of one path to the same text, with links and ".." resolved.
QString canonical(const QString& path) {
    const QFileInfo file(path);
    if (file.exists()) return file.canonicalFilePath();
    // Not yet created: its directory decides.
    const QString directory = QFileInfo(file.absolutePath()).canonicalFilePath();
    // If /a/link points to /b, a file "s" not yet created in /a/link gives /b/s. With the
    // directory missing too, there is nothing to resolve links against, and the absolute path is
    // only tidied.
    return directory.isEmpty() ? QDir::cleanPath(file.absoluteFilePath())
                               : QDir(directory).filePath(file.fileName());
}

}  // namespace

std::optional<RunningInstance> RunningInstance::find() {
    if (!DbusService::session_bus_configured()) return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return std::nullopt;
    const QDBusReply<bool> registered =
        bus.interface()->isServiceRegistered(QLatin1String(DbusService::SERVICE_NAME));
    // A query that failed counts as no instance, the same as a clear "no" from the bus.
    if (!registered.isValid() || !registered.value()) return std::nullopt;
    // The object holds no connection and no state: each later call goes to the service name again,
    // to whichever process owns it then.
    return RunningInstance();
}

bool RunningInstance::activatable() {
    if (!DbusService::session_bus_configured()) return false;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    // Lists the names the bus has service files for, whether or not their programs run now.
    const QDBusReply<QStringList> names = bus.interface()->activatableServiceNames();
    return names.isValid() && names.value().contains(QLatin1String(DbusService::SERVICE_NAME));
}

// Every failing path sets `why`; success leaves it untouched.
std::optional<RunningInstance> RunningInstance::start(std::string& why) {
    if (!DbusService::session_bus_configured()) {
        why = "no session bus";
        return std::nullopt;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        why = bus.lastError().message().toStdString();
        return std::nullopt;
    }
    // Answered once the started program holds the name, or when it failed to start or to take it.
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("StartServiceByName"));
    // The second argument is the call's flags, which D-Bus declares as an unsigned 32-bit number:
    // a plain 0 would go out as a signed one and not match the signature.
    message.setArguments({QLatin1String(DbusService::SERVICE_NAME), 0u});
    const QDBusMessage reply =
        bus.call(message, QDBus::Block, static_cast<int>(std::chrono::milliseconds(START_TIMEOUT).count()));
    // The reply's number tells a program just started from one that already ran. Both leave the
    // name owned, so only the reply's type matters here.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        why = reply.errorMessage().toStdString();
        if (why.empty()) why = "the bus gave no answer";
        return std::nullopt;
    }
    return RunningInstance();
}

QString RunningInstance::settings_file() const {
    const QDBusMessage reply = call(
        "org.freedesktop.DBus.Properties", QStringLiteral("Get"),
        {QLatin1String(DbusService::INTERFACE_NAME), QStringLiteral("SettingsFile")}, QUICK_CALL_TIMEOUT);
    // The argument check comes before constFirst(), which must not be called on an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    // Get returns the property wrapped in a D-Bus variant, so the value is unwrapped before it is
    // read as a string.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
}

bool RunningInstance::activate() const {
    QVariantMap platform_data;
    // Wayland desktops hand over the first variable and X11 ones the second. Those that are set
    // are passed on, and with neither the map goes out empty, which the method accepts.
    if (const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN"); !token.isEmpty())
        platform_data.insert(QStringLiteral("activation-token"), QString::fromUtf8(token));
    if (const QByteArray id = qgetenv("DESKTOP_STARTUP_ID"); !id.isEmpty())
        platform_data.insert(QStringLiteral("desktop-startup-id"), QString::fromUtf8(id));
    const QDBusMessage reply =
        call("org.freedesktop.Application", QStringLiteral("Activate"), {platform_data}, QUICK_CALL_TIMEOUT);
    return reply.type() == QDBusMessage::ReplyMessage;
}

namespace {

// Turns a reply into one of two kinds of answer: a failed call, with `error` never empty, or a
// completed one, with both error fields empty.
RunningInstance::Answer answer_of(const QDBusMessage& reply) {
    RunningInstance::Answer answer;
    const qsizetype count = reply.arguments().size();
    // Two values are the outcome and the text; a third holds a tool call's results. A reply with
    // any other count is handled as a failed call: with one value it has no error name or message,
    // so the fixed sentence below is used. Callers must therefore test `error` as well as
    // `error_name`.
    if (reply.type() != QDBusMessage::ReplyMessage || count < 2 || count > 3) {
        answer.error_name = reply.errorName();
        answer.error = reply.errorMessage().toStdString();
        if (answer.error.empty()) answer.error = "The running window gave no answer.";
        return answer;
    }
    // False here means that the call got through but the request did not succeed; `text` still
    // holds what the window said.
    answer.ok = reply.arguments().at(0).toBool();
    answer.text = reply.arguments().at(1).toString().toStdString();
    if (count == 3) answer.results = reply.arguments().at(2).toString().toStdString();
    return answer;
}

}  // namespace

// Holds the calling thread for up to ten minutes, passed on as 600000 milliseconds. When they run
// out, the answer is a failed call.
RunningInstance::Answer RunningInstance::submit(const std::string& sentence,
                                                const QString& command_type) const {
    return answer_of(call(DbusService::INTERFACE_NAME, QStringLiteral("Say"),
                          {QString::fromStdString(sentence), command_type}, SUBMIT_TIMEOUT));
}

// Waits and answers as submit() does; the name is sent as given, untrimmed.
RunningInstance::Answer RunningInstance::run_scene(const std::string& name) const {
    return answer_of(call(DbusService::INTERFACE_NAME, QStringLiteral("RunScene"),
                          {QString::fromStdString(name)}, SUBMIT_TIMEOUT));
}

void RunningInstance::call_tool(const std::string& function, const std::string& arguments,
                                std::function<void(Answer)> done) const {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QLatin1String(DbusService::SERVICE_NAME), QLatin1String(DbusService::OBJECT_PATH),
        QLatin1String(DbusService::INTERFACE_NAME), QStringLiteral("CallTool"));
    message.setArguments({QString::fromStdString(function), QString::fromStdString(arguments)});
    // The time-out applies here too, so `done` also hears of a window that never answers, as a
    // failed call. Nothing is delivered unless this thread runs an event loop.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(
        message, static_cast<int>(std::chrono::milliseconds(SUBMIT_TIMEOUT).count())));
    // The watcher has no parent and is the connection's own context, so it outlives this function
    // and the RunningInstance, and keeps `done` until the answer comes.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         // Deleted later, not at once, because this runs inside the watcher's own
                         // signal and the next line still reads its reply.
                         finished->deleteLater();
                         done(answer_of(finished->reply()));
                     });
}

// Compares the resolved paths as text, so a symbolic link equals its target, while two hard links
// to one file count as different.
bool same_settings_file(const QString& one, const QString& other) {
    return canonical(one) == canonical(other);
}
