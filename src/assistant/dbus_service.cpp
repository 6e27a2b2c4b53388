// SPDX-License-Identifier: GPL-3.0-or-later
#include "assistant/dbus_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QFileInfo>
#include <cstdlib>

#include "application_adaptor.h"
#include "assistant_adaptor.h"
#include "base/console_text.h"
#include "base/outside_json.h"
#include "settings/config_location.h"

namespace {

// A D-Bus string holds no NUL, and the caller's terminal may show the text: escaped as the console does,
// line breaks kept, so nothing of it is cut or obeyed.
QString bus_text(const std::string& text) { return QString::fromStdString(console_text(text)); }

// A value the caller sent, as a refusal quotes it: escaped, and cut where a person would stop reading.
QString quoted_value(const QString& value) {
    constexpr qsizetype MAX_QUOTED = 40;
    std::string shown = value.left(MAX_QUOTED).toStdString();
    if (value.size() > MAX_QUOTED) shown += "...";
    return QString::fromStdString(console_line(shown));
}

}  // namespace

qsizetype DbusService::length_of(const QString& sentence) {
    qsizetype length = 0;
    for (qsizetype i = 0; i < sentence.size(); ++i) {
        if (!(sentence.at(i).isLowSurrogate() && i > 0 && sentence.at(i - 1).isHighSurrogate())) ++length;
    }
    return length;
}

DbusService::DbusService(Assistant& assistant, QObject* parent) : QObject(parent), assistant_(assistant) {
    new ApplicationAdaptor(this);
    new AssistantAdaptor(this);
}

DbusService::~DbusService() {
    if (!registered_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The program ends before these requests do: their callers are told so rather than left to time out.
    for (auto& [id, pending] : pending_) {
        ResponseText& text = pending.request->response();
        text.apply(event::Failed{Failure{Failure::Kind::cancelled, {}, {}, {}}});
        bus.send(pending.call.createReply(reply_of(pending, false)));
    }
    bus.unregisterService(QLatin1String(SERVICE_NAME));
    bus.unregisterObject(QLatin1String(OBJECT_PATH));
}

bool DbusService::session_bus_configured() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && *runtime &&
           QFileInfo(QString::fromLocal8Bit(runtime) + QStringLiteral("/bus")).exists();
}

std::string DbusService::register_on_session_bus() {
    if (!session_bus_configured()) return "no session bus";
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return bus.lastError().message().toStdString();
    if (!bus.registerObject(QLatin1String(OBJECT_PATH), this)) return bus.lastError().message().toStdString();
    // Not queued behind another owner: a second instance runs without the name, and says so.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        QLatin1String(SERVICE_NAME), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) {
        bus.unregisterObject(QLatin1String(OBJECT_PATH));
        return reply.error().message().toStdString();
    }
    if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        bus.unregisterObject(QLatin1String(OBJECT_PATH));
        return "another program holds the name " + std::string(SERVICE_NAME);
    }
    registered_ = true;
    return {};
}

void DbusService::Activate(const QVariantMap& platform_data) {
    // The token the caller got from the desktop lets the window take the focus from it.
    if (const QString token = platform_data.value(QStringLiteral("activation-token")).toString();
        !token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token.toUtf8());
    if (const QString id = platform_data.value(QStringLiteral("desktop-startup-id")).toString();
        !id.isEmpty())
        qputenv("DESKTOP_STARTUP_ID", id.toUtf8());
    emit activation_requested();
}

bool DbusService::Submit(const QString& sentence, const QString& command_type, QString&) {
    submit_call(sentence, command_type, Origin::dbus);
    return false;
}

bool DbusService::Say(const QString& sentence, const QString& command_type, QString&) {
    submit_call(sentence, command_type, Origin::command_line);
    return false;
}

void DbusService::submit_call(const QString& sentence, const QString& command_type, Origin origin) {
    if (length_of(sentence) > MAX_SENTENCE_LENGTH) {
        sendErrorReply(QDBusError::InvalidArgs,
                       tr("Error: The sentence is longer than %1 characters.").arg(MAX_SENTENCE_LENGTH));
        return;
    }
    std::optional<CommandType> type;
    if (command_type.isEmpty()) {
        type = current_type_ ? current_type_() : CommandType::ddc_ci;
    } else {
        type = command_type_named(command_type.toStdString());
    }
    if (!type) {
        sendErrorReply(QDBusError::InvalidArgs,
                       tr("Error: Unknown command type \"%1\": use \"DDC/CI\", \"RS232\" or an empty text.")
                           .arg(quoted_value(command_type)));
        return;
    }
    // As the window would send it, an empty sentence would go to the service for nothing.
    if (sentence.trimmed().isEmpty()) {
        sendErrorReply(QDBusError::InvalidArgs, tr("Error: The sentence is empty."));
        return;
    }
    answer_when_ended(assistant_.submit(Request{sentence.toStdString(), *type, origin}));
}

bool DbusService::RunScene(const QString& name, QString&) {
    if (length_of(name) > MAX_SENTENCE_LENGTH) {
        sendErrorReply(QDBusError::InvalidArgs,
                       tr("Error: The scene's name is longer than %1 characters.").arg(MAX_SENTENCE_LENGTH));
        return false;
    }
    if (name.trimmed().isEmpty()) {
        sendErrorReply(QDBusError::InvalidArgs, tr("Error: The scene's name is empty."));
        return false;
    }
    answer_when_ended(assistant_.submit_scene(name, Origin::dbus));
    return false;
}

bool DbusService::CallTool(const QString& function, const QString& arguments, QString&, QString&) {
    if (function.size() > MAX_SENTENCE_LENGTH) {
        sendErrorReply(QDBusError::InvalidArgs, tr("Error: The function's name is too long."));
        return false;
    }
    const QByteArray text = arguments.toUtf8();
    if (text.size() > MAX_ARGUMENTS_SIZE) {
        sendErrorReply(QDBusError::InvalidArgs,
                       tr("Error: The arguments are longer than %1 bytes.").arg(MAX_ARGUMENTS_SIZE));
        return false;
    }
    OfferedCall call{function.toStdString(), nullptr};
    if (!arguments.trimmed().isEmpty()) {
        call.arguments =
            parse_outside_json<nlohmann::ordered_json>(std::string_view(text.data(), text.size()));
        if (!call.arguments.is_object()) {
            sendErrorReply(QDBusError::InvalidArgs, tr("Error: The arguments are not a JSON object."));
            return false;
        }
    }
    answer_when_ended(assistant_.submit_tool_call(std::move(call), Origin::dbus), true);
    return false;
}

QStringList DbusService::ListScenes() { return assistant_.scene_names(); }

QVariantList DbusService::reply_of(const PendingCall& pending, bool ok) {
    QVariantList reply{ok, bus_text(pending.request->text())};
    if (pending.results) {
        reply << QString::fromStdString(pending.results->structured().dump(
            -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    return reply;
}

void DbusService::answer_when_ended(std::optional<RequestId> id, bool results) {
    if (!id) {
        sendErrorReply(QLatin1String(BUSY_ERROR),
                       tr("Error: Busy: %1 requests are waiting already; nothing was started.")
                           .arg(Assistant::MAX_WAITING));
        return;
    }
    setDelayedReply(true);
    auto request = std::make_unique<RequestObserver>(assistant_, *id);
    std::unique_ptr<ToolResult> record;
    if (results) {
        record = std::make_unique<ToolResult>();
        connect(request.get(), &RequestObserver::happened, this,
                [record = record.get()](const RequestEvent& happened) { record->take(happened); });
    }
    connect(request.get(), &RequestObserver::finished, this,
            [this, id = *id](const Request&, RequestEnd end) {
                const auto found = pending_.find(id);
                if (found == pending_.end()) return;
                const PendingCall& pending = found->second;
                QDBusConnection::sessionBus().send(pending.call.createReply(reply_of(pending, end.ok)));
                // Not destroyed from inside its own signal.
                found->second.request.release()->deleteLater();
                pending_.erase(found);
            });
    pending_.emplace(*id, PendingCall{message(), std::move(request), std::move(record)});
}

QString DbusService::SettingsFile() const { return QFileInfo(config_file_name()).absoluteFilePath(); }
