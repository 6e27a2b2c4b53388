#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gmock/gmock.h>

#include "app/led_indicator.h"
#include "display/command_set.h"
#include "support/loopback_chat_server.h"
#include "support/pty_controller.h"
#include "support/window_fixture.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using VcpSends = std::vector<std::pair<std::uint8_t, std::uint16_t>>;

const std::string THIRTY_DIGITS = "123456789012345678901234567890";
const QColor BLUE(u"blue");
const QColor GREY(u"grey");

// The window against a loopback service, a pty controller and two fake monitors, with settings saved.
class SubmitTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        monitors_.add("Display 1: Fake A");
        monitors_.add("Display 2: Fake B");
        save_settings(pty_.slave_path());
    }

    void TearDown() override {
        // Hang up first, so the server does not wait out the connection's keep-alive when it stops.
        session_.close();
        WindowTest::TearDown();
    }

    void save_settings(const std::string& port, const std::string& key = "test-key") {
        Settings settings = DEFAULTS;
        settings["LLM_URL"] = server_.url();
        settings["LLM_API_KEY"] = key;
        settings["LLM_BOT"] = "test-bot";
        settings["SERIAL_PORT"] = port;
        write_config(settings.dump());
    }

    Main_GUI& open_window(const char* mode) {
        Main_GUI& window = make_window();
        (std::string(mode) == "RS232" ? window.rs232_radio : window.ddc_ci_radio)->setChecked(true);
        window.input_text->setPlainText("please do it");
        return window;
    }

    std::vector<std::string> lit_leds(const Main_GUI& window) const {
        std::vector<std::string> lit;
        for (const Main_GUI::Led& led : window.led_widgets) {
            if (led.canvas->color() == BLUE) lit.push_back(led.keyword);
        }
        return lit;
    }

    LoopbackChatServer server_;
    PtyController pty_;
};

struct RouteCase {
    const char* name;
    const char* mode;
    std::string intent;
    std::string status;  // the response box afterwards
    std::string bytes;   // on the controller's line (RS232)
    VcpSends sends;      // to each monitor (DDC/CI)
    std::vector<std::string> lit;
    bool line_break;
};

class RouteTest : public SubmitTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, CarriesOutTheIntent) {
    const RouteCase& c = GetParam();
    server_.queue_content(c.intent);
    server_.queue_content("Hello there");
    Main_GUI& window = open_window(c.mode);

    const bool line_break = press_return(window);

    EXPECT_EQ(status(window), c.status);
    EXPECT_EQ(line_break, c.line_break);
    EXPECT_EQ(lit_leds(window), c.lit);
    if (c.bytes.empty()) {
        EXPECT_EQ(pty_.wait_for_bytes(1, std::chrono::milliseconds(200)), "");
    } else {
        EXPECT_EQ(pty_.wait_for_bytes(c.bytes.size()), c.bytes);
    }
    for (const FakeMonitor& monitor : monitors_.monitors) {
        EXPECT_EQ(monitor.sent, c.sends) << monitor.description;
        EXPECT_EQ(monitor.opens, monitor.closes) << monitor.description;
    }
    EXPECT_TRUE(warnings_.warnings().empty());
}

const std::string CHAT = "test-bot: Hello there";

INSTANTIATE_TEST_SUITE_P(
    Serial, RouteTest,
    testing::Values(
        RouteCase{"CommandList", "RS232", "command list", provide_command_list(), "", {}, {}, true},
        RouteCase{"CommandListInCapitals", "RS232", "COMMAND LIST", provide_command_list(), "", {}, {}, true},
        RouteCase{"Brightness", "RS232", "set brightness 70", "Action: Set brightness to 70", "\x81" "46", {}, {},
                  true},
        RouteCase{"BrightnessToLastWord", "RS232", "set brightness to 70", "Action: Set brightness to 70",
                  "\x81" "46", {}, {}, true},
        RouteCase{"BrightnessLeadingZeros", "RS232", "set brightness 007", "Action: Set brightness to 7",
                  "\x81" "07", {}, {}, true},
        RouteCase{"BrightnessAboveRange", "RS232", "set brightness 150", "Action: Set brightness to 150",
                  "\x81" "64", {}, {}, true},
        RouteCase{"BrightnessThirtyDigits", "RS232", "set brightness " + THIRTY_DIGITS,
                  "Action: Set brightness to " + THIRTY_DIGITS, "\x81" "64", {}, {}, true},
        RouteCase{"BrightnessNegativeChats", "RS232", "set brightness -5", CHAT, "", {}, {}, false},
        RouteCase{"BrightnessPercentChats", "RS232", "set brightness 50%", CHAT, "", {}, {}, false},
        RouteCase{"BrightnessWithoutNumberChats", "RS232", "set brightness", CHAT, "", {}, {}, false},
        RouteCase{"Contrast", "RS232", "set contrast 5", "Action: Set contrast to 5", "\x82" "a05", {}, {}, true},
        RouteCase{"ColorTemperature", "RS232", "set color temperature 6500K",
                  "Action: Setting color temperature to 6500K", "\xB3" "2", {}, {}, true},
        RouteCase{"ColorTemperatureSrgb", "RS232", "Set Color Temperature sRGB",
                  "Action: Setting color temperature to sRGB", "\xB3" "8", {}, {}, true},
        RouteCase{"ColorTemperatureInvalid", "RS232", "set color temperature invalid",
                  "Action: Invalid color temperature specified", "", {}, {}, true},
        RouteCase{"ColorTemperatureUnknown", "RS232", "set color temperature purple",
                  "Action: Invalid color temperature specified", "", {}, {}, true},
        RouteCase{"FixedCommand", "RS232", "power on", "Action: power on", "\xC8" "1", {}, {"power on"}, false},
        RouteCase{"FixedCommandInCapitals", "RS232", "OSD Menu Off", "Action: osd menu off", "\xF7", {},
                  {"osd menu off"}, false},
        RouteCase{"QuotedKeywordChats", "RS232", "\"power on\"", CHAT, "", {}, {}, false},
        RouteCase{"KeywordWithFullStopChats", "RS232", "power on.", CHAT, "", {}, {}, false},
        RouteCase{"ReadTemperatureChats", "RS232", "read temperature", CHAT, "", {}, {}, false},
        RouteCase{"ChatMode", "RS232", "chat mode", CHAT, "", {}, {}, false}),
    [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Ddc, RouteTest,
    testing::Values(
        RouteCase{"Brightness", "DDC/CI", "set brightness 70", "Action: Set brightness to 70", "", {{0x10, 70}}, {},
                  true},
        RouteCase{"BrightnessAboveRangeRefused", "DDC/CI", "set brightness " + THIRTY_DIGITS,
                  "Action: Set brightness to " + THIRTY_DIGITS +
                      "\nError: Display 1: Fake A: Brightness value (luminance) must be between 0 and 100."
                      "\nError: Display 2: Fake B: Brightness value (luminance) must be between 0 and 100.",
                  "", {}, {}, true},
        RouteCase{"Contrast", "DDC/CI", "set contrast 0", "Action: Set contrast to 0", "", {{0x12, 0}}, {}, true},
        RouteCase{"ColorTemperatureSrgb", "DDC/CI", "set color temperature srgb",
                  "Action: Setting color temperature to sRGB", "", {{0x14, 0x01}}, {}, true},
        RouteCase{"ColorTemperature5800k", "DDC/CI", "set color temperature 5800K",
                  "Action: Setting color temperature to 5800K", "", {{0x14, 0x04}}, {}, true},
        RouteCase{"ColorTemperatureInvalid", "DDC/CI", "set color temperature invalid",
                  "Action: Invalid color temperature specified", "", {}, {}, true},
        RouteCase{"PowerOffIsSoft", "DDC/CI", "power off", "Action: power off", "", {{0xD6, 0x04}}, {"power off"},
                  false},
        RouteCase{"PowerOn", "DDC/CI", "power on", "Action: power on", "", {{0xD6, 0x01}}, {"power on"}, false},
        RouteCase{"BrightnessNormalIsFifty", "DDC/CI", "brightness normal", "Action: brightness normal", "",
                  {{0x10, 50}}, {"brightness normal"}, false},
        RouteCase{"ContrastMax", "DDC/CI", "contrast max", "Action: contrast max", "", {{0x12, 100}},
                  {"contrast max"}, false},
        RouteCase{"VolumeTouchesNoMonitor", "DDC/CI", "volume max", "Action: volume max", "", {}, {"volume max"},
                  false},
        RouteCase{"ChatNeedsNoPort", "DDC/CI", "chat mode", CHAT, "", {}, {}, false}),
    [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

TEST_F(SubmitTest, SerialConsoleLinesForAFixedCommand) {
    server_.reply_with_content("power on");
    pty_.answer_commands(2, "OK!");
    Main_GUI& window = open_window("RS232");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(window.submit_command());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[LLM] Tarsel controller Intent: power on\n"
                   "[INFO] Sent: c8 31 for intent 'power on' to Tarsel controller (" +
                       pty_.slave_path() +
                       ")\n"
                       "[INFO] Response: 4f 4b 21\n");
}

TEST_F(SubmitTest, RoutesLogWhatTheyDo) {
    server_.queue_content("set brightness 0150");
    server_.queue_content("read temperature");
    server_.queue_content("Fine, thanks.");
    Main_GUI& window = open_window("RS232");
    testing::internal::CaptureStdout();
    window.submit_command();
    window.submit_command();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[INFO] Sent: 81 36 34 for intent 'set brightness to 150' to Tarsel controller"));
    EXPECT_THAT(out, HasSubstr("[INFO] Not a recognized Tarsel controller command. Chatting with test-bot...\n"
                               "test-bot: Fine, thanks.\n"));
}

TEST_F(SubmitTest, SerialFailureIsShownUnderTheAction) {
    save_settings("/dev/no-such-controller");
    server_.reply_with_content("power on");
    Main_GUI& window = open_window("RS232");
    EXPECT_FALSE(press_return(window));
    EXPECT_THAT(status(window), testing::StartsWith("Action: power on\nError: Serial port communication failed: "));
    EXPECT_EQ(lit_leds(window), std::vector<std::string>{"power on"});
}

TEST_F(SubmitTest, MonitorErrorsAndMissingMonitorsAreShown) {
    monitors_.monitors[1].rejected_codes = {0x10};
    server_.reply_with_content("brightness max");
    Main_GUI& window = open_window("DDC/CI");
    window.submit_command();
    EXPECT_EQ(status(window), "Action: brightness max\nError: Display 2: Fake B: VCP feature not supported");
    EXPECT_EQ(monitors_.monitors[0].sent, (VcpSends{{0x10, 100}}));

    monitors_.monitors.clear();
    window.submit_command();
    EXPECT_EQ(status(window), "Action: brightness max\nError: No DDC/CI monitor found.");
}

TEST_F(SubmitTest, AValueAMonitorDidNotTakeIsShownUnderTheAction) {
    monitors_.monitors[0].ignored_codes = {0x12};
    monitors_.monitors[1].unsupported_codes = {0x12};
    server_.reply_with_content("set contrast 30");
    Main_GUI& window = open_window("DDC/CI");
    window.submit_command();
    EXPECT_EQ(status(window),
              "Action: Set contrast to 30\n"
              "Error: Display 1: Fake A: The monitor did not take the value: it reads 0 after 30 was set.\n"
              "Error: Display 2: Fake B: " +
                  monitors_.monitors[1].unsupported);
}

TEST_F(SubmitTest, AMonitorThatCannotBeOpenedEndsTheRequest) {
    monitors_.monitors[0].fail_open = true;
    server_.reply_with_content("set contrast 40");
    Main_GUI& window = open_window("DDC/CI");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(press_return(window));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(status(window), testing::StartsWith("Action: Set contrast to 40\nError: "));
    EXPECT_FALSE(err.empty());
    EXPECT_THAT(status(window), HasSubstr(err.substr(0, err.size() - 1)));
    EXPECT_TRUE(monitors_.monitors[1].sent.empty());
    EXPECT_EQ(monitors_.monitors[1].opens, 0);
}

TEST_F(SubmitTest, MissingPortStopsBeforeTheServiceInSerialModeOnly) {
    save_settings("None Selected", "");
    Main_GUI& window = open_window("RS232");
    EXPECT_FALSE(press_return(window));
    EXPECT_EQ(status(window), "Error: Please set the serial port first.");
    EXPECT_THAT(warnings_.warnings(),
                ElementsAre(Warning{"Configuration Needed",
                                    "Please select an available COM port and click 'Set Port' first."}));
    EXPECT_TRUE(server_.requests().empty());

    window.ddc_ci_radio->setChecked(true);
    warnings_.clear();
    EXPECT_FALSE(press_return(window));
    EXPECT_EQ(status(window), "Error: Please set the API Key first.");
    EXPECT_THAT(warnings_.warnings(),
                ElementsAre(Warning{"Configuration Needed",
                                    "Please enter your LLM API Key and click 'Save API Settings' first."}));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SubmitTest, NullPortCountsAsNotSet) {
    write_config(R"({"LLM_API_KEY": "k", "SERIAL_PORT": null})");
    Main_GUI& window = open_window("RS232");
    window.submit_command();
    EXPECT_EQ(status(window), "Error: Please set the serial port first.");
}

TEST_F(SubmitTest, DdcModeProceedsWithoutAPort) {
    save_settings("None Selected");
    server_.reply_with_content("volume min");
    Main_GUI& window = open_window("DDC/CI");
    window.submit_command();
    EXPECT_EQ(status(window), "Action: volume min");
    EXPECT_TRUE(warnings_.warnings().empty());
}

TEST_F(SubmitTest, FailedIntentRequestShowsTheErrorAndKeepsTheKey) {
    server_.reply_with(ScriptedReply::raw(401, R"({"error": "bad key"})", "application/json"));
    Main_GUI& window = open_window("RS232");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(press_return(window));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("An error occurred during the API call: "));
    EXPECT_THAT(out, HasSubstr("[ERROR] LLM intent extraction failed: "));
    EXPECT_THAT(status(window), testing::StartsWith("Error: "));
    EXPECT_THAT(status(window), HasSubstr("401"));
    EXPECT_EQ(pty_.wait_for_bytes(1, std::chrono::milliseconds(200)), "");
}

TEST_F(SubmitTest, IntentReplyWithoutTextIsAFailedIntent) {
    server_.reply_with(ScriptedReply::raw(200, R"({"choices": []})", "application/json"));
    Main_GUI& window = open_window("DDC/CI");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(press_return(window));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[ERROR] LLM intent extraction failed: "));
    EXPECT_THAT(status(window), testing::StartsWith("Error: "));
}

TEST_F(SubmitTest, SendsTheTrimmedSentenceAndEvenAnEmptyOne) {
    server_.reply_with_content("volume max");
    Main_GUI& window = open_window("DDC/CI");
    for (const char* sentence : {"  \tturn it up \n", ""}) {
        window.input_text->setPlainText(sentence);
        window.submit_command();
        EXPECT_EQ(window.input_text->toPlainText(), sentence);  // the box is never emptied by a request
    }
    const std::vector<RecordedRequest> requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Messages::parse(requests[0].body)["messages"][1]["content"], "turn it up");
    EXPECT_EQ(Messages::parse(requests[1].body)["messages"][1]["content"], "");
}

TEST_F(SubmitTest, ChatTurnsCarryTheConversationAndAFailedTurnIsLeftOut) {
    Main_GUI& window = open_window("DDC/CI");
    auto chat = [&](const char* sentence, ScriptedReply reply) {
        server_.queue_content("chat mode");
        server_.queue(std::move(reply));
        window.input_text->setPlainText(sentence);
        return window.submit_command();
    };
    EXPECT_TRUE(chat("one", ScriptedReply::content("first")));
    EXPECT_TRUE(chat("two", ScriptedReply::content("second")));
    EXPECT_FALSE(chat("lost", ScriptedReply::raw(500, "down")));
    EXPECT_THAT(status(window), testing::StartsWith("Error: "));
    EXPECT_FALSE(chat("broken", ScriptedReply::raw(200, R"({"choices": [{"message": {}}]})", "application/json")));
    EXPECT_TRUE(chat("three", ScriptedReply::content("third")));
    EXPECT_EQ(status(window), "test-bot: third");

    std::vector<Messages> chat_requests;
    for (const RecordedRequest& request : server_.requests()) {
        const Messages body = Messages::parse(request.body);
        if (body["messages"][0]["content"] == CHAT_SYSTEM_MESSAGE) chat_requests.push_back(body["messages"]);
    }
    ASSERT_EQ(chat_requests.size(), 5u);
    EXPECT_EQ(chat_requests[0].size(), 2u);
    EXPECT_EQ(chat_requests[1].size(), 4u);
    EXPECT_EQ(chat_requests[4].size(), 6u);
    const Messages expected = Messages::parse(R"([
        {"role": "system", "content": "You are a helpful assistant and Tarsel controller command expert."},
        {"role": "user", "content": "one"}, {"role": "assistant", "content": "first"},
        {"role": "user", "content": "two"}, {"role": "assistant", "content": "second"},
        {"role": "user", "content": "three"}])");
    EXPECT_EQ(chat_requests[4], expected);
    EXPECT_EQ(Main_GUI::chat_history.size(), 7u);
}

TEST_F(SubmitTest, SavedSettingsApplyToTheNextRequest) {
    server_.reply_with_content("chat mode");
    Main_GUI& window = open_window("DDC/CI");
    window.bot_entry->setText("other-bot");
    window.save_api_settings();
    window.submit_command();
    EXPECT_EQ(Messages::parse(server_.requests().back().body)["model"], "other-bot");
    EXPECT_EQ(status(window), "other-bot: chat mode");
}

TEST_F(SubmitTest, SubmitButtonRunsTheRequest) {
    server_.reply_with_content("mute");
    Main_GUI& window = open_window("RS232");
    QTest::mouseClick(window.submit_button, Qt::LeftButton);
    EXPECT_EQ(status(window), "Action: mute");
    EXPECT_EQ(pty_.wait_for_bytes(3), "\x80m0");
}

TEST_F(SubmitTest, ReturnWithModifiersAlsoSubmits) {
    server_.reply_with_content("unmute");
    Main_GUI& window = open_window("DDC/CI");
    QTest::keyClick(window.input_text, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(status(window), "Action: unmute");
    EXPECT_EQ(window.input_text->toPlainText(), "please do it");
}

TEST_F(SubmitTest, AnEarlierLedResetGreysALaterCommandsLed) {
    server_.queue_content("volume max");
    server_.queue_content("mute");
    Main_GUI& window = open_window("DDC/CI");
    EXPECT_EQ(window.led_reset_delay, std::chrono::milliseconds(5000));
    window.led_reset_delay = std::chrono::milliseconds(1500);

    window.submit_command();
    const int first = *window.timer_id;
    QTest::qWait(900);
    window.submit_command();
    const int second = *window.timer_id;
    EXPECT_NE(first, second);
    EXPECT_EQ(lit_leds(window), std::vector<std::string>{"mute"});

    // The first reset fires about 600 ms after the second command and greys its LED too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return lit_leds(window).empty(); }, 1200));
    EXPECT_EQ(window.timer_id, second);  // the spent handle stays until Clear
    QTest::qWait(1200);                  // the second reset fires too, harmlessly
    window.clear_command();
    EXPECT_FALSE(window.timer_id.has_value());
}

TEST_F(SubmitTest, ClearWhileLitCancelsThePendingReset) {
    server_.queue_content("power on");
    Main_GUI& window = open_window("DDC/CI");
    window.led_reset_delay = std::chrono::milliseconds(300);
    window.submit_command();
    window.clear_command();
    EXPECT_TRUE(lit_leds(window).empty());
    EXPECT_FALSE(window.timer_id.has_value());

    // Lit again by hand: had the reset survived Clear, it would grey this LED.
    window.update_leds("mute");
    QTest::qWait(600);
    EXPECT_EQ(lit_leds(window), std::vector<std::string>{"mute"});
}

}  // namespace
