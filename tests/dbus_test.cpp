// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "assistant/assistant.h"
#include "assistant/dbus_service.h"
#include "scenes/scene_file.h"
#include "support/child_process.h"
#include "support/console_lines.h"
#include "support/core_application.h"
#include "support/fake_monitors.h"
#include "support/loopback_chat_server.h"
#include "support/pty_controller.h"
#include "support/settings_record.h"
#include "support/working_directory.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

// Serves both as the time-out of a D-Bus call and as the longest wait in the event loop. Waits end
// as soon as their condition holds, so a passing test does not take this long.
constexpr int LIMIT_MS = 30000;

// One private session bus for the process: Qt keeps its session connection for good, so every test talks
// on the same bus, and the process's DBUS_SESSION_BUS_ADDRESS points at it before anything connects.
struct TestBus {
    QTemporaryDir dir;
    PrivateBus bus;

    // The address is exported only if the bus came up. Otherwise the reason stays in bus.failure,
    // and SetUp skips each test with it.
    TestBus() {
        bus = start_private_bus(dir.path());
        if (bus.failure.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    }
    // Runs before the members are destroyed, so the bus process is ended while its directory still
    // exists.
    ~TestBus() { end_child(bus.pid); }
};

// The static is built on the first call, which SetUp makes before a test registers the service, so
// the address is in place before Qt first looks for the session bus. It is destroyed when the
// process exits.
TestBus& test_bus() {
    static TestBus bus;
    return bus;
}

// A second connection to the bus: another program calling ours.
QDBusConnection caller() {
    // Constructing a QDBusConnection from a name only looks up an existing connection. The first
    // call therefore finds it unconnected and connects it; later calls get the same connection
    // back.
    static const QString name = QStringLiteral("caller");
    QDBusConnection connection = QDBusConnection(name);
    if (!connection.isConnected())
        connection = QDBusConnection::connectToBus(QString::fromStdString(test_bus().bus.address), name);
    return connection;
}

// The assistant on the private bus, with fake monitors, a loopback service and a pty as the controller.
class DbusTest : public testing::Test {
protected:
    // The application object comes first, as the waits below need its event loop. A skip here also
    // keeps the test body from running; TearDown still runs, and resetting the empty pointers does
    // nothing.
    void SetUp() override {
        core_application();
        if (!test_bus().bus.failure.empty()) GTEST_SKIP() << test_bus().bus.failure;
        monitors_.add("Display 1: Fake A");
    }

    // Goes in reverse order of construction: the service was built on the assistant, and the
    // assistant on the session, so each is gone before what it refers to.
    void TearDown() override {
        service_.reset();
        assistant_.reset();
        session_.close();
    }

    // Writes the settings to the working directory, so it has to run before the service or the
    // program reads them. LOCAL_COMMANDS lets plain sentences such as "power on" be matched
    // without asking the loopback service. An empty key makes sentences that do need the service
    // fail with a known text. A failed ASSERT here leaves only this helper, not the test.
    void write_settings(const std::string& key = "test-key") {
        SettingsRecord settings = service_record(server_.url(), key);
        settings["SERIAL_PORT"] = pty_.slave_path();
        settings["LOCAL_COMMANDS"] = true;
        ASSERT_TRUE(write_settings_file(settings));
    }

    // The window's choice is what a call gets when its command type is empty. An empty string from
    // register_on_session_bus means success; anything else is shown as the failure.
    void start_service(CommandType window_choice = CommandType::ddc_ci) {
        assistant_ = std::make_unique<Assistant>(session_, monitors_);
        service_ = std::make_unique<DbusService>(*assistant_);
        service_->set_default_command_type([window_choice] { return window_choice; });
        ASSERT_EQ(service_->register_on_session_bus(), "");
    }

    // The call must be asynchronous: the service answers from this same thread, so a blocking call
    // would wait for a reply that cannot be produced until it returns.
    QDBusPendingCall call(const char* interface, const char* method, const QVariantList& arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QLatin1String(DbusService::SERVICE_NAME), QLatin1String(DbusService::OBJECT_PATH),
            QLatin1String(interface), QLatin1String(method));
        message.setArguments(arguments);
        return caller().asyncCall(message, LIMIT_MS);
    }

    QDBusPendingReply<bool, QString> submit(const QString& sentence, const QString& command_type) {
        return call(DbusService::INTERFACE_NAME, "Submit", {sentence, command_type});
    }

    // Turns the event loop until the reply is in, which is also what lets the service receive and
    // answer the call.
    static void wait_for(QDBusPendingCall& pending) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, LIMIT_MS));
    }

    const TemporaryWorkingDirectory work_dir_;
    LoopbackChatServer server_;
    PtyController pty_;
    FakeMonitors monitors_;
    // Declared ahead of the assistant and the service, so that it is destroyed after them even if
    // they were not reset.
    ChatSession session_;
    std::unique_ptr<Assistant> assistant_;
    std::unique_ptr<DbusService> service_;
};

TEST_F(DbusTest, SubmitRunsTheSentenceInTheCommandTypeAsked) {
    write_settings();
    start_service(CommandType::rs232);
    struct Case {
        QString sentence;
        QString command_type;
        QString text;
        std::string bytes;
    };
    // The window's choice is RS232, so "mute" with an empty type must reach the controller, as the
    // bytes 80 6d 30. The DDC/CI row expects no bytes at all. "\xC8" and "1" are separate literals
    // because "\xC81" would be read as a single hex escape.
    const Case cases[] = {
        {"power on", "RS232", "Action: power on",
         "\xC8"
         "1"},
        {"brightness 40", "DDC/CI", "Action: Set brightness to 40\nDisplay 1: Fake A: brightness 40", ""},
        // The window's current choice.
        {"mute", "", "Action: mute", "\x80m0"},
    };
    std::string line;  // everything the controller received
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence.toStdString());
        QDBusPendingReply<bool, QString> reply = submit(c.sentence, c.command_type);
        wait_for(reply);
        ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        EXPECT_TRUE(reply.argumentAt<0>());
        EXPECT_EQ(reply.argumentAt<1>(), c.text);
        line += c.bytes;
        // Asks for one byte more than expected, so that a stray extra byte would show up in the
        // comparison. After the first case line holds 2 bytes and 3 are asked for; the second case
        // adds none, and the third brings it to 5.
        EXPECT_EQ(pty_.wait_for_bytes(line.size() + 1, 200ms), line);
    }
}

// Say is Submit for --say: the same answer, and the request names the command line as where it came from.
TEST_F(DbusTest, SayAndSubmitDifferOnlyInTheOriginTheyGive) {
    write_settings();
    start_service(CommandType::rs232);
    // The origin is not part of the reply, so it is taken from the request that the started signal
    // carries. The order follows the loop: Submit first, then Say.
    std::vector<Origin> origins;
    QObject::connect(assistant_.get(), &Assistant::started,
                     [&](RequestId, const Request& request) { origins.push_back(request.origin); });
    for (const char* method : {"Submit", "Say"}) {
        SCOPED_TRACE(method);
        QDBusPendingReply<bool, QString> reply =
            call(DbusService::INTERFACE_NAME, method, {QStringLiteral("power on"), QStringLiteral("RS232")});
        wait_for(reply);
        ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        EXPECT_TRUE(reply.argumentAt<0>());
        EXPECT_EQ(reply.argumentAt<1>(), QStringLiteral("Action: power on"));
    }
    EXPECT_EQ(origins, (std::vector<Origin>{Origin::dbus, Origin::command_line}));
}

// Two scenes beside the settings file, the first setting the brightness of every monitor to 30.
void write_two_scenes() {
    // The first name has a capital letter so that tests can ask for it in other spellings. The
    // actions name no monitor, which is why they reach the one fake monitor.
    std::ofstream(SCENES_FILE) << R"({"scenes": [
        {"name": "Movie", "actions": [{"feature": "brightness", "value": 30}]},
        {"name": "day", "actions": [{"feature": "brightness", "value": 80}]}]})";
}

TEST_F(DbusTest, RunSceneAnswersAsSubmitDoesAndListScenesNamesTheScenes) {
    write_settings();
    write_two_scenes();
    // Scenes are DDC/CI whatever the window has chosen.
    start_service(CommandType::rs232);
    assistant_->load_scenes();
    QDBusPendingReply<QStringList> names = call(DbusService::INTERFACE_NAME, "ListScenes", {});
    wait_for(names);
    ASSERT_TRUE(names.isValid()) << names.error().message().toStdString();
    EXPECT_EQ(names.value(), (QStringList{QStringLiteral("Movie"), QStringLiteral("day")}));

    // Names are matched without regard to case, while the answer repeats the caller's own
    // spelling. An unknown scene is still a valid reply, with false and a text; it is not a D-Bus
    // error.
    const struct {
        QString name;
        bool ok;
        QString text;
    } cases[] = {
        {"movie", true, "Action: Run the scene movie\nDisplay 1: Fake A: brightness 30"},
        {"party", false, "Action: Run the scene party\nError: There is no scene named \"party\"."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        QDBusPendingReply<bool, QString> reply = call(DbusService::INTERFACE_NAME, "RunScene", {c.name});
        wait_for(reply);
        ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        EXPECT_EQ(reply.argumentAt<0>(), c.ok);
        EXPECT_EQ(reply.argumentAt<1>(), c.text);
    }
    // The fake monitor keeps brightness under code 0x10. The empty controller and the empty
    // request list show that the scene went neither over RS232 nor through the service.
    EXPECT_EQ(monitors_.monitors[0].values[0x10], 30);
    EXPECT_EQ(pty_.received(), "");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DbusTest, ARunSceneWithoutAUsableNameGetsAnErrorAndNothingRuns) {
    write_settings();
    write_two_scenes();
    start_service();
    assistant_->load_scenes();
    int started = 0;
    QObject::connect(assistant_.get(), &Assistant::started, [&] { ++started; });
    // A name of blanks counts as empty. The last name is one character over the limit: 4097 where
    // 4096 are allowed.
    const struct {
        QString name;
        std::string message;
    } cases[] = {
        {"", "Error: The scene's name is empty."},
        {"  ", "Error: The scene's name is empty."},
        {QString(DbusService::MAX_SENTENCE_LENGTH + 1, u'a'), "Error: The scene's name is longer than 4096"},
    };
    for (const auto& c : cases) {
        QDBusPendingReply<bool, QString> reply = call(DbusService::INTERFACE_NAME, "RunScene", {c.name});
        wait_for(reply);
        ASSERT_TRUE(reply.isError());
        // Arguments that can never be right come back as a D-Bus error, unlike an unknown scene,
        // which gets an ordinary reply with false. A caller can tell the two apart by the kind of
        // reply.
        EXPECT_EQ(reply.error().type(), QDBusError::InvalidArgs);
        EXPECT_THAT(reply.error().message().toStdString(), StartsWith(c.message));
    }
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(monitors_.monitors[0].sent.empty());
}

// A tool function called by name: the results come as JSON beside the text; a call that does not fit its
// function is answered not ok and sets nothing, and arguments that are no JSON object are refused outright.
TEST_F(DbusTest, CallToolCarriesOutAToolFunctionAndAnswersWithEachMonitorsResult) {
    write_settings();
    start_service(CommandType::rs232);
    // Starts at a value that no case asks for, so the 30 read later must have been set by the
    // first call, and "unchanged" in its result must be false.
    monitors_.monitors[0].values[0x10] = 70;
    // Only the first case may change anything. The third has a valid value, 5, but names monitor
    // "2" where there is just one, so it is refused as a whole. The last one shows that empty
    // arguments get past the JSON check and fail only on the unknown function.
    const struct {
        QString function;
        QString arguments;
        bool ok;
        std::string text;
        std::string results;
    } cases[] = {
        {"set_feature", R"({"feature": "brightness", "value": 30})", true,
         "Action: Set brightness to 30\nDisplay 1: Fake A: brightness 30",
         R"({"results":[{"monitor":"Display 1: Fake A","connector":"","feature":"brightness","value":30,)"
         R"("unchanged":false}]})"},
        {"set_feature", R"({"feature": "brightness", "value": 300})", false,
         "Error: Nothing was done: set_feature: \"value\" 300 is out of range (0 to 100).",
         R"({"results":[]})"},
        {"set_feature", R"({"feature": "brightness", "value": 5, "monitors": ["2"]})", false,
         "Error: Nothing was done: set_feature: unknown monitor \"2\"; the only monitor is \"1\".",
         R"({"results":[]})"},
        {"format_disk", "", false, "Error: Nothing was done: format_disk: unknown function.",
         R"({"results":[]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.toStdString());
        QDBusPendingReply<bool, QString, QString> reply =
            call(DbusService::INTERFACE_NAME, "CallTool", {c.function, c.arguments});
        wait_for(reply);
        ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
        EXPECT_EQ(reply.argumentAt<0>(), c.ok);
        EXPECT_THAT(reply.argumentAt<1>().toStdString(), HasSubstr(c.text));
        // Compared as a string, so the order of the keys and the lack of spaces count too.
        EXPECT_EQ(reply.argumentAt<2>().toStdString(), c.results);
    }
    // Still the 30 of the first case; had a refused call gone through, this would be 100 or 5.
    EXPECT_EQ(monitors_.monitors[0].values[0x10], 30);
    EXPECT_EQ(pty_.received(), "") << "tool calls are DDC/CI whatever the window's choice";

    // An array, an object cut short and a text one character over the size limit. The function
    // named is a real one, so the refusal can only be due to the arguments.
    for (const QString& arguments : {QStringLiteral("[1]"), QStringLiteral("{\"feature\":"),
                                     QString(DbusService::MAX_ARGUMENTS_SIZE + 1, u' ')}) {
        QDBusPendingReply<bool, QString, QString> reply =
            call(DbusService::INTERFACE_NAME, "CallTool", {QStringLiteral("undo"), arguments});
        wait_for(reply);
        ASSERT_TRUE(reply.isError());
        EXPECT_EQ(reply.error().type(), QDBusError::InvalidArgs);
    }
    EXPECT_EQ(monitors_.monitors[0].values[0x10], 30);
}

TEST_F(DbusTest, AFailedOrRefusedRequestAnswersNotOkWithItsText) {
    // Without a key the first sentence cannot be sent to the service. It is answered with false
    // and a text, as a request that was taken and failed.
    write_settings("");
    start_service();
    QDBusPendingReply<bool, QString> refused =
        submit(QStringLiteral("make it cosy"), QStringLiteral("DDC/CI"));
    wait_for(refused);
    ASSERT_TRUE(refused.isValid());
    EXPECT_FALSE(refused.argumentAt<0>());
    EXPECT_EQ(refused.argumentAt<1>(), QStringLiteral("Error: Please set the API Key first."));

    // The monitor now refuses brightness. "brightness max" is matched locally, so it gets as far
    // as the monitor although the key is still empty.
    monitors_.monitors[0].rejected_codes = {0x10};
    QDBusPendingReply<bool, QString> failed =
        submit(QStringLiteral("brightness max"), QStringLiteral("DDC/CI"));
    wait_for(failed);
    ASSERT_TRUE(failed.isValid());
    EXPECT_FALSE(failed.argumentAt<0>());
    EXPECT_EQ(failed.argumentAt<1>(),
              QStringLiteral("Action: brightness max\nError: Display 1: Fake A: VCP feature not supported"));
}

TEST_F(DbusTest, ABadCallGetsAnErrorAndNothingRuns) {
    write_settings();
    start_service();
    // Counts the requests that really begin. It has to stay at 0 through the refused calls, which
    // shows that they are turned away before the assistant sees them.
    int started = 0;
    QObject::connect(assistant_.get(), &Assistant::started, [&] { ++started; });
    // Command types are matched exactly: "rs232" is refused although "RS232" is a type.
    const struct {
        QString sentence;
        QString command_type;
        std::string message;
    } cases[] = {
        {"power on", "rs232", "Error: Unknown command type \"rs232\""},
        {"power on", "HDMI", "Error: Unknown command type \"HDMI\""},
        {QString(DbusService::MAX_SENTENCE_LENGTH + 1, u'a'), "DDC/CI",
         "Error: The sentence is longer than 4096"},
    };
    for (const auto& c : cases) {
        QDBusPendingReply<bool, QString> reply = submit(c.sentence, c.command_type);
        wait_for(reply);
        ASSERT_TRUE(reply.isError());
        EXPECT_EQ(reply.error().type(), QDBusError::InvalidArgs);
        EXPECT_THAT(reply.error().message().toStdString(), StartsWith(c.message));
    }
    // The longest sentence taken is taken.
    QDBusPendingReply<bool, QString> longest =
        submit(QString(DbusService::MAX_SENTENCE_LENGTH, u'a'), QStringLiteral("RS232"));
    // Exactly 4096 characters pass, and the count of 1 confirms that the request began. What it is
    // answered is not checked, as only the limit matters here.
    wait_for(longest);
    EXPECT_FALSE(longest.isError());
    EXPECT_EQ(started, 1);
}

TEST_F(DbusTest, ACallDuringARequestWaitsItsTurn) {
    write_settings();
    ScriptedReply slow = ScriptedReply::content("command list");
    // Keeps the first request busy long enough for the second call to arrive while it runs.
    slow.delay = 500ms;
    server_.queue(slow);
    start_service();
    QDBusPendingReply<bool, QString> first =
        submit(QStringLiteral("what can you do"), QStringLiteral("RS232"));
    // Only once the service has the first request is it certain to be running; sending the second
    // call earlier would leave their order open.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.requests().size() == 1; }, LIMIT_MS));
    QDBusPendingReply<bool, QString> second = submit(QStringLiteral("power off"), QStringLiteral("RS232"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return assistant_->waiting() == 1; }, LIMIT_MS));
    EXPECT_EQ(pty_.received(), "") << "the second waits for the first";
    // Waiting for the second is enough: requests run one at a time, so the first must have
    // finished by then, and the next line checks that.
    wait_for(second);
    ASSERT_TRUE(first.isFinished());
    EXPECT_THAT(first.argumentAt<1>().toStdString(), StartsWith("Available Commands:"));
    EXPECT_EQ(second.argumentAt<1>(), QStringLiteral("Action: power off"));
    EXPECT_EQ(pty_.wait_for_bytes(2),
              "\xC8"
              "0");
}

// The program may end while a caller waits: the caller is answered, not left to its time-out.
TEST_F(DbusTest, ACallStillRunningWhenTheProgramEndsIsAnsweredCancelled) {
    write_settings();
    ScriptedReply slow = ScriptedReply::content("command list");
    // Long enough for the service object to be destroyed while the answer is still on its way.
    slow.delay = 2s;
    server_.queue(slow);
    start_service();
    QDBusPendingReply<bool, QString> running =
        submit(QStringLiteral("what can you do"), QStringLiteral("RS232"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.requests().size() == 1; }, LIMIT_MS));

    // Destroying the service is what sends the answer. The caller uses a connection of its own, so
    // the reply still arrives, and it is an ordinary one with false, not a D-Bus error.
    service_.reset();
    wait_for(running);
    ASSERT_FALSE(running.isError()) << running.error().message().toStdString();
    EXPECT_FALSE(running.argumentAt<0>());
    EXPECT_EQ(running.argumentAt<1>().toStdString(), "Error: Request cancelled.");
}

// Every control a terminal obeys, a C1 control, a right-to-left override, and a NUL in the middle.
const std::string CONTROLS =
    std::string("a\0b", 3) + "\x1b[2J\x1b]0;owned\x07\r\b\xc2\x9b\xe2\x80\xae" + "z\nnext";
// The raw literal holds the escapes as visible characters, one \xNN for each byte, so the three
// bytes of the override give three escapes. The line feed is in an ordinary literal because it is
// kept as it is.
const std::string CONTROLS_ESCAPED = R"(a\x00b\x1b[2J\x1b]0;owned\x07\x0d\x08\xc2\x9b\xe2\x80\xaez)"
                                     "\nnext";

// A D-Bus string holds no NUL, and the caller may print the text: it comes escaped and whole.
TEST_F(DbusTest, TheAnswerCarriesControlsEscapedAndIsNeverCut) {
    write_settings();
    // One sentence uses up two replies: the first puts it in chat mode, the second is the text
    // shown after the bot's name. They must be queued in this order.
    server_.queue_content("chat mode");
    server_.queue_content(CONTROLS);
    start_service();
    QDBusPendingReply<bool, QString> reply =
        submit(QStringLiteral("tell me something"), QStringLiteral("DDC/CI"));
    wait_for(reply);
    ASSERT_TRUE(reply.isValid()) << reply.error().message().toStdString();
    EXPECT_EQ(reply.argumentAt<1>().toStdString(), "test-bot: " + CONTROLS_ESCAPED);
}

// What a caller sent is quoted escaped and cut; lengths are counted in characters; an empty sentence is
// refused before the service is asked; every refusal says "Error:".
TEST_F(DbusTest, RefusalsQuoteTheCallerCutAndEscaped) {
    write_settings();
    start_service();
    int started = 0;
    QObject::connect(assistant_.get(), &Assistant::started, [&] { ++started; });

    // A type of more than 100,000 characters that begins with a terminal command. The message must
    // show that beginning escaped and yet stay under 300 bytes.
    const QString hostile_type = QStringLiteral("\x1b]0;owned\x07") + QString(100'000, u'x');
    QDBusPendingReply<bool, QString> type = submit(QStringLiteral("power on"), hostile_type);
    wait_for(type);
    ASSERT_TRUE(type.isError());
    const std::string message = type.error().message().toStdString();
    EXPECT_THAT(message, StartsWith(R"(Error: Unknown command type "\x1b]0;owned\x07xxx)"));
    EXPECT_LT(message.size(), 300u);

    // A null string and one of blanks alone both count as empty.
    for (const QString& blank : {QString(), QStringLiteral(" \t\n")}) {
        QDBusPendingReply<bool, QString> empty = submit(blank, QStringLiteral("DDC/CI"));
        wait_for(empty);
        ASSERT_TRUE(empty.isError());
        EXPECT_EQ(empty.error().type(), QDBusError::InvalidArgs);
        EXPECT_EQ(empty.error().message().toStdString(), "Error: The sentence is empty.");
    }
    EXPECT_EQ(started, 0);
    EXPECT_TRUE(server_.requests().empty()) << "nothing went to the service";

    // An emoji is one character, two UTF-16 units.
    QString emoji;
    // 4096 emoji make 8192 UTF-16 units, which is what QString's own size counts. Accepting them
    // therefore proves that the limit is on characters; the "x" added below makes 4097 and is
    // refused.
    for (int i = 0; i < DbusService::MAX_SENTENCE_LENGTH; ++i) emoji += QString::fromUcs4(U"\U0001F600", 1);
    QDBusPendingReply<bool, QString> longest = submit(emoji, QStringLiteral("RS232"));
    wait_for(longest);
    EXPECT_FALSE(longest.isError()) << longest.error().message().toStdString();
    QDBusPendingReply<bool, QString> too_long = submit(emoji + QStringLiteral("x"), QStringLiteral("RS232"));
    wait_for(too_long);
    ASSERT_TRUE(too_long.isError());
    EXPECT_THAT(too_long.error().message().toStdString(),
                StartsWith("Error: The sentence is longer than 4096"));
    // The one request is the sentence of 4096 emoji; everything else in this test was refused
    // before it began.
    EXPECT_EQ(started, 1);
}

TEST_F(DbusTest, ActivateAsksTheWindowToComeForward) {
    write_settings();
    start_service();
    // The token arrives in the call's platform data and must end up in XDG_ACTIVATION_TOKEN. The
    // service runs in this process, so the variable can be read here directly.
    QVariantMap platform_data;
    platform_data.insert(QStringLiteral("activation-token"), QStringLiteral("token-1"));
    int activations = 0;
    QObject::connect(service_.get(), &DbusService::activation_requested, [&] { ++activations; });
    QDBusPendingCall reply = call("org.freedesktop.Application", "Activate", {platform_data});
    wait_for(reply);
    EXPECT_FALSE(reply.isError()) << reply.error().message().toStdString();
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), "token-1");
}

// The built program, as a shortcut or a script starts it, against this process's assistant on the bus.
class CommandLineTest : public DbusTest {
protected:
    // Runs the program in `directory` with this bus, waiting while this process answers its calls.
    struct Run {
        // Starts as a value that none of the tests expects.
        int status = -1;
        std::string out;
        std::string err;
    };
    // Leaving out the bus address keeps the program from finding the window, so it has to do the
    // work itself.
    Run run(const QStringList& arguments, const QString& directory, bool with_bus = true) {
        return run_program(QStringLiteral(AITL_PROGRAM_PATH), arguments, directory, with_bus);
    }
    // Any program, given `input` on its standard input (then closed).
    Run run_program(const QString& path, const QStringList& arguments, const QString& directory,
                    bool with_bus = true, const QByteArray& input = {}) {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!with_bus) environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        // With no display variables and the offscreen platform, the program starts the same way on
        // a desktop and on a machine without one.
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(directory);
        program.start(path, arguments);
        EXPECT_TRUE(program.waitForStarted());
        program.write(input);
        // Closing the channel gives the program end of file after the input. One that reads its
        // standard input to the end, as with --mcp, would otherwise go on waiting.
        program.closeWriteChannel();
        // QProcess's own waitForFinished would block this thread, while the program waits for
        // D-Bus answers that this thread's event loop has to give. Turning the loop serves both.
        const bool ended = QTest::qWaitFor([&] { return program.state() == QProcess::NotRunning; }, LIMIT_MS);
        // Past the limit the program is killed and waited for, so that no test leaves it running;
        // the expectation below then reports the time-out.
        if (!ended) {
            program.kill();
            program.waitForFinished();
        }
        EXPECT_TRUE(ended);
        return {program.exitCode(), program.readAllStandardOutput().toStdString(),
                program.readAllStandardError().toStdString()};
    }

    // The directory write_settings writes to. A program started here finds the same settings file
    // as the window in this process, which is the condition for forwarding.
    QString here() const { return QString::fromStdString(work_dir_.path().string()); }
};

TEST_F(CommandLineTest, SayIsForwardedToTheRunningWindow) {
    write_settings();
    start_service();
    const Run done = run({"--say", "power on", "--rs232"}, here());
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "Action: power on\n");
    EXPECT_EQ(pty_.wait_for_bytes(2),
              "\xC8"
              "1");

    // From here on brightness is refused by the monitor, so the next run is forwarded, carried out
    // and fails. The exit status tells these cases apart: 0 for done, 1 for a request that failed,
    // 2 for one refused because of its arguments.
    monitors_.monitors[0].rejected_codes = {0x10};
    const Run failed = run({"--say", "brightness 10"}, here());
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out,
              "Action: Set brightness to 10\nError: Display 1: Fake A: VCP feature not supported\n");

    const Run too_long = run({"--say", QString(DbusService::MAX_SENTENCE_LENGTH + 1, u'x')}, here());
    EXPECT_EQ(too_long.status, 2);
    EXPECT_THAT(too_long.err, HasSubstr("longer than 4096"));
}

// --mcp with the window running: each call is the window's, whatever the window's command type, and the
// program's standard output carries the protocol's messages alone.
TEST_F(CommandLineTest, McpCallsAreForwardedToTheRunningWindow) {
    write_settings();
    start_service(CommandType::rs232);
    monitors_.monitors[0].values[0x10] = 70;
    // One message to a line, seven in all. The notification has no id and gets no answer, which is
    // why six answers are expected below. The last line is no valid JSON, and the program must
    // answer that too and still end with status 0.
    const QByteArray input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_monitors"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"set_feature",)"
        R"("arguments":{"feature":"brightness","value":25,"monitors":["1"]}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"set_feature",)"
        R"("arguments":{"feature":"brightness","change":10,"monitors":["9"]}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"undo","arguments":{"now":true}}})"
        "\n"
        "{oops\n";
    const Run done = run_program(QStringLiteral(AITL_PROGRAM_PATH), {"--mcp"}, here(), true, input);
    EXPECT_EQ(done.status, 0) << done.err;
    std::vector<nlohmann::json> answers;
    for (const std::string& line : lines_of(done.out)) answers.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(answers.size(), 6u) << done.out;
    EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_THAT(answers[1]["result"]["content"][0]["text"].get<std::string>(), HasSubstr("Fake A"));
    const nlohmann::json& set = answers[2]["result"];
    EXPECT_EQ(set["isError"], false) << set.dump();
    EXPECT_EQ(set["structuredContent"]["results"][0]["value"], 25);
    EXPECT_EQ(set["content"][0]["text"], "Action: Set brightness to 25\nDisplay 1: Fake A: brightness 25");
    // A monitor that does not exist and an argument that undo does not take. Both come back as
    // results marked isError, not as protocol errors. Index 3 holds the answer to id 4, as ids
    // start at 1.
    for (const std::size_t refused : {3u, 4u}) {
        EXPECT_EQ(answers[refused]["id"], refused + 1);
        EXPECT_EQ(answers[refused]["result"]["isError"], true);
    }
    // JSON-RPC's code for a message that cannot be parsed.
    EXPECT_EQ(answers[5]["error"]["code"], -32700);
    // Shows that the refused calls had no effect: the change by 10 would have made it 35, and the
    // undo would have brought back 70.
    EXPECT_EQ(monitors_.monitors[0].values[0x10], 25);
    EXPECT_EQ(pty_.received(), "");
}

// The protocol's own TypeScript SDK as the client, starting the program as an assistant's host would.
TEST_F(CommandLineTest, TheProtocolsOwnClientListsTheToolsAndSetsAMonitor) {
    const QString client_dir = QStringLiteral(AITL_MCP_CLIENT_DIR);
    // Looks for the installed package itself, so that a missing SDK skips the test and does not
    // fail it.
    if (!QFileInfo::exists(client_dir + "/node_modules/@modelcontextprotocol/sdk/package.json"))
        GTEST_SKIP()
            << "The MCP TypeScript SDK is not installed in " << client_dir.toStdString()
            << ": scripts/test.sh installs it with npm where Node.js and the npm registry can be reached.";
    write_settings();
    start_service();
    monitors_.monitors[0].values[0x10] = 70;
    // The client gets the path of the program to start and the brightness to set. It prints a
    // single JSON document with the server, the tools and two calls, "set" and "refused", which
    // the checks below read.
    const Run done =
        run_program(QStringLiteral("node"),
                    {client_dir + "/client.mjs", QStringLiteral(AITL_PROGRAM_PATH), "65"}, here());
    ASSERT_EQ(done.status, 0) << done.err;
    const nlohmann::json seen = nlohmann::json::parse(done.out);
    EXPECT_EQ(seen["server"]["name"], "ai-tl-controller");
    std::vector<std::string> names;
    for (const nlohmann::json& tool : seen["tools"]) names.push_back(tool["name"]);
    // A superset, so tools added later do not break the test; a tool removed or renamed does.
    EXPECT_THAT(names, testing::IsSupersetOf({"set_feature", "set_power", "set_input", "set_color_preset",
                                              "set_mute", "undo", "list_monitors", "show_command_list"}));
    EXPECT_EQ(seen["set"]["isError"], false) << seen["set"].dump();
    EXPECT_EQ(seen["set"]["structuredContent"]["results"][0]["value"], 65);
    EXPECT_EQ(seen["refused"]["isError"], true);
    EXPECT_EQ(monitors_.monitors[0].values[0x10], 65);
}

TEST_F(CommandLineTest, SayWithoutAWindowCarriesItOutItself) {
    write_settings();
    // Has to be set up before the run, because the program opens the port itself and waits for the
    // answer. After the two bytes of the command the pty sends "OK", which the log shows as 4f 4b.
    pty_.answer_commands(2, "OK");
    const Run done = run({"--say", "power off", "--rs232"}, here(), false);
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(pty_.wait_for_bytes(2),
              "\xC8"
              "0");
    // The console lines on standard error, the answer alone on standard output, as when forwarded.
    EXPECT_EQ(done.out, "Action: power off\n");
    EXPECT_THAT(done.err, HasSubstr("[INFO] Matched locally: power off\n"
                                    "[LLM] Tarsel controller Intent: power off\n"
                                    "[INFO] Sent: c8 30 for intent 'power off' to Tarsel controller (" +
                                    pty_.slave_path() +
                                    ")\n"
                                    "[INFO] Response: 4f 4b\n"));

    // The program reads its settings anew at each start, so rewriting the file is enough to take
    // the key away.
    write_settings("");
    const Run refused = run({"--say", "tell me a joke"}, here(), false);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "Error: Please set the API Key first.\n");

    const Run usage = run({"--rs232"}, here(), false);
    EXPECT_EQ(usage.status, 2);
    EXPECT_THAT(usage.err, StartsWith("The option --rs232 goes with --say."));
}

// What --say writes on a terminal: the program in `directory` with its standard output on a pty, this
// process answering its D-Bus calls meanwhile. Gives what came out of the pty.
std::string say_on_a_terminal(const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment) {
    // O_NOCTTY, here and for the slave, keeps the pty from becoming the controlling terminal of
    // the test process.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    std::vector<std::string> argv = {AITL_PROGRAM_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_t child = spawn_child(argv, environment, -1, slave);
    ::close(slave);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string out;
    int status = 0;
    // The master is non-blocking, so read returns at once when nothing is waiting, and the loop
    // ends on that error just as on end of file.
    const auto drain = [&] {
        char buffer[4096];
        for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(got));
    };
    const bool ended = QTest::qWaitFor(
        [&] {
            // Reading while waiting keeps the pty's buffer from filling up, which would block the
            // program in its write and keep it from ending.
            drain();
            return ::waitpid(child, &status, WNOHANG) == child;
        },
        LIMIT_MS);
    EXPECT_TRUE(ended);
    // The program may have written between the last read and its end, so the rest is collected
    // once more. waitpid has already reaped it, and its pid may be given to another process;
    // setting child to -1 keeps end_child from acting on that pid.
    if (ended) {
        drain();
        child = -1;
    }
    end_child(child);
    ::close(master);
    return out;
}

// A reply cannot clear or retitle the terminal, forwarded or not, on a terminal or through a pipe.
TEST_F(CommandLineTest, SayWritesTheAnswerAsTextNeverAsTerminalCommands) {
    write_settings();
    // The standing reply, given whenever the queue is empty. Each run below queues "chat mode"
    // ahead of it, so every sentence is first put in chat mode and then answered with the
    // controls.
    server_.reply_with_content(CONTROLS);
    server_.queue_content("chat mode");
    start_service();
    const Run forwarded = run({"--say", "tell me something"}, here());
    EXPECT_EQ(forwarded.out, "test-bot: " + CONTROLS_ESCAPED + "\n");

    server_.queue_content("chat mode");
    const Run headless = run({"--say", "tell me something"}, here(), false);
    EXPECT_THAT(headless.out, HasSubstr("test-bot: " + CONTROLS_ESCAPED + "\n"));

    server_.queue_content("chat mode");
    const std::string on_terminal = say_on_a_terminal({"--say", "tell me something"}, {});
    server_.queue_content("chat mode");
    // An address that leads to no bus makes the program work without the window, now with a
    // terminal as its output.
    const std::string headless_on_terminal = say_on_a_terminal(
        {"--say", "tell me something"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    EXPECT_THAT(on_terminal, HasSubstr("test-bot: a\\x00b\\x1b[2J"));
    EXPECT_THAT(headless_on_terminal, HasSubstr("test-bot: a\\x00b\\x1b[2J"));
    for (const std::string& out : {forwarded.out, headless.out, on_terminal, headless_on_terminal}) {
        // The NUL is built with a length because a literal "\0" would make an empty string, and
        // that is found in any text.
        for (const std::string& raw :
             {std::string(1, '\0'), std::string("\x1b"), std::string("\x07"), std::string("\b"),
              std::string("\xc2\x9b"), std::string("\xe2\x80\xae")})
            EXPECT_EQ(out.find(raw), std::string::npos) << out;
    }
    // The terminal turns line feeds into CR LF; no other carriage return reaches it.
    EXPECT_EQ(forwarded.out.find('\r'), std::string::npos);
    EXPECT_EQ(headless.out.find('\r'), std::string::npos);
}

// A sentence meant for other settings is never carried out with the running window's: forwarded only when
// both use the same settings file.
TEST_F(CommandLineTest, SayWithAnotherSettingsDirectoryIsCarriedOutWithItsOwn) {
    write_settings();
    start_service();
    int started = 0;
    QObject::connect(assistant_.get(), &Assistant::started, [&] { ++started; });

    // An empty directory, so the program runs on its defaults and has no key. The refusal for the
    // missing key then proves that it did not use the window's settings, which have one.
    QTemporaryDir elsewhere;
    const Run other = run({"--say", "tell me a joke", "--settings-dir", elsewhere.path()}, here());
    EXPECT_EQ(started, 0) << "the running window got the sentence";
    EXPECT_EQ(other.status, 1);
    EXPECT_THAT(other.out, HasSubstr("Error: Please set the API Key first."));
    EXPECT_THAT(other.err,
                HasSubstr("[INFO] The running window uses the settings file " +
                          QFileInfo(QStringLiteral("app_config.json")).absoluteFilePath().toStdString() +
                          "; the sentence is carried out here, with " +
                          (elsewhere.path() + QStringLiteral("/app_config.json")).toStdString() + "."));
    EXPECT_TRUE(server_.requests().empty());

    // The reverse case: another working directory but the window's settings directory. The
    // sentence is forwarded, so it is the settings file that is compared, not the place the
    // program was started from.
    const Run same = run({"--say", "power on", "--rs232", "--settings-dir", here()}, QDir::tempPath());
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "Action: power on\n");
    EXPECT_EQ(started, 1);
}

TEST_F(CommandLineTest, SceneIsForwardedToTheRunningWindow) {
    write_settings();
    write_two_scenes();
    start_service();
    assistant_->load_scenes();
    const Run done = run({"--scene", "MOVIE"}, here());
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "Action: Run the scene MOVIE\nDisplay 1: Fake A: brightness 30\n");
    EXPECT_EQ(monitors_.monitors[0].values[0x10], 30);

    const Run unknown = run({"--scene", "party"}, here());
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "Action: Run the scene party\nError: There is no scene named \"party\".\n");

    // A blank name gives status 2, like other unusable arguments, while an unknown scene gives 1.
    const Run empty = run({"--scene", " "}, here());
    EXPECT_EQ(empty.status, 2);
    EXPECT_THAT(empty.err, HasSubstr("Error: The scene's name is empty."));

    const Run both = run({"--scene", "movie", "--say", "power on"}, here());
    EXPECT_EQ(both.status, 2);
    EXPECT_THAT(both.err, StartsWith("The options --say and --scene exclude each other."));
    // One write for the four runs together, the one made by the first; the other three never
    // reached the monitor.
    EXPECT_EQ(monitors_.monitors[0].sent, (std::vector<std::pair<std::uint8_t, std::uint16_t>>{{0x10, 30}}));
}

TEST_F(CommandLineTest, ASecondStartWithTheSameSettingsRaisesTheFirst) {
    write_settings();
    start_service();
    int activations = 0;
    QObject::connect(service_.get(), &DbusService::activation_requested, [&] { ++activations; });
    const Run second = run({}, here());
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(activations, 1);

    // Another settings file: a window of its own, not on the bus, saying so.
    QTemporaryDir elsewhere;
    // A process of its own instead of run, which waits for the program to end: this one is meant
    // to stay open.
    QProcess program;
    program.setWorkingDirectory(elsewhere.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(AITL_PROGRAM_PATH), {});
    std::string out;
    const std::string expected =
        "[INFO] Another window of this program runs with the settings file " +
        QFileInfo(QStringLiteral("app_config.json")).absoluteFilePath().toStdString();
    // Output may arrive in pieces, so it is gathered until it is at least as long as the text
    // expected. The event loop keeps turning meanwhile, so this process can still answer on the
    // bus.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            out += program.readAllStandardOutput().toStdString();
            return out.size() >= expected.size();
        },
        LIMIT_MS));
    EXPECT_THAT(out, StartsWith(expected));
    // Unlike the start before it, this one stays open, and the count checked at the end shows that
    // it did not raise the first window.
    EXPECT_EQ(program.state(), QProcess::Running);
    program.terminate();
    program.waitForFinished();
    EXPECT_EQ(activations, 1);
}

}  // namespace
