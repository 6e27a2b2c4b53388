// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "assistant/assistant.h"
#include "assistant/request_observer.h"
#include "assistant/tool_result.h"
#include "settings/version.h"

// The assistant on the session bus, as the desktop entry's id: org.freedesktop.Application's Activate and
// the program's own Submit, through adaptors generated from the interfaces in data/dbus/. Nothing is put
// on the system bus.
class DbusService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_PROPERTY(QString SettingsFile READ SettingsFile)

public:
    static constexpr const char* SERVICE_NAME = APP_ID;
    static constexpr const char* OBJECT_PATH = APP_OBJECT_PATH;
    static constexpr const char* INTERFACE_NAME = APP_INTERFACE;
    static constexpr const char* BUSY_ERROR = APP_BUSY_ERROR;
    // The longest sentence taken: as much as anyone types, and a bound on what a caller can queue.
    static constexpr qsizetype MAX_SENTENCE_LENGTH = 4096;
    // The longest arguments text a tool call takes, in bytes: a scene of every feature of many monitors.
    static constexpr qsizetype MAX_ARGUMENTS_SIZE = 64 * 1024;
    // The length of a sentence as a person counts it: in characters (code points), an emoji one.
    static qsizetype length_of(const QString& sentence);

    explicit DbusService(Assistant& assistant, QObject* parent = nullptr);
    // Leaves the bus, if it was on it.
    ~DbusService() override;

    // What "" asks for: the window's current choice; DDC/CI where nothing else is given.
    void set_default_command_type(std::function<CommandType()> current) {
        current_type_ = std::move(current);
    }

    // Puts the object and the name on the session bus. Empty text on success, else why it could not.
    std::string register_on_session_bus();

    // Whether a session bus can be reached without starting one: its address is set, or the runtime
    // directory holds its socket.
    static bool session_bus_configured();

public slots:
    // org.freedesktop.Application
    void Activate(const QVariantMap& platform_data);
    // org.example.ai_tl_controller.Assistant; answered once the request has ended.
    bool Submit(const QString& sentence, const QString& command_type, QString& text);
    // The same for --say, which the window names as the request's origin.
    bool Say(const QString& sentence, const QString& command_type, QString& text);
    // Runs a saved scene; answered once the request has ended, as Submit is.
    bool RunScene(const QString& name, QString& text);
    // Calls a tool function with its arguments (a JSON object's text); answered once the request has ended,
    // with the results as JSON text besides.
    bool CallTool(const QString& function, const QString& arguments, QString& text, QString& results);
    QStringList ListScenes();
    QString SettingsFile() const;

signals:
    // Activate was called: the window raises itself and focuses the sentence box.
    void activation_requested();

private:
    // Submits the call's request as coming from `origin`; the answer is sent once it has ended.
    void submit_call(const QString& sentence, const QString& command_type, Origin origin);
    // Answers the call being handled once request `id` (or nothing: busy) has ended.
    // With `results`, the reply carries what the request did as JSON text too.
    void answer_when_ended(std::optional<RequestId> id, bool results = false);

    struct PendingCall {
        QDBusMessage call;
        std::unique_ptr<RequestObserver> request;
        // For CallTool only.
        std::unique_ptr<ToolResult> results;
    };
    // The reply to `pending`: (ok, text) and, for CallTool, the results.
    static QVariantList reply_of(const PendingCall& pending, bool ok);

    Assistant& assistant_;
    std::function<CommandType()> current_type_;
    std::map<RequestId, PendingCall> pending_;
    bool registered_ = false;
};
