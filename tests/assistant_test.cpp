// SPDX-License-Identifier: GPL-3.0-or-later
#include "assistant/assistant.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <map>

#include "assistant/request_observer.h"
#include "assistant/response_text.h"
#include "display/command_set.h"
#include "support/core_application.h"
#include "support/fake_monitors.h"
#include "support/loopback_chat_server.h"
#include "support/pty_controller.h"
#include "support/settings_record.h"
#include "support/working_directory.h"

namespace {

using testing::ElementsAre;
using namespace std::chrono_literals;

constexpr int LIMIT_MS = 30000;

// What the core reported of one request, as any caller sees it.
struct Record {
    Request request;
    bool started = false;
    std::optional<MissingSetting> refused;
    std::vector<RequestEvent> events;
    std::optional<RequestEnd> end;
    ResponseText text;
};

// The core with no window: two fake monitors, a loopback service and a pty as the controller's cable.
class AssistantTest : public testing::Test {
protected:
    void SetUp() override {
        core_application();
        monitors_.add("Display 1: Fake A").connector = "DP-1";
        monitors_.add("Display 2: Fake B").connector = "HDMI-A-1";
    }

    void TearDown() override {
        assistant_.reset();
        session_.close();
    }

    void write_settings(bool local_commands, const std::string& key = "test-key") {
        SettingsRecord settings = service_record(server_.url(), key);
        settings["SERIAL_PORT"] = pty_.slave_path();
        settings["LOCAL_COMMANDS"] = local_commands;
        ASSERT_TRUE(write_settings_file(settings));
    }

    Assistant& make_assistant() {
        assistant_ = std::make_unique<Assistant>(session_, monitors_);
        Assistant* assistant = assistant_.get();
        QObject::connect(assistant, &Assistant::started, [this](RequestId id, const Request&) {
            records_[id].started = true;
            records_[id].text.start();
            order_.push_back(id);
        });
        QObject::connect(assistant, &Assistant::refused,
                         [this](RequestId id, const Request&, MissingSetting missing) {
                             records_[id].refused = missing;
                             records_[id].text.refuse(missing);
                         });
        QObject::connect(assistant, &Assistant::happened, [this](RequestId id, const RequestEvent& happened) {
            records_[id].events.push_back(happened);
            records_[id].text.apply(happened);
        });
        QObject::connect(assistant, &Assistant::finished,
                         [this, assistant](RequestId id, const Request& request, RequestEnd end) {
                             records_[id].request = request;
                             records_[id].end = end;
                             // The next one starts only after this one has ended.
                             if (records_[id].started) {
                                 EXPECT_FALSE(assistant->running().has_value());
                             }
                         });
        return *assistant_;
    }

    RequestId submit(const std::string& sentence, CommandType type = CommandType::ddc_ci) {
        const std::optional<RequestId> id = assistant_->submit(Request{sentence, type, Origin::command_line});
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

    bool wait_for_end(RequestId id) {
        return QTest::qWaitFor([&] { return records_[id].end.has_value(); }, LIMIT_MS);
    }

    const TemporaryWorkingDirectory work_dir_;
    LoopbackChatServer server_;
    PtyController pty_;
    FakeMonitors monitors_;
    ChatSession session_;
    std::unique_ptr<Assistant> assistant_;
    std::map<RequestId, Record> records_;
    std::vector<RequestId> order_;
};

TEST_F(AssistantTest, ReportsWhatEachMonitorReadBack) {
    write_settings(true);
    Assistant& assistant = make_assistant();
    const RequestId id = submit("brightness 40");
    ASSERT_TRUE(wait_for_end(id));

    const Record& record = records_[id];
    EXPECT_TRUE(record.started);
    EXPECT_TRUE(record.end->ok);
    ASSERT_TRUE(record.end->ran.has_value());
    EXPECT_EQ(record.end->ran->ending, RequestEnding::done);
    EXPECT_FALSE(record.end->ran->turn);
    ASSERT_EQ(record.events.size(), 3u);
    const auto& understood = std::get<event::Understood>(record.events[0]);
    EXPECT_EQ(std::get<LevelAction>(understood.action).digits, "40");
    const std::string connectors[] = {"DP-1", "HDMI-A-1"};
    for (std::size_t i = 0; i < 2; ++i) {
        const MonitorResult& result = std::get<event::MonitorDone>(record.events[i + 1]).result;
        EXPECT_EQ(result.monitor, monitors_.monitors[i].description);
        EXPECT_EQ(result.connector, connectors[i]);
        EXPECT_EQ(result.code, 0x10);
        EXPECT_EQ(result.value, 40);
        EXPECT_TRUE(result.read_back);
        EXPECT_EQ(result.error, "");
    }
    EXPECT_EQ(record.text.text(),
              "Action: Set brightness to 40\nDisplay 1: Fake A, DP-1: brightness 40\n"
              "Display 2: Fake B, HDMI-A-1: brightness 40");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(assistant.busy());
}

TEST_F(AssistantTest, AFailureOnOneMonitorMakesTheRequestFail) {
    write_settings(true);
    monitors_.monitors[1].rejected_codes = {0x12};
    make_assistant();
    const RequestId id = submit("set contrast 20 on monitor 2");
    ASSERT_TRUE(wait_for_end(id));
    EXPECT_FALSE(records_[id].end->ok);
    EXPECT_EQ(records_[id].text.text(),
              "Action: Set contrast to 20\nError: Display 2: Fake B: VCP feature not supported");
    EXPECT_TRUE(monitors_.monitors[0].sent.empty()) << "only the monitor named is set";
}

TEST_F(AssistantTest, RequestsWaitTheirTurnInOrder) {
    write_settings(false);
    ScriptedReply slow = ScriptedReply::content("command list");
    slow.delay = 300ms;
    server_.queue(slow);
    server_.queue(ScriptedReply::content("power on"));
    server_.queue(ScriptedReply::content("mute"));
    make_assistant();
    // The first asks the slow service; the others wait.
    const RequestId first = submit("list the commands");
    const RequestId second = submit("switch it on", CommandType::rs232);
    const RequestId third = submit("quiet please", CommandType::rs232);
    EXPECT_EQ(assistant_->waiting(), 2u);
    EXPECT_FALSE(records_[second].started);
    ASSERT_TRUE(wait_for_end(third));

    EXPECT_EQ(order_, (std::vector<RequestId>{first, second, third}));
    EXPECT_EQ(records_[first].text.text(), provide_command_list());
    EXPECT_EQ(records_[second].text.text(), "Action: power on");
    EXPECT_EQ(records_[third].text.text(), "Action: mute");
    EXPECT_EQ(pty_.wait_for_bytes(5), std::string("\xC8"
                                                  "1\x80m0"));
    for (const RequestId id : {first, second, third}) EXPECT_TRUE(records_[id].end->ok);
}

TEST_F(AssistantTest, BeyondEightWaitingTheCallerIsToldBusyAtOnce) {
    write_settings(false);
    ScriptedReply slow = ScriptedReply::content("command list");
    slow.delay = 2000ms;
    server_.reply_with(slow);
    Assistant& assistant = make_assistant();
    const RequestId running = submit("one");
    for (std::size_t i = 0; i < Assistant::MAX_WAITING; ++i) submit("waiting");
    EXPECT_EQ(assistant.waiting(), Assistant::MAX_WAITING);
    EXPECT_FALSE(assistant.submit(Request{"one too many", CommandType::ddc_ci, Origin::dbus}).has_value());

    // Ending everything: the waiting ones end cancelled without running.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.requests().size() == 1; }, LIMIT_MS));
    assistant.cancel_all();
    ASSERT_TRUE(wait_for_end(running));
    for (auto& [id, record] : records_) {
        EXPECT_FALSE(record.end->ok);
        EXPECT_EQ(record.text.text(), "Error: Request cancelled.");
        EXPECT_EQ(record.started, id == running);
    }
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(AssistantTest, CancelEndsTheRunningRequestAndTheNextOneRuns) {
    write_settings(false);
    ScriptedReply slow = ScriptedReply::content("chat mode");
    slow.delay = 15000ms;
    server_.queue(slow);
    server_.queue(ScriptedReply::content("command list"));
    Assistant& assistant = make_assistant();
    const RequestId first = submit("hello");
    const RequestId second = submit("commands?");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.requests().size() == 1; }, LIMIT_MS));
    assistant.cancel();
    ASSERT_TRUE(wait_for_end(second));

    EXPECT_FALSE(records_[first].end->ok);
    EXPECT_EQ(records_[first].text.text(), "Error: Request cancelled.");
    EXPECT_TRUE(records_[second].end->ok);
    EXPECT_EQ(records_[second].text.text(), provide_command_list());
}

TEST_F(AssistantTest, AMissingSettingRefusesAtOnce) {
    write_settings(false, "");
    make_assistant();
    const RequestId id = submit("anything");
    // Nothing is signalled before submit() has given the id; the refusal comes from the loop's next round.
    EXPECT_FALSE(records_.contains(id));
    QCoreApplication::processEvents();
    ASSERT_TRUE(records_[id].end.has_value());
    EXPECT_FALSE(records_[id].started);
    EXPECT_EQ(records_[id].refused, MissingSetting::api_key);
    EXPECT_FALSE(records_[id].end->ok);
    EXPECT_EQ(records_[id].text.text(), "Error: Please set the API Key first.");
    EXPECT_TRUE(server_.requests().empty());
}

// Every caller follows its request the same way: the id first, then an observer that words its events.
TEST_F(AssistantTest, ARequestIsFollowedFromItsIdWhateverRunsBeforeIt) {
    write_settings(true, "");
    Assistant& assistant = make_assistant();
    const RequestId first = submit("brightness 40");
    const RequestId second = submit("power off", CommandType::rs232);
    const RequestId refused = submit("hello");
    EXPECT_TRUE(records_.empty()) << "no signal before submit() returned";
    EXPECT_EQ(assistant.running(), first);

    RequestObserver observers[] = {{assistant, first}, {assistant, second}, {assistant, refused}};
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::ranges::all_of(observers, [](const auto& observer) { return observer.ended(); }); },
        LIMIT_MS));
    EXPECT_EQ(order_, (std::vector<RequestId>{first, second}));
    EXPECT_EQ(observers[0].text(),
              "Action: Set brightness to 40\nDisplay 1: Fake A, DP-1: brightness 40\n"
              "Display 2: Fake B, HDMI-A-1: brightness 40");
    EXPECT_EQ(observers[1].text(), "Action: power off");
    EXPECT_EQ(observers[2].text(), "Error: Please set the API Key first.");
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(observers[i].text(), records_[observers[i].id()].text.text());
    EXPECT_EQ(records_[refused].refused, MissingSetting::api_key);
}

TEST_F(AssistantTest, SettingsChangesAreSignalledAndApplyToTheNextRequest) {
    write_settings(false);
    server_.reply_with_content("chat mode");
    Assistant& assistant = make_assistant();
    std::vector<Setting> changed;
    QObject::connect(&assistant.config(), &Config::changed,
                     [&](Setting setting) { changed.push_back(setting); });
    assistant.config().set_text(Setting::llm_bot, "other-bot");
    assistant.config().set_text(Setting::llm_bot, "other-bot");
    assistant.config().set_on(Setting::stream_replies, false);
    EXPECT_THAT(changed, ElementsAre(Setting::llm_bot, Setting::stream_replies));

    const RequestId id = submit("hi");
    ASSERT_TRUE(wait_for_end(id));
    EXPECT_EQ(records_[id].text.text(), "other-bot: chat mode");
    EXPECT_EQ(Messages::parse(server_.requests().back().body)["model"], "other-bot");
}

// Another program edits the settings file while this one runs: its keys survive the next save, and only
// where both changed a key does the last writer win, said on the console.
TEST_F(AssistantTest, ASaveKeepsWhatAnotherProgramChangedMeanwhile) {
    SettingsRecord first = service_record(server_.url());
    first["OTHER_TOOL"] = 1;
    ASSERT_TRUE(write_settings_file(first));
    Config config;

    SettingsRecord edited = first;
    edited["LLM_BOT"] = "their-bot";
    edited["LLM_URL"] = "https://theirs.example/v1/chat/completions";
    edited["OTHER_TOOL"] = 2;
    edited["ADDED_BY_THEM"] = {{"nested", true}};
    ASSERT_TRUE(write_settings_file(edited));

    config.set_text(Setting::llm_bot, "my-bot");
    config.set_on(Setting::stream_replies, true);
    std::vector<Setting> changed;
    QObject::connect(&config, &Config::changed, [&](Setting setting) { changed.push_back(setting); });
    testing::internal::CaptureStdout();
    ASSERT_TRUE(config.save());
    const std::string console = testing::internal::GetCapturedStdout();

    const SettingsRecord saved = record_of(load_config());
    EXPECT_EQ(saved["LLM_BOT"], "my-bot") << "both changed it: the last writer wins";
    EXPECT_EQ(saved["LLM_URL"], "https://theirs.example/v1/chat/completions");
    EXPECT_EQ(saved["OTHER_TOOL"], 2);
    EXPECT_EQ(saved["ADDED_BY_THEM"], SettingsRecord({{"nested", true}}));
    EXPECT_EQ(saved["STREAM_REPLIES"], true);
    EXPECT_THAT(console,
                testing::HasSubstr("[INFO] LLM_BOT was changed in app_config.json by another program "
                                   "too; the value set here is saved.\n"));
    EXPECT_THAT(console, testing::Not(testing::HasSubstr("LLM_URL was changed")));
    // What the other program set is this run's setting from now on.
    EXPECT_EQ(config.text(Setting::llm_url), "https://theirs.example/v1/chat/completions");
    EXPECT_THAT(changed, ElementsAre(Setting::llm_url));

    // A key the other program dropped, and this run left alone, stays dropped.
    SettingsRecord dropped = saved;
    dropped.erase("OTHER_TOOL");
    ASSERT_TRUE(write_settings_file(dropped));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(config.save());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(record_of(load_config()).contains("OTHER_TOOL"));
}

// The file still holds the key at the first start with the keyring switched on: that is no change of
// another program's, and the save takes the key out of the file all the same.
TEST_F(AssistantTest, AKeyTheKeyringKeepsLeavesTheFileAtTheNextSave) {
    SettingsRecord first = service_record(server_.url(), "sk-in-the-file");
    first["KEY_IN_KEYRING"] = true;
    ASSERT_TRUE(write_settings_file(first));
    Config config;
    config.set_text(Setting::llm_bot, "my-bot");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(config.save());
    testing::internal::GetCapturedStdout();
    const SettingsRecord saved = record_of(load_config());
    EXPECT_EQ(saved["LLM_API_KEY"], "");
    EXPECT_EQ(saved["LLM_BOT"], "my-bot");
    EXPECT_EQ(config.text(Setting::llm_api_key), "sk-in-the-file") << "this run keeps using the key";
}

// Closing the program waits only so long for a device step that hangs: the worker is asked, without the
// event loop, whether it is done.
TEST_F(AssistantTest, TheEndOfTheProgramWaitsBoundedlyForAStepThatHangs) {
    write_settings(true);
    monitors_.monitors[0].set_delay = 1500ms;
    std::atomic<bool> setting = false;
    monitors_.monitors[0].before_set = [&] { setting = true; };
    Assistant& assistant = make_assistant();
    const RequestId id = submit("brightness 30");
    ASSERT_TRUE(QTest::qWaitFor([&] { return setting.load(); }, LIMIT_MS));
    assistant.cancel_all();
    EXPECT_FALSE(assistant.wait_for_worker(100ms)) << "the monitor's step is still under way";
    EXPECT_TRUE(assistant.wait_for_worker(5000ms));
    ASSERT_TRUE(wait_for_end(id));
}

}  // namespace
