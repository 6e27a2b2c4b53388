// SPDX-License-Identifier: GPL-3.0-or-later
#include <gmock/gmock.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextList>
#include <QTimer>

#include "app/led_indicator.h"
#include "assistant/response_text.h"
#include "display/command_set.h"
#include "display/ddc_diagnosis.h"
#include "llm/cleartext_warning.h"
#include "support/console_lines.h"
#include "support/fault_server.h"
#include "support/loopback_chat_server.h"
#include "support/pty_controller.h"
#include "support/settings_record.h"
#include "support/window_fixture.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using VcpSends = std::vector<std::pair<std::uint8_t, std::uint16_t>>;

// Thirty digits are far more than a 64-bit integer holds (about twenty), so cases built on this
// string show that a huge value is judged without overflow. The action line must still repeat it
// digit for digit. Over serial it is sent as the maximum, 100, while over DDC/CI it is refused.
const std::string THIRTY_DIGITS = "123456789012345678901234567890";
// An LED's three states as these tests read them: blue for a command that went through, red for
// one that failed, grey for off.
const QColor BLUE(u"blue");
const QColor GREY(u"grey");
const QColor RED(u"red");

// The window against a loopback service, a pty controller and two fake monitors, with settings saved.
class SubmitTest : public WindowTest {
protected:
    // The base goes first, since the lines below use what its set-up prepares. Settings are
    // written here before a window exists. A test that needs others writes them again and only
    // then calls open_window().
    void SetUp() override {
        WindowTest::SetUp();
        monitors_.add("Display 1: Fake A");
        monitors_.add("Display 2: Fake B");
        save_settings(pty_.slave_path());
    }

    // Called before the fixture's members are destroyed, so server_ and pty_ still exist while the
    // connection is closed and the base class cleans up.
    void TearDown() override {
        // Hang up first, so the server does not wait out the connection's keep-alive when it stops.
        session_.close();
        WindowTest::TearDown();
    }

    // Starts from DEFAULTS on each call, so an option set by an earlier save does not carry over.
    // The port "None Selected" and an empty key both count as not set, which is how tests reach
    // the configuration errors.
    void save_settings(const std::string& port, const std::string& key = "test-key") {
        Settings settings = DEFAULTS;
        settings.set_llm_url(server_.url());
        settings.set_llm_api_key(key);
        settings.set_llm_bot("test-bot");
        settings.set_serial_port(port);
        write_config(settings.file_text());
    }

    // Only the exact text "RS232" picks the serial radio button; any other text picks DDC/CI. The
    // sentence put in the box is a neutral filler: where the service is asked, its scripted reply
    // decides the route, so tests on that path vary the reply and not the sentence.
    Main_GUI& open_window(const char* mode) {
        Main_GUI& window = make_window();
        (std::string(mode) == "RS232" ? ui(window).rs232_radio : ui(window).ddc_ci_radio)->setChecked(true);
        ui(window).input_text->setPlainText("please do it");
        return window;
    }

    // Gives the keywords of the blue LEDs in the order of led_widgets(). A red LED is left out, so
    // an empty list means that no command succeeded, not that every LED is grey. "volume max" over
    // DDC/CI is such a case.
    std::vector<std::string> lit_leds(const Main_GUI& window) const {
        std::vector<std::string> lit;
        for (const Main_GUI::Led& led : window.led_widgets()) {
            if (led.canvas->color() == BLUE) lit.push_back(led.keyword);
        }
        return lit;
    }

    // Throws for an unknown keyword instead of giving a null or a default LED, so a misspelt
    // keyword in a test case fails with its name in the message. The reference points into the
    // window and is good only as long as the window is.
    static const LedIndicator& led_of(const Main_GUI& window, std::string_view keyword) {
        for (const Main_GUI::Led& led : window.led_widgets()) {
            if (led.keyword == keyword) return *led.canvas;
        }
        throw std::logic_error("no LED for " + std::string(keyword));
    }

    // Google Test builds a new fixture for each test, so recorded requests and received bytes
    // start out empty every time. Members are destroyed in reverse order, the pty first and the
    // server after it.
    LoopbackChatServer server_;
    PtyController pty_;
};

// One reply of the service to the intent question and everything that must follow from it. Empty
// `bytes` and empty `sends` are expectations too: nothing may reach the controller's line or the
// monitors.
struct RouteCase {
    const char* name;
    const char* mode;
    // The service's first answer. The sentence in the box stays the same for all the cases, so
    // this text alone selects the route.
    std::string intent;
    std::string status;  // the response box afterwards
    std::string bytes;   // on the controller's line (RS232)
    VcpSends sends;      // to each monitor (DDC/CI)
    // Keywords of LEDs expected in blue. Only fixed commands such as "power on" have one; commands
    // that carry a value, lists and chat turns leave this empty.
    std::vector<std::string> lit;
    // True where the request left the Return key to the sentence box, which then gets its line
    // break. In these cases value commands and the command list leave the key, while fixed
    // commands and chat turns use it up.
    bool line_break;
};

// One test body serves both the Serial and the Ddc suite. The suite prefix keeps the names apart,
// so both can have a case called "Brightness".
class RouteTest : public SubmitTest, public testing::WithParamInterface<RouteCase> {};

// Two replies are queued for each case, but the second is taken only if the first is no command
// and the request goes on to a chat turn. A command must therefore never show "Hello there", and a
// chat case must show it after the bot's name.
TEST_P(RouteTest, CarriesOutTheIntent) {
    const RouteCase& c = GetParam();
    server_.queue_content(c.intent);
    server_.queue_content("Hello there");
    Main_GUI& window = open_window(c.mode);

    const bool line_break = press_return(window);

    EXPECT_EQ(status(window), c.status);
    EXPECT_EQ(line_break, c.line_break);
    EXPECT_EQ(lit_leds(window), c.lit);
    // That nothing was sent can only be seen by waiting. One byte is asked for, with a limit of
    // 200 ms, because a wait for zero bytes would prove nothing.
    if (c.bytes.empty()) {
        EXPECT_EQ(pty_.wait_for_bytes(1, std::chrono::milliseconds(200)), "");
    } else {
        EXPECT_EQ(pty_.wait_for_bytes(c.bytes.size()), c.bytes);
    }
    // Both monitors must have received the same list, in the same order, with nothing extra. Equal
    // counts of opens and closes show that no handle stays open, also where the value was refused.
    // In serial mode both lists are empty and the counts still have to match.
    for (const FakeMonitor& monitor : monitors_.monitors) {
        EXPECT_EQ(monitor.sent, c.sends) << monitor.description;
        EXPECT_EQ(monitor.opens, monitor.closes) << monitor.description;
    }
    EXPECT_TRUE(warnings_.warnings().empty());
}

// The bot name written by save_settings() followed by the second queued reply. It is the expected
// text for each intent that is close to a command but is not one: "power on." with a full stop,
// "set brightness -5", "set brightness 50%" or a quoted keyword all end up as chat.
const std::string CHAT = "test-bot: Hello there";
// Expected for intents that the serial controller knows but DDC/CI has no action for, such as
// "volume max" and "mute".
const std::string NOTHING_SENT = "Error: Nothing was sent to the monitors: DDC/CI has no such action.";
// One line for each monitor, in the order SetUp() added them. Power is reported as "not read
// back", whereas a contrast line names the value itself.
const std::string POWER_ON_DONE =
    "Action: power on\nDisplay 1: Fake A: power on, not read back\n"
    "Display 2: Fake B: power on, not read back";
const std::string CONTRAST_40_DONE =
    "Action: Set contrast to 40\nDisplay 1: Fake A: contrast 40\nDisplay 2: Fake B: contrast 40";

// Values go out as a command byte and two hexadecimal digits in text form: 70 is 0x46, hence 0x81,
// '4', '6', and 150 is held at 100, which is 0x64. The literals are split after the escape because
// a hex escape takes in all the hex digits that follow it; "\x8146" would be one oversized
// character instead of three. Leading zeros are dropped from the action text (007 becomes 7), but
// a value above the range is shown as it was asked for.
INSTANTIATE_TEST_SUITE_P(
    Serial, RouteTest,
    testing::Values(
        RouteCase{"CommandList", "RS232", "command list", provide_command_list(), "", {}, {}, true},
        RouteCase{"CommandListInCapitals", "RS232", "COMMAND LIST", provide_command_list(), "", {}, {}, true},
        RouteCase{"Brightness",
                  "RS232",
                  "set brightness 70",
                  "Action: Set brightness to 70",
                  "\x81"
                  "46",
                  {},
                  {},
                  true},
        RouteCase{"BrightnessToLastWord",
                  "RS232",
                  "set brightness to 70",
                  "Action: Set brightness to 70",
                  "\x81"
                  "46",
                  {},
                  {},
                  true},
        RouteCase{"BrightnessLeadingZeros",
                  "RS232",
                  "set brightness 007",
                  "Action: Set brightness to 7",
                  "\x81"
                  "07",
                  {},
                  {},
                  true},
        RouteCase{"BrightnessAboveRange",
                  "RS232",
                  "set brightness 150",
                  "Action: Set brightness to 150",
                  "\x81"
                  "64",
                  {},
                  {},
                  true},
        RouteCase{"BrightnessThirtyDigits",
                  "RS232",
                  "set brightness " + THIRTY_DIGITS,
                  "Action: Set brightness to " + THIRTY_DIGITS,
                  "\x81"
                  "64",
                  {},
                  {},
                  true},
        RouteCase{"BrightnessNegativeChats", "RS232", "set brightness -5", CHAT, "", {}, {}, false},
        RouteCase{"BrightnessPercentChats", "RS232", "set brightness 50%", CHAT, "", {}, {}, false},
        RouteCase{"BrightnessWithoutNumberChats", "RS232", "set brightness", CHAT, "", {}, {}, false},
        RouteCase{"Contrast",
                  "RS232",
                  "set contrast 5",
                  "Action: Set contrast to 5",
                  "\x82"
                  "a05",
                  {},
                  {},
                  true},
        RouteCase{"ColorTemperature",
                  "RS232",
                  "set color temperature 6500K",
                  "Action: Setting color temperature to 6500K",
                  "\xB3"
                  "2",
                  {},
                  {},
                  true},
        RouteCase{"ColorTemperatureSrgb",
                  "RS232",
                  "Set Color Temperature sRGB",
                  "Action: Setting color temperature to sRGB",
                  "\xB3"
                  "8",
                  {},
                  {},
                  true},
        RouteCase{"ColorTemperatureInvalid",
                  "RS232",
                  "set color temperature invalid",
                  "Action: Invalid color temperature specified",
                  "",
                  {},
                  {},
                  true},
        RouteCase{"ColorTemperatureUnknown",
                  "RS232",
                  "set color temperature purple",
                  "Action: Invalid color temperature specified",
                  "",
                  {},
                  {},
                  true},
        RouteCase{"FixedCommand",
                  "RS232",
                  "power on",
                  "Action: power on",
                  "\xC8"
                  "1",
                  {},
                  {"power on"},
                  false},
        RouteCase{"FixedCommandInCapitals",
                  "RS232",
                  "OSD Menu Off",
                  "Action: osd menu off",
                  "\xF7",
                  {},
                  {"osd menu off"},
                  false},
        RouteCase{"QuotedKeywordChats", "RS232", "\"power on\"", CHAT, "", {}, {}, false},
        RouteCase{"KeywordWithFullStopChats", "RS232", "power on.", CHAT, "", {}, {}, false},
        RouteCase{"ReadTemperatureChats", "RS232", "read temperature", CHAT, "", {}, {}, false},
        RouteCase{"ChatMode", "RS232", "chat mode", CHAT, "", {}, {}, false}),
    [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// The first number of each pair is the VCP code: 0x10 brightness, 0x12 contrast, 0x14 colour
// preset and 0xD6 power. Unlike the serial route, a brightness above 100 is refused for each
// monitor and nothing is sent. A colour temperature without its own preset is mapped to one: 5800K
// goes out as 0x04, and the monitor lines name the preset that was set, 5000 K, while the action
// line keeps 5800K.
INSTANTIATE_TEST_SUITE_P(
    Ddc, RouteTest,
    testing::Values(
        RouteCase{"Brightness",
                  "DDC/CI",
                  "set brightness 70",
                  "Action: Set brightness to 70\n"
                  "Display 1: Fake A: brightness 70\nDisplay 2: Fake B: brightness 70",
                  "",
                  {{0x10, 70}},
                  {},
                  true},
        RouteCase{"BrightnessAboveRangeRefused",
                  "DDC/CI",
                  "set brightness " + THIRTY_DIGITS,
                  "Action: Set brightness to " + THIRTY_DIGITS +
                      "\nError: Display 1: Fake A: Brightness value (luminance) must be between 0 and 100."
                      "\nError: Display 2: Fake B: Brightness value (luminance) must be between 0 and 100.",
                  "",
                  {},
                  {},
                  true},
        RouteCase{"Contrast",
                  "DDC/CI",
                  "set contrast 0",
                  "Action: Set contrast to 0\n"
                  "Display 1: Fake A: contrast 0\nDisplay 2: Fake B: contrast 0",
                  "",
                  {{0x12, 0}},
                  {},
                  true},
        RouteCase{"ColorTemperatureSrgb",
                  "DDC/CI",
                  "set color temperature srgb",
                  "Action: Setting color temperature to sRGB\n"
                  "Display 1: Fake A: color preset sRGB\nDisplay 2: Fake B: color preset sRGB",
                  "",
                  {{0x14, 0x01}},
                  {},
                  true},
        RouteCase{"ColorTemperature5800k",
                  "DDC/CI",
                  "set color temperature 5800K",
                  "Action: Setting color temperature to 5800K\n"
                  "Display 1: Fake A: color preset 5000 K\nDisplay 2: Fake B: color preset 5000 K",
                  "",
                  {{0x14, 0x04}},
                  {},
                  true},
        RouteCase{"ColorTemperatureInvalid",
                  "DDC/CI",
                  "set color temperature invalid",
                  "Action: Invalid color temperature specified",
                  "",
                  {},
                  {},
                  true},
        RouteCase{"PowerOffIsSoft",
                  "DDC/CI",
                  "power off",
                  "Action: power off\n"
                  "Display 1: Fake A: power off (soft), not read back\nDisplay 2: Fake B: power off (soft), "
                  "not read back",
                  "",
                  {{0xD6, 0x04}},
                  {"power off"},
                  false},
        RouteCase{"PowerOn",
                  "DDC/CI",
                  "power on",
                  "Action: power on\n"
                  "Display 1: Fake A: power on, not read back\nDisplay 2: Fake B: power on, not read back",
                  "",
                  {{0xD6, 0x01}},
                  {"power on"},
                  false},
        RouteCase{"BrightnessNormalIsFifty",
                  "DDC/CI",
                  "brightness normal",
                  "Action: brightness normal\n"
                  "Display 1: Fake A: brightness 50\nDisplay 2: Fake B: brightness 50",
                  "",
                  {{0x10, 50}},
                  {"brightness normal"},
                  false},
        RouteCase{"ContrastMax",
                  "DDC/CI",
                  "contrast max",
                  "Action: contrast max\n"
                  "Display 1: Fake A: contrast 100\nDisplay 2: Fake B: contrast 100",
                  "",
                  {{0x12, 100}},
                  {"contrast max"},
                  false},
        // Nothing is sent, and the window says so: its LED lights as a failure, not blue.
        RouteCase{"VolumeTouchesNoMonitor",
                  "DDC/CI",
                  "volume max",
                  "Action: volume max\nError: Nothing was sent to the monitors: DDC/CI has no such action.",
                  "",
                  {},
                  {},
                  false},
        RouteCase{"ChatNeedsNoPort", "DDC/CI", "chat mode", CHAT, "", {}, {}, false}),
    [](const testing::TestParamInfo<RouteCase>& info) { return info.param.name; });

// Known commands matched without the service: its address refuses every connection, so a request that
// asked it could not get past the intent step, and the key is empty, so one that checked it would stop.
class LocalMatchTest : public SubmitTest {
protected:
    // Builds the settings as a raw record and not through Settings, so that LOCAL_COMMANDS can
    // hold a value of the wrong type, such as the text "true", a number or null. An empty `port`
    // stands for the pty's own path; to test a port that is not set, pass "None Selected".
    void save_local_settings(const std::string& url, const std::string& api_key,
                             const SettingsRecord& local = true, const std::string& port = "") {
        SettingsRecord settings = service_record(url, api_key);
        settings["SERIAL_PORT"] = port.empty() ? pty_.slave_path() : port;
        settings["LOCAL_COMMANDS"] = local;
        write_config(settings.dump());
    }

    // Presses Return and gives the console lines it wrote.
    std::vector<std::string> submit(Main_GUI& window, const std::string& sentence,
                                    bool* line_break = nullptr) {
        ui(window).input_text->setPlainText(QString::fromStdString(sentence));
        // The sentence is set before the capture starts, so only the request's own lines are
        // collected. Google Test allows one stdout capture at a time, so this one has to end
        // before the function returns, and callers must not have one open.
        testing::internal::CaptureStdout();
        const bool added = press_return(window);
        if (line_break) *line_break = added;
        return lines_of(testing::internal::GetCapturedStdout());
    }

    RefusingPort down_;
};

// `sentence` is what the user types and `intent` the normal form it is matched to. "  brightness
// 70\n" becomes "set brightness 70", and "set color temperature sRGB" becomes the same words in
// lower case, although the action line writes sRGB again.
struct LocalCase {
    const char* name;
    const char* mode;
    std::string sentence;
    std::string intent;  // named in the console line
    std::string status;
    std::string bytes;
    VcpSends sends;
    std::vector<std::string> lit;
    bool line_break;
};

class LocalRouteTest : public LocalMatchTest, public testing::WithParamInterface<LocalCase> {};

// With an address that refuses connections and an empty key, the expected result can only come
// from local matching. If the request went to the service or checked the key, the status would be
// an error or a warning would be recorded.
TEST_P(LocalRouteTest, CarriesOutTheCommandWithoutServiceOrKey) {
    const LocalCase& c = GetParam();
    save_local_settings(down_.url(), "");
    Main_GUI& window = open_window(c.mode);
    bool line_break = false;
    const std::vector<std::string> console = submit(window, c.sentence, &line_break);

    // Fatal on purpose: front() on an empty vector is undefined, so the test has to stop here if
    // the request printed nothing.
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console.front(), "[INFO] Matched locally: " + c.intent);
    EXPECT_EQ(status(window), c.status);
    EXPECT_EQ(line_break, c.line_break);
    EXPECT_EQ(lit_leds(window), c.lit);
    // Asks for one byte more than expected and gives up after 200 ms. A surplus byte would then be
    // part of the result and fail the comparison, and a case without bytes waits for one and must
    // get none.
    EXPECT_EQ(pty_.wait_for_bytes(c.bytes.size() + 1, std::chrono::milliseconds(200)), c.bytes);
    for (const FakeMonitor& monitor : monitors_.monitors)
        EXPECT_EQ(monitor.sent, c.sends) << monitor.description;
    EXPECT_TRUE(warnings_.warnings().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Local, LocalRouteTest,
    testing::Values(
        LocalCase{"PowerOffSerial",
                  "RS232",
                  "Power Off",
                  "power off",
                  "Action: power off",
                  "\xC8"
                  "0",
                  {},
                  {"power off"},
                  false},
        LocalCase{"BrightnessSerial",
                  "RS232",
                  "  brightness 70\n",
                  "set brightness 70",
                  "Action: Set brightness to 70",
                  "\x81"
                  "46",
                  {},
                  {},
                  true},
        LocalCase{"ColorTemperatureSerial",
                  "RS232",
                  "set color temperature sRGB",
                  "set color temperature srgb",
                  "Action: Setting color temperature to sRGB",
                  "\xB3"
                  "8",
                  {},
                  {},
                  true},
        LocalCase{
            "CommandList", "RS232", "Command List", "command list", provide_command_list(), "", {}, {}, true},
        LocalCase{
            "ContrastDdc",
            "DDC/CI",
            "set contrast 40",
            "set contrast 40",
            "Action: Set contrast to 40\nDisplay 1: Fake A: contrast 40\nDisplay 2: Fake B: contrast 40",
            "",
            {{0x12, 40}},
            {},
            true},
        LocalCase{"PowerOffDdc",
                  "DDC/CI",
                  "power off",
                  "power off",
                  "Action: power off\n"
                  "Display 1: Fake A: power off (soft), not read back\nDisplay 2: Fake B: power off (soft), "
                  "not read back",
                  "",
                  {{0xD6, 0x04}},
                  {"power off"},
                  false}),
    [](const testing::TestParamInfo<LocalCase>& info) { return info.param.name; });

// Pins the whole console output of a local match over serial, in order: the match, the intent, the
// bytes sent and the controller's answer. Bytes are printed in hex, so "c8 30" is 0xC8 and the
// digit '0', and "4f 4b 21" is the answer "OK!".
TEST_F(LocalMatchTest, SerialConsoleLinesOfAMatch) {
    save_local_settings(down_.url(), "test-key");
    pty_.answer_commands(2, "OK!");
    Main_GUI& window = open_window("RS232");
    EXPECT_THAT(submit(window, "power off"),
                ElementsAre("[INFO] Matched locally: power off", "[LLM] Tarsel controller Intent: power off",
                            "[INFO] Sent: c8 30 for intent 'power off' to Tarsel controller (" +
                                pty_.slave_path() + ")",
                            "[INFO] Response: 4f 4b 21"));
}

// The same window with the same empty key behaves in two ways. "power off now" is no exact command
// and needs the service, so the missing key stops it with a warning, while "power off" is matched
// locally and never reaches the key check.
TEST_F(LocalMatchTest, TheKeyIsCheckedOnlyWhenTheServiceIsAsked) {
    save_local_settings(down_.url(), "");
    Main_GUI& window = open_window("DDC/CI");
    submit(window, "power off now");
    EXPECT_EQ(status(window), "Error: Please set the API Key first.");
    EXPECT_THAT(warnings_.warnings(),
                ElementsAre(Warning{"Configuration Needed",
                                    "Please enter your LLM API Key and click 'Save API Settings' first."}));

    // Without this the warning from the first request would still be in the list and the check at
    // the end of the test could not pass.
    warnings_.clear();
    submit(window, "power off");
    EXPECT_EQ(status(window),
              "Action: power off\nDisplay 1: Fake A: power off (soft), not read back\n"
              "Display 2: Fake B: power off (soft), not read back");
    EXPECT_TRUE(warnings_.warnings().empty());
}

// A local match replaces the service and the key, but the command still has to go out over the
// serial line. So the port check applies, with the same message and warning as on the way through
// the service, and nothing is written to the pty.
TEST_F(LocalMatchTest, TheSerialPortIsStillNeededForAMatch) {
    save_local_settings(down_.url(), "", true, "None Selected");
    Main_GUI& window = open_window("RS232");
    submit(window, "power off");
    EXPECT_EQ(status(window), "Error: Please set the serial port first.");
    EXPECT_THAT(warnings_.warnings(),
                ElementsAre(Warning{"Configuration Needed",
                                    "Please select an available COM port and click 'Set Port' first."}));
    EXPECT_EQ(pty_.wait_for_bytes(1, std::chrono::milliseconds(200)), "");
}

// One extra word is enough to miss the local match. The request then goes to the dead address and
// fails in the intent step: two console lines, an error in the box, the Return key left to the box
// and nothing on the serial line.
TEST_F(LocalMatchTest, AnUnmatchedSentenceStillFailsWithTheServiceDown) {
    save_local_settings(down_.url(), "test-key");
    Main_GUI& window = open_window("RS232");
    bool line_break = false;
    const std::vector<std::string> console = submit(window, "power off now", &line_break);
    // Has to be fatal, because the next two checks index the vector.
    ASSERT_EQ(console.size(), 2u);
    EXPECT_THAT(console[0], testing::StartsWith("An error occurred during the API call: "));
    EXPECT_THAT(console[1], testing::StartsWith("[ERROR] LLM intent extraction failed: "));
    EXPECT_THAT(status(window), testing::StartsWith("Error: "));
    EXPECT_TRUE(line_break);
    EXPECT_EQ(pty_.wait_for_bytes(1, std::chrono::milliseconds(200)), "");
}

// A full stop or a number written as a word makes a sentence a near miss that the service has to
// settle. The last two sentences are exact and are matched locally. Four sentences thus give two
// recorded requests, and the box ends with the result of the last one, "brightness 70".
TEST_F(LocalMatchTest, NearMissesGoToTheServiceAndMatchesNever) {
    save_local_settings(server_.url(), "test-key");
    server_.reply_with_content("volume max");
    Main_GUI& window = open_window("DDC/CI");
    for (const char* sentence : {"Power Off.", "set brightness to seventy", "power off", "brightness 70"}) {
        submit(window, sentence);
    }
    const std::vector<RecordedRequest> requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Index 0 of the messages is the system message, so the user's sentence is at index 1. It
    // arrives as typed, with its capitals and full stop, and not in the form used for matching.
    EXPECT_EQ(Messages::parse(requests[0].body)["messages"][1]["content"], "Power Off.");
    EXPECT_EQ(Messages::parse(requests[1].body)["messages"][1]["content"], "set brightness to seventy");
    EXPECT_EQ(
        status(window),
        "Action: Set brightness to 70\nDisplay 1: Fake A: brightness 70\nDisplay 2: Fake B: brightness 70");
}

// Only a real JSON true switches local matching on; false, the text "true", the number 1, null and
// a missing key all leave it off. The service answers "volume max" to the sentence "power off", so
// the box shows at once whose reading of the sentence was used.
TEST_F(LocalMatchTest, WithTheSettingOffOrNotTrueEverySentenceGoesToTheService) {
    server_.reply_with_content("volume max");
    // nullopt: no such key in the file.
    const std::optional<SettingsRecord> values[] = {SettingsRecord(false), SettingsRecord("true"),
                                                    SettingsRecord(1), SettingsRecord(nullptr), std::nullopt};
    for (const std::optional<SettingsRecord>& local : values) {
        SCOPED_TRACE(local ? local->dump() : "absent");
        if (local) {
            save_local_settings(server_.url(), "test-key", *local);
        } else {
            save_settings(pty_.slave_path());
        }
        Main_GUI& window = open_window("DDC/CI");
        // The server keeps its recorded requests through all rounds of the loop, so each round
        // compares with the count taken just before it.
        const std::size_t asked = server_.requests().size();
        const std::vector<std::string> console = submit(window, "power off");
        EXPECT_EQ(server_.requests().size(), asked + 1);
        EXPECT_EQ(status(window), "Action: volume max\n" + NOTHING_SENT);
        EXPECT_THAT(console, testing::Not(testing::Contains(testing::StartsWith("[INFO] Matched locally"))));
    }
    // Off, the key check stops even a keyword.
    save_settings(pty_.slave_path(), "");
    // The settings were just written again with an empty key, so this window starts without one.
    // Compare TheKeyIsCheckedOnlyWhenTheServiceIsAsked, where the same sentence passes because
    // local matching is on.
    Main_GUI& window = open_window("DDC/CI");
    submit(window, "power off");
    EXPECT_EQ(status(window), "Error: Please set the API Key first.");
}

// The route through the service prints the same lines as a local match except for the "Matched
// locally" line. submit() gives true for a finished fixed command where press_return() gives
// false: the first tells that the key was used up, the second that a line break was added.
TEST_F(SubmitTest, SerialConsoleLinesForAFixedCommand) {
    server_.reply_with_content("power on");
    pty_.answer_commands(2, "OK!");
    Main_GUI& window = open_window("RS232");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(submit(window));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "[LLM] Tarsel controller Intent: power on\n"
              "[INFO] Sent: c8 31 for intent 'power on' to Tarsel controller (" +
                  pty_.slave_path() +
                  ")\n"
                  "[INFO] Response: 4f 4b 21\n");
}

// The first request takes one reply from the queue and the second takes two, since "read
// temperature" is no command and leads to a chat turn. In the first, 0150 is logged as 150, but
// the bytes carry the maximum: 100 is 0x64, sent as the digits '6' (36) and '4' (34).
TEST_F(SubmitTest, RoutesLogWhatTheyDo) {
    server_.queue_content("set brightness 0150");
    server_.queue_content("read temperature");
    server_.queue_content("Fine, thanks.");
    Main_GUI& window = open_window("RS232");
    testing::internal::CaptureStdout();
    submit(window);
    submit(window);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out,
                HasSubstr("[INFO] Sent: 81 36 34 for intent 'set brightness to 150' to Tarsel controller"));
    EXPECT_THAT(out,
                HasSubstr("[INFO] Not a recognized Tarsel controller command. Chatting with test-bot...\n"
                          "test-bot: Fine, thanks.\n"));
}

// A fixed command that fails on the serial line still uses up the Return key, unlike a failed
// intent request. The action line stays, the error goes below it, and the command's LED turns red.
TEST_F(SubmitTest, SerialFailureIsShownUnderTheAction) {
    save_settings("/dev/no-such-controller");
    server_.reply_with_content("power on");
    Main_GUI& window = open_window("RS232");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(press_return(window));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(status(window),
                testing::StartsWith("Action: power on\nError: Serial port communication failed: "));
    EXPECT_EQ(led_of(window, "power on").color(), RED);

    // The console line keeps the serial facility's text; the response box also names the port.
    const std::string console_prefix = "[ERROR] Serial port communication failed: ";
    // Cuts the bare error text out of the console output: it starts right after the prefix and
    // runs to the end of that line. The check for npos has to be fatal, as the start position
    // would otherwise be computed from a prefix that was not found.
    const std::size_t line = out.find(console_prefix);
    ASSERT_NE(line, std::string::npos) << out;
    const std::size_t start = line + console_prefix.size();
    const std::string error = out.substr(start, out.find('\n', start) - start);
    // This is the system's own text for a path that does not exist. The box is then expected to
    // hold the same text with the port's path in front of it.
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_EQ(status(window),
              "Action: power on\nError: Serial port communication failed: /dev/no-such-controller: " + error);
}

// The LED of a fixed command tells whether the command went through, until its reset turns it off.
enum class Fault { none, missing_port, no_monitor, monitor_rejects, monitor_unopenable };

// `intent` has to be a fixed command that has an LED, because led_of() looks it up by that name.
// `description` is the LED's accessible text, which tells the outcome without relying on colour.
struct LedCase {
    const char* name;
    const char* mode;
    std::string intent;
    Fault fault;
    QColor color;
    std::string description;
};

class LedOutcomeTest : public SubmitTest, public testing::WithParamInterface<LedCase> {};

// The fault is set up before the window is opened and the request is sent. After the request, the
// command's LED must carry the outcome as both colour and accessible text, all the others must be
// grey, and the reset must then turn it off again.
TEST_P(LedOutcomeTest, ShowsWhetherTheFixedCommandWentThrough) {
    const LedCase& c = GetParam();
    switch (c.fault) {
        case Fault::none:
            break;
        case Fault::missing_port:
            save_settings("/dev/no-such-controller");
            break;
        case Fault::no_monitor:
            monitors_.monitors.clear();
            break;
        case Fault::monitor_rejects:
            // These are the codes for brightness, contrast and power, so whichever monitor command
            // a case uses is rejected by both monitors.
            for (FakeMonitor& monitor : monitors_.monitors) monitor.rejected_codes = {0x10, 0x12, 0xD6};
            break;
        case Fault::monitor_unopenable:
            // Only the second monitor fails to open. The expected red LED shows that one failing
            // monitor is enough for the whole command to count as failed.
            monitors_.monitors[1].fail_open = true;
            break;
    }
    server_.reply_with_content(c.intent);
    Main_GUI& window = open_window(c.mode);
    // Shorter than the default of 5000 ms, so that the reset can be awaited here, but long enough
    // for the LED to be still lit when it is inspected right after the request.
    window.set_led_reset_delay(std::chrono::milliseconds(300));
    // A monitor that cannot be opened is reported on stderr as well. The capture keeps that text
    // out of the test output, and the result is dropped because
    // AMonitorThatCannotBeOpenedEndsTheRequest checks it.
    testing::internal::CaptureStderr();
    submit(window);
    testing::internal::GetCapturedStderr();

    const LedIndicator& led = led_of(window, c.intent);
    EXPECT_EQ(led.accessibleDescription().toStdString(), c.description);
    // Goes through all the LEDs and not just the command's own, so a colour left on a wrong LED is
    // caught too.
    for (const Main_GUI::Led& other : window.led_widgets()) {
        EXPECT_EQ(other.canvas->color(), other.canvas == &led ? c.color : GREY) << other.keyword;
    }
    // Runs the event loop while it waits, which the reset timer needs in order to fire. With the
    // colour, the accessible text must go back to "off" as well.
    EXPECT_TRUE(QTest::qWaitFor([&] { return led.color() == GREY; }));
    EXPECT_EQ(led.accessibleDescription().toStdString(), c.intent + ": off");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LedOutcomeTest,
    testing::Values(
        LedCase{"SerialDone", "RS232", "power on", Fault::none, BLUE, "power on: done"},
        LedCase{"SerialPortMissing", "RS232", "power on", Fault::missing_port, RED, "power on: failed"},
        LedCase{"MonitorsDone", "DDC/CI", "brightness max", Fault::none, BLUE, "brightness max: done"},
        LedCase{"NoMonitor", "DDC/CI", "power off", Fault::no_monitor, RED, "power off: failed"},
        LedCase{"MonitorError", "DDC/CI", "contrast min", Fault::monitor_rejects, RED,
                "contrast min: failed"},
        LedCase{"MonitorCannotBeOpened", "DDC/CI", "power on", Fault::monitor_unopenable, RED,
                "power on: failed"},
        // DDC/CI has no volume action: nothing is sent, which is no success either.
        LedCase{"NothingToSendOverDdc", "DDC/CI", "volume max", Fault::none, RED, "volume max: failed"}),
    [](const testing::TestParamInfo<LedCase>& info) { return info.param.name; });

// The expected outcome of one key press. Qt reports the keypad's Enter as Key_Enter with the
// keypad modifier and the main key as Key_Return, so code that looks for only one of them would
// miss the other.
struct EnterCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::string intent;
    std::string status;
    bool line_break;  // the request left the key to the sentence box
};

class EnterKeyTest : public SubmitTest, public testing::WithParamInterface<EnterCase> {};

// Besides the result, one recorded request for each press shows that the key neither submits twice
// nor goes past the window unnoticed.
TEST_P(EnterKeyTest, SubmitsExactlyLikeReturn) {
    const EnterCase& c = GetParam();
    server_.reply_with_content(c.intent);
    Main_GUI& window = open_window("DDC/CI");
    EXPECT_EQ(press_return(window, c.key, c.modifiers), c.line_break);
    EXPECT_EQ(status(window), c.status);
    EXPECT_EQ(server_.requests().size(), 1u);
}

// Each key is tried with a command that uses the key up, "power on", and one that leaves it to the
// box, "set contrast 40". Equal results for both keys are what the test asks for.
INSTANTIATE_TEST_SUITE_P(Keys, EnterKeyTest,
                         testing::Values(EnterCase{"KeypadEnterConsumed", Qt::Key_Enter, Qt::KeypadModifier,
                                                   "power on", POWER_ON_DONE, false},
                                         EnterCase{"KeypadEnterLeftToTheBox", Qt::Key_Enter,
                                                   Qt::KeypadModifier, "set contrast 40", CONTRAST_40_DONE,
                                                   true},
                                         EnterCase{"ReturnConsumed", Qt::Key_Return, Qt::NoModifier,
                                                   "power on", POWER_ON_DONE, false},
                                         EnterCase{"ReturnLeftToTheBox", Qt::Key_Return, Qt::NoModifier,
                                                   "set contrast 40", CONTRAST_40_DONE, true}),
                         [](const testing::TestParamInfo<EnterCase>& info) { return info.param.name; });

// An error on one monitor does not hold back the other: Fake A is set to 100 while Fake B reports
// its failure below. The same window is then used with no monitors at all, so the monitors have to
// be looked up anew for each request.
TEST_F(SubmitTest, MonitorErrorsAndMissingMonitorsAreShown) {
    monitors_.monitors[1].rejected_codes = {0x10};
    server_.reply_with_content("brightness max");
    Main_GUI& window = open_window("DDC/CI");
    submit(window);
    EXPECT_EQ(status(window),
              "Action: brightness max\nDisplay 1: Fake A: brightness 100\n"
              "Error: Display 2: Fake B: VCP feature not supported");
    EXPECT_EQ(monitors_.monitors[0].sent, (VcpSends{{0x10, 100}}));

    monitors_.monitors.clear();
    submit(window);
    // Then why, in words that depend on this machine's /dev.
    EXPECT_THAT(lines_of(status(window)),
                ElementsAre("Action: brightness max", "Error: No DDC/CI monitor found.",
                            testing::Not(testing::IsEmpty())));
}

// Two ways for a value not to arrive. Fake A accepts the write but keeps its old value, which is
// noticed only because the value is read back: 0 is read after 30 was set. Fake B does not support
// the code and gives its own message. Neither line may look like a success.
TEST_F(SubmitTest, AValueAMonitorDidNotTakeIsShownUnderTheAction) {
    monitors_.monitors[0].ignored_codes = {0x12};
    monitors_.monitors[1].unsupported_codes = {0x12};
    server_.reply_with_content("set contrast 30");
    Main_GUI& window = open_window("DDC/CI");
    submit(window);
    EXPECT_EQ(status(window),
              "Action: Set contrast to 30\n"
              "Error: Display 1: Fake A: The monitor did not take the value: it reads 0 after 30 was set.\n"
              "Error: Display 2: Fake B: " +
                  monitors_.monitors[1].unsupported);
}

// Contrast is a value command and leaves the Return key to the box even when it fails, whereas
// "power on" in SerialFailureIsShownUnderTheAction uses it up.
TEST_F(SubmitTest, AMonitorThatCannotBeOpenedEndsTheRequest) {
    monitors_.monitors[0].fail_open = true;
    server_.reply_with_content("set contrast 40");
    Main_GUI& window = open_window("DDC/CI");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(press_return(window));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(status(window), testing::StartsWith("Action: Set contrast to 40\n"));
    EXPECT_THAT(status(window), HasSubstr("\nError: "));
    // Needed for the next check to mean anything: with an empty text, the size minus one would
    // wrap around, substr() would give an empty string, and the box would contain that whatever it
    // shows.
    EXPECT_FALSE(err.empty());
    // The last character, the line's newline, is taken off, so that the message is found in the
    // box wherever it stands there.
    EXPECT_THAT(status(window), HasSubstr(err.substr(0, err.size() - 1)));
    // The monitors are set all at once: the other one is either untouched or wholly set, never half.
    EXPECT_EQ(monitors_.monitors[1].opens, monitors_.monitors[1].closes);
    // A monitor that was opened got exactly one value and one that was not opened got none, so the
    // two counts are both 0 or both 1. Which of the two happens depends on timing.
    EXPECT_EQ(monitors_.monitors[1].sent.size(), static_cast<std::size_t>(monitors_.monitors[1].opens));
}

// Neither port nor key is set, so the order of the checks shows. Serial mode complains about the
// port first. After the switch to DDC/CI in the same window the port no longer matters and the key
// is the next thing missing. Neither attempt reaches the service or adds a line break.
TEST_F(SubmitTest, MissingPortStopsBeforeTheServiceInSerialModeOnly) {
    save_settings("None Selected", "");
    Main_GUI& window = open_window("RS232");
    EXPECT_FALSE(press_return(window));
    EXPECT_EQ(status(window), "Error: Please set the serial port first.");
    EXPECT_THAT(warnings_.warnings(),
                ElementsAre(Warning{"Configuration Needed",
                                    "Please select an available COM port and click 'Set Port' first."}));
    EXPECT_TRUE(server_.requests().empty());

    ui(window).ddc_ci_radio->setChecked(true);
    warnings_.clear();
    EXPECT_FALSE(press_return(window));
    EXPECT_EQ(status(window), "Error: Please set the API Key first.");
    EXPECT_THAT(warnings_.warnings(),
                ElementsAre(Warning{"Configuration Needed",
                                    "Please enter your LLM API Key and click 'Save API Settings' first."}));
    EXPECT_TRUE(server_.requests().empty());
}

// The file is written as raw JSON because the point is a null where a text is expected. A key is
// given, so the port is the only thing left to complain about.
TEST_F(SubmitTest, NullPortCountsAsNotSet) {
    write_config(R"({"LLM_API_KEY": "k", "SERIAL_PORT": null})");
    Main_GUI& window = open_window("RS232");
    submit(window);
    EXPECT_EQ(status(window), "Error: Please set the serial port first.");
}

// The counterpart to the port check in serial mode: the port is still "None Selected", yet the
// service is asked, the contrast is set on both monitors and no warning appears.
TEST_F(SubmitTest, DdcModeProceedsWithoutAPort) {
    save_settings("None Selected");
    server_.reply_with_content("set contrast 40");
    Main_GUI& window = open_window("DDC/CI");
    submit(window);
    EXPECT_EQ(status(window), CONTRAST_40_DONE);
    EXPECT_TRUE(warnings_.warnings().empty());
}

// The key in the test's name is the Return key: a failed intent request leaves it to the sentence
// box, hence the expected line break. As no intent was found, nothing may go out on the serial
// line.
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

// The box and the console show different amounts of the same failure. The message inside the JSON
// body, which here repeats the key, is added in the box only; both console lines stop at the HTTP
// status.
TEST_F(SubmitTest, ServiceMessageIsShownWhileTheConsoleKeepsTheStatus) {
    server_.reply_with(ScriptedReply::raw(
        401, R"({"error": {"message": "Incorrect API key provided: test-key.", "code": "invalid_api_key"}})",
        "application/json"));
    Main_GUI& window = open_window("DDC/CI");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(press_return(window));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "An error occurred during the API call: HTTP 401 Unauthorized\n"
              "[ERROR] LLM intent extraction failed: no reply from the language-model service: HTTP 401 "
              "Unauthorized\n");
    EXPECT_EQ(status(window),
              "Error: no reply from the language-model service: HTTP 401 Unauthorized: Incorrect API key "
              "provided: test-key.");
}

// HTTP success is not enough. A reply with an empty list of choices has no text to take an intent
// from, so it takes the same path as a refused request: an error in the box and the Return key
// left to it.
TEST_F(SubmitTest, IntentReplyWithoutTextIsAFailedIntent) {
    server_.reply_with(ScriptedReply::raw(200, R"({"choices": []})", "application/json"));
    Main_GUI& window = open_window("DDC/CI");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(press_return(window));
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[ERROR] LLM intent extraction failed: "));
    EXPECT_THAT(status(window), testing::StartsWith("Error: "));
}

// The blanks, tab and newline around the sentence are removed for the request only. An empty box
// is no error either: it is sent as an empty user message.
TEST_F(SubmitTest, SendsTheTrimmedSentenceAndEvenAnEmptyOne) {
    server_.reply_with_content("volume max");
    Main_GUI& window = open_window("DDC/CI");
    for (const char* sentence : {"  \tturn it up \n", ""}) {
        ui(window).input_text->setPlainText(sentence);
        submit(window);
        EXPECT_EQ(ui(window).input_text->toPlainText(), sentence);  // the box is never emptied by a request
    }
    const std::vector<RecordedRequest> requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(Messages::parse(requests[0].body)["messages"][1]["content"], "turn it up");
    EXPECT_EQ(Messages::parse(requests[1].body)["messages"][1]["content"], "");
}

// Five chat turns, of which the third and fourth fail. A failed turn must leave neither its
// question nor an answer behind, so "three" is sent as if "lost" and "broken" had never been
// typed.
TEST_F(SubmitTest, ChatTurnsCarryTheConversationAndAFailedTurnIsLeftOut) {
    Main_GUI& window = open_window("DDC/CI");
    // Queues the two replies that a chat turn takes, the intent first and the answer second, and
    // then submits. The order matters, because the server hands them out in the order they were
    // queued.
    auto chat = [&](const char* sentence, ScriptedReply reply) {
        server_.queue_content("chat mode");
        server_.queue(std::move(reply));
        ui(window).input_text->setPlainText(sentence);
        return submit(window);
    };
    EXPECT_TRUE(chat("one", ScriptedReply::content("first")));
    EXPECT_TRUE(chat("two", ScriptedReply::content("second")));
    EXPECT_FALSE(chat("lost", ScriptedReply::raw(500, "down")));
    EXPECT_THAT(status(window), testing::StartsWith("Error: "));
    // This answer comes with status 200 but has no content in its message, and it counts as a
    // failed turn just like the 500 before it.
    EXPECT_FALSE(
        chat("broken", ScriptedReply::raw(200, R"({"choices": [{"message": {}}]})", "application/json")));
    EXPECT_TRUE(chat("three", ScriptedReply::content("third")));
    EXPECT_EQ(status(window), "test-bot: third");

    std::vector<Messages> chat_requests;
    for (const RecordedRequest& request : server_.requests()) {
        const Messages body = Messages::parse(request.body);
        // Each turn makes two requests. The chat request is told apart from the intent request by
        // its system message, so five are left of ten.
        if (body["messages"][0]["content"] == CHAT_SYSTEM_MESSAGE) chat_requests.push_back(body["messages"]);
    }
    ASSERT_EQ(chat_requests.size(), 5u);
    EXPECT_EQ(chat_requests[0].size(), 2u);
    EXPECT_EQ(chat_requests[1].size(), 4u);
    // Six messages are the system message, two finished turns of two messages each and the new
    // question. With the two failed questions kept there would be eight.
    EXPECT_EQ(chat_requests[4].size(), 6u);
    const Messages expected = Messages::parse(R"([
        {"role": "system", "content": "You are a helpful assistant and Tarsel controller command expert."},
        {"role": "user", "content": "one"}, {"role": "assistant", "content": "first"},
        {"role": "user", "content": "two"}, {"role": "assistant", "content": "second"},
        {"role": "user", "content": "three"}])");
    EXPECT_EQ(chat_requests[4], expected);
    // The system message and three finished turns of question and answer, 1 + 3 x 2.
    EXPECT_EQ(window.chat_history().size(), 7u);
}

// The changed bot name must hold for the next request of the same window, without a new one being
// made. The fixed reply serves as both intent and answer, which is why the box ends with "chat
// mode" after the new name.
TEST_F(SubmitTest, SavedSettingsApplyToTheNextRequest) {
    server_.reply_with_content("chat mode");
    Main_GUI& window = open_window("DDC/CI");
    ui(window).bot_entry->setText("other-bot");
    window.save_api_settings();
    submit(window);
    EXPECT_EQ(Messages::parse(server_.requests().back().body)["model"], "other-bot");
    EXPECT_EQ(status(window), "other-bot: chat mode");
}

// In "\x80m0" the escape ends by itself, as 'm' is no hex digit, so this literal needs no split
// like those in the Serial suite.
TEST_F(SubmitTest, SubmitButtonRunsTheRequest) {
    server_.reply_with_content("mute");
    Main_GUI& window = open_window("RS232");
    run_request_of(window, [&] { QTest::mouseClick(ui(window).submit_button, Qt::LeftButton); });
    EXPECT_EQ(status(window), "Action: mute");
    EXPECT_EQ(pty_.wait_for_bytes(3), "\x80m0");
}

// The unchanged sentence shows that the key was used up by the request and did not reach the box,
// where it would have added a break.
TEST_F(SubmitTest, ReturnWithModifiersAlsoSubmits) {
    server_.reply_with_content("unmute");
    Main_GUI& window = open_window("RS232");
    run_request_of(window,
                   [&] { QTest::keyClick(ui(window).input_text, Qt::Key_Return, Qt::ShiftModifier); });
    EXPECT_EQ(status(window), "Action: unmute");
    EXPECT_EQ(ui(window).input_text->toPlainText(), "please do it");
}

// Each lit command starts its own reset and a new command does not cancel the earlier one. With a
// delay of 1500 ms and the second command sent after 900 ms, the first reset comes about 600 ms
// into the second command's time and turns its LED off early.
TEST_F(SubmitTest, AnEarlierLedResetGreysALaterCommandsLed) {
    server_.queue_content("volume max");
    server_.queue_content("mute");
    Main_GUI& window = open_window("RS232");
    EXPECT_EQ(window.led_reset_delay(), std::chrono::milliseconds(5000));
    window.set_led_reset_delay(std::chrono::milliseconds(1500));

    submit(window);
    const int first = *window.timer_id();
    QTest::qWait(900);
    submit(window);
    const int second = *window.timer_id();
    EXPECT_NE(first, second);
    // Only "mute" is blue: the second command has already turned off the LED of the first, before
    // any reset fired.
    EXPECT_EQ(lit_leds(window), std::vector<std::string>{"mute"});

    // The first reset fires about 600 ms after the second command and greys its LED too.
    EXPECT_TRUE(QTest::qWaitFor([&] { return lit_leds(window).empty(); }, 1200));
    EXPECT_EQ(window.timer_id(), second);  // the spent handle stays until Clear
    QTest::qWait(1200);                    // the second reset fires too, harmlessly
    window.clear_command();
    EXPECT_FALSE(window.timer_id().has_value());
}

// Clear has to stop the timer as well as turn the LEDs off. Otherwise the old reset would hit
// whatever is lit next.
TEST_F(SubmitTest, ClearWhileLitCancelsThePendingReset) {
    server_.queue_content("power on");
    Main_GUI& window = open_window("DDC/CI");
    window.set_led_reset_delay(std::chrono::milliseconds(300));
    submit(window);
    window.clear_command();
    EXPECT_TRUE(lit_leds(window).empty());
    EXPECT_FALSE(window.timer_id().has_value());

    // Lit again by hand: had the reset survived Clear, it would grey this LED.
    window.update_leds("mute");
    // Twice the reset delay, so a reset that was still pending would have fired by the end of this
    // wait.
    QTest::qWait(600);
    EXPECT_EQ(lit_leds(window), std::vector<std::string>{"mute"});
}

// A service that keeps the request waiting: long enough for a test to act meanwhile, longer than any
// run of the test, shorter than nothing the session would notice on its own (its time-out is 20 s).
constexpr std::chrono::milliseconds SLOW_REPLY{15000};

// A normal reply with the given text that the server holds back for `delay`. It gives a test time
// to act while the request is still waiting.
ScriptedReply delayed(std::string_view content, std::chrono::milliseconds delay) {
    ScriptedReply reply = ScriptedReply::content(content);
    reply.delay = delay;
    return reply;
}

// submit_command() returns while the request is still running, and the window has to go on
// handling events until the reply comes.
TEST_F(SubmitTest, WindowKeepsRunningItsEventsDuringARequest) {
    server_.queue(delayed("mute", std::chrono::milliseconds(1500)));
    Main_GUI& window = open_window("RS232");
    window.submit_command();
    ASSERT_TRUE(window.request_running());
    EXPECT_EQ(ui(window).submit_button->text(), "Cancel");

    bool fired_while_running = false;
    // Due after 50 ms, long before the reply at 1500 ms. If the request blocked the event loop,
    // the timer could fire only once the request had ended, and the flag would stay false.
    QTimer::singleShot(50, &window, [&] { fired_while_running = window.request_running(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.request_running(); }, REQUEST_LIMIT_MS));
    EXPECT_TRUE(fired_while_running);
    EXPECT_EQ(status(window), "Action: mute");
    EXPECT_EQ(ui(window).submit_button->text(), "&Submit");  // with its mnemonic back
    EXPECT_EQ(pty_.wait_for_bytes(3), "\x80m0");
}

// A request from elsewhere that is refused at once ends without touching the one the window shows.
TEST_F(SubmitTest, AnotherCallersRefusalLeavesTheRunningRequestAsShown) {
    // The delay keeps the window's own request waiting while the second one comes in from the
    // D-Bus side and is refused.
    server_.queue(delayed("mute", std::chrono::milliseconds(800)));
    Main_GUI& window = open_window("RS232");
    window.submit_command();
    ASSERT_TRUE(window.request_running());
    const std::string shown = status(window);
    // The running request keeps the key it started with; the next one has none.
    assistant_->config().set_text(Setting::llm_api_key, "");
    ASSERT_TRUE(assistant_->submit(Request{"what can you do", CommandType::rs232, Origin::dbus}));

    // Checked twice: here, before any further events have run, and again after the first request
    // has ended. In both cases the box must show the window's own request and nothing of the
    // refusal.
    EXPECT_EQ(status(window), shown);
    EXPECT_EQ(ui(window).submit_button->text(), "Cancel");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.request_running(); }, REQUEST_LIMIT_MS));
    EXPECT_EQ(status(window), "Action: mute");
    EXPECT_EQ(ui(window).submit_button->text(), "&Submit");
}

// Three ways to submit again are blocked during a request: the same key, a direct call, and a
// queue that would start the request later. One recorded request and one "mute" on the line show
// that none of them got through.
TEST_F(SubmitTest, ReturnOrSubmitDuringARequestStartsNothingThenOrLater) {
    server_.queue(delayed("mute", std::chrono::milliseconds(800)));
    Main_GUI& window = open_window("RS232");
    const QString sentence = ui(window).input_text->toPlainText();
    bool first_consumed = false;
    const bool consumed = run_request_of(window, [&] {
        ui(window).input_text->setFocus();
        // The key click returns as soon as the request has started, which makes it possible to
        // press the key again while the first request is still waiting.
        QTest::keyClick(ui(window).input_text, Qt::Key_Return);
        // Both while the first request still waits for the service.
        first_consumed = window.request_running();
        QTest::keyClick(ui(window).input_text, Qt::Key_Return);
        window.submit_command();
    });
    EXPECT_TRUE(first_consumed);
    EXPECT_TRUE(consumed);
    // Nothing was queued for later either.
    QTest::qWait(500);
    EXPECT_FALSE(window.request_running());
    EXPECT_EQ(server_.requests().size(), 1u);
    // Reads what has come in so far without waiting for a number of bytes, so a second "mute" sent
    // during the wait above would show up here.
    EXPECT_EQ(pty_.received(), "\x80m0");
    EXPECT_EQ(ui(window).input_text->toPlainText(), sentence);
}

struct CancelCase {
    const char* name;
    // A plain function pointer is enough, as lambdas without captures convert to one. A case
    // therefore gets all it needs through the window it is given.
    void (*cancel)(Main_GUI&);
};

class CancelTest : public SubmitTest, public testing::WithParamInterface<CancelCase> {};

// The intent step is over and the chat turn is under way when the request is cancelled. The
// unanswered question must not stay in the conversation, the console gets a single line, and the
// late answer must never appear.
TEST_P(CancelTest, EndsTheServiceWaitAndLeavesTheConversationAsItWas) {
    server_.queue_content("chat mode");
    server_.queue(delayed("too late", SLOW_REPLY));
    Main_GUI& window = open_window("DDC/CI");
    const Messages history_before = window.chat_history();

    testing::internal::CaptureStdout();
    const bool consumed = run_request_of(window, [&] {
        window.submit_command();
        // Cancelled once the chat turn waits for its answer.
        ASSERT_TRUE(QTest::qWaitFor([&] { return server_.requests().size() == 2; }, REQUEST_LIMIT_MS));
        GetParam().cancel(window);
    });
    const std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());

    EXPECT_TRUE(consumed);
    EXPECT_EQ(status(window), "Error: Request cancelled.");
    EXPECT_THAT(out, ElementsAre("[INFO] Request cancelled."));
    EXPECT_EQ(window.chat_history(), history_before);
    EXPECT_EQ(ui(window).submit_button->text(), "&Submit");  // with its mnemonic back

    // The next request is served as usual.
    server_.queue_content("chat mode");
    server_.queue_content("welcome back");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(submit(window));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status(window), "test-bot: welcome back");
    // One question and one answer were added since the start, which again shows that the cancelled
    // turn left nothing.
    EXPECT_EQ(window.chat_history().size(), history_before.size() + 2);
}

INSTANTIATE_TEST_SUITE_P(Window, CancelTest,
                         testing::Values(CancelCase{"CancelButton",
                                                    [](Main_GUI& window) {
                                                        // This is the same button that submits. While a
                                                        // request runs it reads "Cancel", and a click on it
                                                        // stops the request.
                                                        QTest::mouseClick(ui(window).submit_button,
                                                                          Qt::LeftButton);
                                                    }},
                                         CancelCase{"Escape",
                                                    [](Main_GUI& window) {
                                                        // A shortcut, as a user has it: in the active window,
                                                        // wherever the focus.
                                                        window.show();
                                                        window.activateWindow();
                                                        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
                                                        QTest::keyClick(ui(window).input_text,
                                                                        Qt::Key_Escape);
                                                    }}),
                         [](const testing::TestParamInfo<CancelCase>& info) { return info.param.name; });

// Nobody is left to show the result, but the request must still end in order: cancelled, logged
// once and without sending the late "power off" to the controller.
TEST_F(SubmitTest, ClosingTheWindowDuringARequestCancelsIt) {
    server_.queue(delayed("power off", SLOW_REPLY));
    Main_GUI& window = open_window("RS232");
    window.show();
    testing::internal::CaptureStdout();
    window.submit_command();
    // Waits until the request has reached the server, so that the window is closed while the wait
    // for the service is really going on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.requests().size() == 1; }, REQUEST_LIMIT_MS));
    window.close();
    // The window goes before the assistant, and `window` must not be used from here on. The
    // console output is read only after both are gone, so that nothing the worker still prints is
    // missed.
    window_.reset();
    assistant_.reset();  // waits for the worker
    const std::vector<std::string> out = lines_of(testing::internal::GetCapturedStdout());

    EXPECT_THAT(out, ElementsAre("[INFO] Request cancelled."));
    EXPECT_EQ(pty_.received(), "");
}

// `after` is the whole text expected in the box once the request has ended, line break included
// where one is due.
struct LineBreakCase {
    const char* name;
    bool edited_meanwhile;
    QString after;
};

class LineBreakTest : public SubmitTest, public testing::WithParamInterface<LineBreakCase> {};

// "command list" leaves the key unconsumed, so the box gets the key's line break once the request ends:
// where the cursor was at the key press, and only if the sentence was not edited meanwhile.
TEST_P(LineBreakTest, GoesWhereTheCursorWasUnlessTheSentenceWasEdited) {
    server_.queue(delayed("command list", std::chrono::milliseconds(500)));
    Main_GUI& window = open_window("DDC/CI");
    QPlainTextEdit* box = ui(window).input_text;
    box->setPlainText("abc def");
    box->setFocus();
    QTextCursor cursor = box->textCursor();
    // Position 3 is between "abc" and the blank. If the sentence is left alone, the break must go
    // in here and give "abc\n def".
    cursor.setPosition(3);
    box->setTextCursor(cursor);

    testing::internal::CaptureStdout();
    run_request_of(window, [&] {
        QTest::keyClick(box, Qt::Key_Return);
        // Moves the cursor away from where the key was pressed. A break put in at the current
        // cursor would land after "def", so the expected text tells the two places apart. Moving
        // the cursor alone does not count as editing; typing "!" does, and then no break is added.
        box->moveCursor(QTextCursor::End);
        if (GetParam().edited_meanwhile) QTest::keyClicks(box, "!");
    });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(box->toPlainText(), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(Window, LineBreakTest,
                         testing::Values(LineBreakCase{"NotEdited", false, "abc\n def"},
                                         LineBreakCase{"Edited", true, "abc def!"}),
                         [](const testing::TestParamInfo<LineBreakCase>& info) { return info.param.name; });

// 0.0.0.0 is no loopback name, yet on Linux it reaches this machine: the warning is due while the request
// still goes to the loopback service.
TEST_F(SubmitTest, AKeySentUnencryptedIsToldOnceARun) {
    // Points at the same port that server_ listens on, so the requests arrive there as usual and
    // only the host name in the address differs.
    const std::string url = "http://0.0.0.0:" + std::to_string(server_.port()) + "/v1/chat/completions";
    SettingsRecord settings = record_of(DEFAULTS);
    settings["LLM_URL"] = url;
    settings["LLM_API_KEY"] = "test-key";
    write_config(settings.dump());
    server_.reply_with_content("mute");
    Main_GUI& window = open_window("DDC/CI");

    testing::internal::CaptureStdout();
    submit(window);
    const std::vector<std::string> first = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(status(window), cleartext_notice(url) + "\nAction: mute\n" + NOTHING_SENT);
    // Counts the warnings as well as looking for the text, so a second warning in other words
    // would also fail the test.
    EXPECT_EQ(std::count_if(first.begin(), first.end(),
                            [](const std::string& line) { return line.starts_with("[WARN] "); }),
              1);
    EXPECT_THAT(first, testing::Contains(cleartext_console_line(url)));
    ASSERT_EQ(server_.requests().size(), 1u);

    // The same window asks a second time under the same settings. Neither the box nor the console
    // may repeat the notice.
    testing::internal::CaptureStdout();
    submit(window);
    const std::vector<std::string> second = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(status(window), "Action: mute\n" + NOTHING_SENT);
    EXPECT_THAT(second, testing::Not(testing::Contains(cleartext_console_line(url))));
}

// Three monitors with models, serial numbers and connectors, in the system's order; the window system
// tells nothing of where they sit.
class MonitorReferenceTest : public SubmitTest {
protected:
    // Replaces the two plain monitors of the base fixture. The order of the calls matters, as
    // "monitor 2" or "the third screen" is counted by it.
    void SetUp() override {
        SubmitTest::SetUp();
        monitors_.monitors.clear();
        add("DELL U2720Q (serial S1)", "DELL U2720Q", "S1", "DP-1");
        add("LG 27GL850 (serial S2)", "LG 27GL850", "S2", "HDMI-A-1");
        add("ACME X1 (serial S3)", "ACME X1", "S3", "DP-2");
    }

    void add(const char* description, const char* model, const char* serial, const char* connector) {
        FakeMonitor& monitor = monitors_.add(description);
        monitor.model = model;
        monitor.serial = serial;
        monitor.connector = connector;
    }

    // The monitors that were sent anything, by position.
    std::vector<int> set_monitors() const {
        // Positions are counted from 0, while sentences count from 1: "monitor 2" is expected as
        // {1}.
        std::vector<int> set;
        for (std::size_t i = 0; i < monitors_.monitors.size(); ++i) {
            if (!monitors_.monitors[i].sent.empty()) set.push_back(static_cast<int>(i));
        }
        return set;
    }

    // Types `sentence`, presses Return and gives the console lines.
    std::vector<std::string> type(Main_GUI& window, const std::string& sentence) {
        ui(window).input_text->setPlainText(QString::fromStdString(sentence));
        testing::internal::CaptureStdout();
        submit(window);
        return lines_of(testing::internal::GetCapturedStdout());
    }
};

// `intent` is the service's answer and names no monitor. Which monitors are meant is found in
// `sentence`, so both are needed for each case. `set` holds positions counted from 0.
struct ReferenceCase {
    const char* name;
    const char* sentence;
    const char* intent;
    std::vector<int> set;
};

class MonitorReferenceRouteTest : public MonitorReferenceTest,
                                  public testing::WithParamInterface<ReferenceCase> {};

// Checks the choice in two ways: by what each fake monitor received, and by the console, which
// names each monitor used in a line of its own. Without a reference all three must be named.
TEST_P(MonitorReferenceRouteTest, SetsOnlyTheNamedMonitors) {
    const ReferenceCase& c = GetParam();
    server_.reply_with_content(c.intent);
    Main_GUI& window = open_window("DDC/CI");
    const std::vector<std::string> console = type(window, c.sentence);

    EXPECT_EQ(set_monitors(), c.set);
    EXPECT_THAT(status(window), testing::Not(HasSubstr("Error")));
    std::vector<std::string> used;
    for (const std::string& line : console) {
        if (line.starts_with("Using monitor: ")) used.push_back(line);
    }
    EXPECT_EQ(used.size(), c.set.size());
    // The service is asked with the sentence as it was typed: nothing of the reference is taken out.
    EXPECT_EQ(Messages::parse(server_.requests().back().body)["messages"][1]["content"], c.sentence);
}

// A monitor can be named by number, ordinal, part of its model, connector or kind of connector,
// and case does not matter: "dp-2" finds DP-2 at position 2, and "HDMI" finds HDMI-A-1 at position
// 1. Without a reference, or with "all monitors", all three are set. The words of a command
// itself, as in "brightness max", must not be taken for a name.
INSTANTIATE_TEST_SUITE_P(
    Sentences, MonitorReferenceRouteTest,
    testing::Values(
        ReferenceCase{
            "NoReferenceSetsEveryMonitor", "brightness to 70 please", "set brightness 70", {0, 1, 2}},
        ReferenceCase{"MonitorNumber", "brightness 70 on monitor 2", "set brightness 70", {1}},
        ReferenceCase{"Ordinal", "dim the third screen to 20", "set brightness 20", {2}},
        ReferenceCase{"Model", "make the U2720Q as bright as it goes", "brightness max", {0}},
        ReferenceCase{"Connector", "contrast 30 on dp-2", "set contrast 30", {2}},
        ReferenceCase{"ConnectorFamily", "switch off the HDMI one", "power off", {1}},
        ReferenceCase{"Colour", "9300K on display 1", "set color temperature 9300k", {0}},
        ReferenceCase{"All", "power off all monitors", "power off", {0, 1, 2}},
        ReferenceCase{"AFixedCommandsWordsAreNoReference", "brightness max", "brightness max", {0, 1, 2}}),
    [](const testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

// A reference that fits no monitor must not fall back to all of them, or "power off monitor 5"
// would switch off three screens. The error quotes the reference and lists the monitors there are,
// appears on the console too, and turns the LED red.
TEST_F(MonitorReferenceTest, AReferenceToAMissingMonitorSetsNothingAndSaysWhich) {
    server_.reply_with_content("power off");
    Main_GUI& window = open_window("DDC/CI");
    const std::vector<std::string> console = type(window, "power off monitor 5");

    EXPECT_TRUE(set_monitors().empty());
    const std::vector<std::string> box = lines_of(status(window));
    ASSERT_EQ(box.size(), 2u) << status(window);
    EXPECT_EQ(box[0], "Action: power off");
    EXPECT_THAT(box[1], testing::StartsWith("Error: \"monitor 5\""));
    for (const FakeMonitor& monitor : monitors_.monitors) EXPECT_THAT(box[1], HasSubstr(monitor.description));
    EXPECT_THAT(console, testing::Contains(box[1]));
    EXPECT_EQ(led_of(window, "power off").color(), RED);
}

// In serial mode the reference is passed over without an error: the same sentence that fails over
// DDC/CI sends a plain "power off" to the controller and touches no monitor.
TEST_F(MonitorReferenceTest, TheControllerHasNoMonitorsToChooseFrom) {
    server_.reply_with_content("power off");
    Main_GUI& window = open_window("RS232");
    pty_.answer_commands(2, "OK");
    type(window, "power off monitor 5");

    EXPECT_EQ(status(window), "Action: power off");
    EXPECT_EQ(pty_.wait_for_bytes(2), "\xC8\x30");
    EXPECT_TRUE(set_monitors().empty());
}

// The reference is taken out before the sentence is matched, so "Brightness 40 on monitor 2" is
// logged as "set brightness 40" and only the monitor at position 1 is set. Neither the dead
// address nor the missing key gets in the way.
TEST_F(MonitorReferenceTest, ALocalCommandMayNameMonitors) {
    SettingsRecord settings = record_of(DEFAULTS);
    settings["LLM_URL"] = RefusingPort().url();
    settings["LOCAL_COMMANDS"] = true;
    write_config(settings.dump());
    Main_GUI& window = open_window("DDC/CI");

    std::vector<std::string> console = type(window, "Brightness 40 on monitor 2");
    EXPECT_THAT(console, testing::Contains("[INFO] Matched locally: set brightness 40"));
    EXPECT_EQ(set_monitors(), std::vector<int>{1});
    EXPECT_EQ(monitors_.monitors[1].sent, (VcpSends{{0x10, 40}}));

    console = type(window, "power off the first screen");
    EXPECT_THAT(console, testing::Contains("[INFO] Matched locally: power off"));
    // The list holds everything sent to this monitor during the test, so a single entry also shows
    // that the brightness command before it passed this one by.
    EXPECT_EQ(monitors_.monitors[0].sent, (VcpSends{{0xD6, 4}}));
    EXPECT_TRUE(warnings_.warnings().empty());
    EXPECT_TRUE(server_.requests().empty());
}

// The list is read from the monitors over DDC/CI in both modes, and it needs no key, no port and
// no local matching switched on. A monitor that does not answer still gets its line, and reading
// must not write a value to any of them.
TEST_F(MonitorReferenceTest, TheMonitorListReadsEveryMonitorWithoutTheService) {
    // Current values by VCP code: brightness 70, contrast 75, preset 0x05, shown as 6500 K, and
    // power 0x01, shown as on. The second monitor gets no values, which is why its brightness is
    // expected as 0%.
    monitors_.monitors[0].values = {{0x10, 70}, {0x12, 75}, {0x14, 0x05}, {0xD6, 0x01}};
    monitors_.monitors[2].answering = false;
    SettingsRecord settings = record_of(DEFAULTS);  // no key, no port
    write_config(settings.dump());

    for (const char* mode : {"DDC/CI", "RS232"}) {
        SCOPED_TRACE(mode);
        Main_GUI& window = open_window(mode);
        const std::vector<std::string> console = type(window, "  List Monitors ");
        const std::vector<std::string> box = lines_of(status(window));
        ASSERT_EQ(box.size(), 3u) << status(window);
        EXPECT_EQ(
            box[0],
            "Monitor 1: DELL U2720Q (serial S1), DP-1: brightness 70%, contrast 75%, color preset 6500 K, "
            "power on");
        EXPECT_THAT(box[1],
                    testing::StartsWith("Monitor 2: LG 27GL850 (serial S2), HDMI-A-1: brightness 0%"));
        EXPECT_THAT(box[2], testing::StartsWith("Monitor 3: ACME X1 (serial S3), DP-2: does not answer"));
        EXPECT_EQ(console, box);
        EXPECT_TRUE(set_monitors().empty());
    }
    EXPECT_TRUE(warnings_.warnings().empty());
    EXPECT_TRUE(server_.requests().empty());

    monitors_.monitors.clear();
    Main_GUI& window = open_window("DDC/CI");
    // With no monitors the console has only the error, while the box has one more line that says
    // why. That line depends on the machine, so it only has to be non-empty.
    EXPECT_THAT(type(window, "monitor list"), ElementsAre("Error: No DDC/CI monitor found."));
    EXPECT_THAT(lines_of(status(window)),
                ElementsAre("Error: No DDC/CI monitor found.", testing::Not(testing::IsEmpty())));
}

// Chat replies shown as the service writes them.
class StreamedReplyWindowTest : public SubmitTest {
protected:
    // Overwrites the settings that the base has just saved. The window reads them when it is
    // opened, so this has to come before the first open_window().
    void SetUp() override {
        SubmitTest::SetUp();
        SettingsRecord settings = service_record(server_.url());
        settings["STREAM_REPLIES"] = true;
        write_config(settings.dump());
    }

    // Starts the request and waits until the response box shows `shown`, which the service sends before
    // its held pieces; gives whether it did.
    bool start_until_shown(Main_GUI& window, const std::string& shown) {
        window.submit_command();
        // The box has to match exactly, which is reliable only if the service holds back the next
        // piece. Otherwise the text could grow past `shown` between two looks at it.
        return QTest::qWaitFor([&] { return status(window) == shown; }, REQUEST_LIMIT_MS);
    }

    // Waits for the running request to end.
    void wait_for_end(Main_GUI& window) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window.request_running(); }, REQUEST_LIMIT_MS));
        // Handles events that are still queued when the request stops counting as running, so that
        // the box is up to date for the checks that follow.
        QCoreApplication::processEvents();
    }
};

// The first pieces arrive and are shown while "world" is held back, which proves that the box does
// not wait for the end. "Hel" and "lo, " give "Hello, ". Once released, the full reply goes to the
// box, the console and the conversation as one text.
TEST_F(StreamedReplyWindowTest, TheReplyGrowsInTheBoxBeforeItEnds) {
    server_.queue_content("chat mode");
    server_.queue(ScriptedReply::event_stream({{role_event()},
                                               {delta_event("Hel")},
                                               {delta_event("lo, ")},
                                               {delta_event("world"), {}, true},
                                               {std::string(DONE_EVENT)}}));
    Main_GUI& window = open_window("DDC/CI");
    const Messages history_before = window.chat_history();

    testing::internal::CaptureStdout();
    EXPECT_TRUE(start_until_shown(window, "test-bot: Hello, "));
    EXPECT_TRUE(window.request_running());
    server_.release_held();
    wait_for_end(window);
    const std::vector<std::string> console = lines_of(testing::internal::GetCapturedStdout());

    EXPECT_EQ(status(window), "test-bot: Hello, world");
    EXPECT_THAT(console, testing::Contains("test-bot: Hello, world"));
    ASSERT_EQ(window.chat_history().size(), history_before.size() + 2);
    EXPECT_EQ(window.chat_history().back()["content"], "Hello, world");
    const RecordedRequest turn = server_.requests().back();
    EXPECT_EQ(turn.header("Accept"), "text/event-stream");
    // Only the chat turn asks for a stream. The first recorded request is the intent question, and
    // its body must not even have the key.
    EXPECT_EQ(Messages::parse(turn.body)["stream"], true);
    // The intent request never streams.
    EXPECT_FALSE(Messages::parse(server_.requests().front().body).contains("stream"));
}

// The stream ends after one piece of text, without its closing event. The part that came stays in
// the box with an error below it, but the turn does not enter the conversation.
TEST_F(StreamedReplyWindowTest, ACutStreamKeepsWhatCameAndSaysItWasCutOff) {
    server_.queue_content("chat mode");
    ScriptedReply cut = ScriptedReply::event_stream({{role_event()}, {delta_event("Half a rep")}});
    cut.cut_after_pieces = true;
    server_.queue(cut);
    Main_GUI& window = open_window("DDC/CI");
    const Messages history_before = window.chat_history();

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    submit(window);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    const std::vector<std::string> box = lines_of(status(window));
    ASSERT_EQ(box.size(), 2u) << status(window);
    EXPECT_EQ(box[0], "test-bot: Half a rep");
    EXPECT_THAT(box[1], testing::StartsWith("Error: "));
    EXPECT_THAT(box[1], HasSubstr("cut off"));
    EXPECT_EQ(window.chat_history(), history_before);
}

// The cancellation comes while the next piece is still held back, so the request cannot have ended
// by itself. The word already shown stays in the box, but question and answer are both left out of
// the conversation.
TEST_F(StreamedReplyWindowTest, CancelEndsTheStreamAtOnceAndKeepsNothingOfTheTurn) {
    server_.queue_content("chat mode");
    server_.queue(ScriptedReply::event_stream({{role_event()},
                                               {delta_event("Never")},
                                               {delta_event(" finished"), {}, true},
                                               {std::string(DONE_EVENT)}}));
    Main_GUI& window = open_window("DDC/CI");
    const Messages history_before = window.chat_history();

    testing::internal::CaptureStdout();
    EXPECT_TRUE(start_until_shown(window, "test-bot: Never"));
    window.cancel_request();
    wait_for_end(window);
    testing::internal::GetCapturedStdout();
    // Lets go of the piece the server still holds, now that nobody is waiting for it. It must not
    // add anything to the box.
    server_.release_held();

    // What had come stays, with the cancellation under it.
    EXPECT_EQ(status(window), "test-bot: Never\nError: Request cancelled.");
    EXPECT_EQ(window.chat_history(), history_before);
}

// A reply longer than MAX_REPLY_BYTES is shown as far as it was read, with the reason it ends there, and
// the conversation goes on from that part; streamed or not, the box reads the same.
TEST_F(SubmitTest, AReplyLongerThanTheLimitIsShownCutWithTheReason) {
    // The reply is 13 bytes long and the limit 10, so "0123456789" is kept. In the streamed round
    // the limit falls inside the second piece: 7 bytes come from the first and 3 from the next.
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "one body");
        SettingsRecord settings = service_record(server_.url());
        settings["STREAM_REPLIES"] = streamed;
        settings["MAX_REPLY_BYTES"] = 10;
        write_config(settings.dump());
        server_.queue_content("chat mode");
        server_.queue(streamed ? ScriptedReply::streamed_content({"0123456", "789abc"})
                               : ScriptedReply::content("0123456789abc"));
        Main_GUI& window = open_window("DDC/CI");

        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool line_break = press_return(window);
        const std::vector<std::string> console = lines_of(testing::internal::GetCapturedStdout());
        testing::internal::GetCapturedStderr();

        EXPECT_EQ(status(window),
                  "test-bot: 0123456789\nError: The reply was longer than 10 bytes; it was cut there.");
        EXPECT_THAT(console, testing::Contains("test-bot: 0123456789"));
        // The request ended with an error, so the key is left to the box, although a part of the
        // answer was accepted.
        EXPECT_TRUE(line_break);
        // The system message, the question and the shortened answer. A reply cut at the limit is
        // kept in the conversation, unlike one whose stream broke off.
        ASSERT_EQ(window.chat_history().size(), 3u);
        EXPECT_EQ(window.chat_history().back()["content"], "0123456789");
    }
}

// A chat reply's Markdown is shown formatted unless switched off; command texts are always plain.
TEST_F(SubmitTest, ChatRepliesAreShownAsMarkdownUnlessSwitchedOff) {
    // The setting is written only in the round that switches Markdown off, so the first round also
    // checks that it is on by default.
    for (const bool markdown : {true, false}) {
        SCOPED_TRACE(markdown);
        SettingsRecord settings = service_record(server_.url());
        settings["SERIAL_PORT"] = pty_.slave_path();
        if (!markdown) settings["MARKDOWN_REPLIES"] = false;
        write_config(settings.dump());
        server_.queue_content("chat mode");
        server_.queue_content("## Tips\n\n**Lower** it");
        Main_GUI& window = open_window("RS232");
        submit(window);
        // The text as received is the same in both rounds. The difference is in what the box
        // displays: the asterisks are visible only when the reply is not formatted.
        EXPECT_EQ(status(window), "test-bot: ## Tips\n\n**Lower** it");
        EXPECT_EQ(ui(window).status_text->shows_markdown(), markdown);
        EXPECT_EQ(ui(window).status_text->toPlainText().contains(QStringLiteral("**")), !markdown);

        // A command after a formatted reply must bring the box back to plain text, so this runs in
        // the same window.
        server_.queue_content("mute");
        submit(window);
        EXPECT_FALSE(ui(window).status_text->shows_markdown());
        EXPECT_EQ(ui(window).status_text->toPlainText(), QStringLiteral("Action: mute"));
    }
}

// The first line of `status` tells where the request came from and in which mode. The test takes
// that line out and expects it above the progress text too.
struct OtherCallerCase {
    const char* name;
    Origin origin;
    CommandType type;
    std::string sentence;
    std::string intent;
    std::string status;  // the response box once the request has ended
};

class OtherCallerTest : public SubmitTest, public testing::WithParamInterface<OtherCallerCase> {};

// A request from --say or D-Bus says above its text where it came from, in which mode and what it is,
// while the sentence box keeps what the user was typing, cursor and selection too.
TEST_P(OtherCallerTest, SaysWhereItCameFromAndLeavesTheSentenceBoxAlone) {
    // The half-typed sentence has "the" selected, positions 4 to 7. A request from elsewhere must
    // change neither the text nor the selection, nor the mode chosen in the window, even where the
    // request itself uses another one.
    const OtherCallerCase& c = GetParam();
    server_.queue_content(c.intent);
    Main_GUI& window = open_window("DDC/CI");
    QPlainTextEdit* box = ui(window).input_text;
    box->setPlainText(QStringLiteral("set the contr"));
    QTextCursor cursor = box->textCursor();
    cursor.setPosition(4);
    cursor.setPosition(7, QTextCursor::KeepAnchor);
    box->setTextCursor(cursor);

    std::string while_running;
    // The lambda refers to a local variable, so the connection is kept and undone below. Left in
    // place, a later request could write to a variable that no longer exists.
    const QMetaObject::Connection started =
        QObject::connect(assistant_.get(), &Assistant::started, [&] { while_running = status(window); });
    testing::internal::CaptureStdout();
    run_request_of(window, [&] { assistant_->submit(Request{c.sentence, c.type, c.origin}); });
    testing::internal::GetCapturedStdout();
    QObject::disconnect(started);

    // Takes the first line together with its newline, for example "From D-Bus (DDC/CI): mute
    // it\n", so that the progress text can be put right after it.
    const std::string origin = c.status.substr(0, c.status.find('\n') + 1);
    EXPECT_EQ(while_running, origin + "Processing...");
    EXPECT_EQ(status(window), c.status);
    EXPECT_EQ(box->toPlainText(), QStringLiteral("set the contr"));
    EXPECT_EQ(box->textCursor().selectionStart(), 4);
    EXPECT_EQ(box->textCursor().selectionEnd(), 7);
    EXPECT_EQ(window.command_type_var(), "DDC/CI");
}

INSTANTIATE_TEST_SUITE_P(
    Callers, OtherCallerTest,
    testing::Values(OtherCallerCase{"CommandLine", Origin::command_line, CommandType::rs232, " power off\n",
                                    "power off",
                                    "From the command line (RS232): power off\nAction: power off"},
                    OtherCallerCase{"DBus", Origin::dbus, CommandType::ddc_ci, "mute it", "mute",
                                    "From D-Bus (DDC/CI): mute it\nAction: mute\n" + NOTHING_SENT}),
    [](const testing::TestParamInfo<OtherCallerCase>& info) { return std::string(info.param.name); });

// The window with the tool calls switched on.
class ToolCallWindowTest : public SubmitTest {
protected:
    // Writes the settings before it opens the window, because tool calls have to be on from the
    // start. LOCAL_COMMANDS is added only on request and is otherwise missing, which counts as
    // off.
    Main_GUI& open_tool_window(const char* mode, bool local_commands = false) {
        SettingsRecord settings = service_record(server_.url());
        settings["SERIAL_PORT"] = pty_.slave_path();
        settings["INTENT_TOOLS"] = true;
        if (local_commands) settings["LOCAL_COMMANDS"] = true;
        write_config(settings.dump());
        return open_window(mode);
    }

    // Submits `sentence` and gives what the response box shows then.
    std::string say(Main_GUI& window, const char* sentence) {
        ui(window).input_text->setPlainText(QString::fromUtf8(sentence));
        testing::internal::CaptureStdout();
        submit(window);
        testing::internal::GetCapturedStdout();
        return status(window);
    }
};

// Where no monitor answers, each action of the request says so, and why only once: under the first.
TEST_F(ToolCallWindowTest, TheAdviceForNoMonitorIsGivenOnceARequest) {
    // One reply carries three tool calls, and with no monitor all three fail. Each gets its action
    // line and its error, but the longer advice appears once, under the first.
    monitors_.monitors.clear();
    server_.queue(ScriptedReply::tool_calls({{"set_feature", R"({"feature": "brightness", "value": 40})"},
                                             {"set_power", R"({"state": "off"})"},
                                             {"set_mute", R"({"muted": true})"}}));
    Main_GUI& window = open_tool_window("DDC/CI");
    // Worked out at run time with the same functions the program has, because the reason for
    // finding no monitor depends on the machine the test runs on.
    const std::string advice = ResponseText::diagnosis_text(diagnose_no_monitor());
    const std::string none = "Error: No DDC/CI monitor found.";
    EXPECT_EQ(say(window, "dim it, then off and quiet"), "Action: Set brightness to 40\n" + none + "\n" +
                                                             advice + "\nAction: power off\n" + none +
                                                             "\nAction: mute\n" + none);

    // The next request gives it again.
    server_.queue(ScriptedReply::tool_calls({{"set_power", R"({"state": "on"})"}}));
    EXPECT_EQ(say(window, "on"), "Action: power on\n" + none + "\n" + advice);
}

// `tool_paragraph` tells whether the list must be followed by the text on tool calls. `reply` is
// queued in every case, even where the sentence is matched locally and the reply is never fetched.
struct ToolListCase {
    const char* name;
    const char* mode;
    bool local_commands;
    ScriptedReply reply;
    bool tool_paragraph;
};

class ToolCommandListTest : public ToolCallWindowTest, public testing::WithParamInterface<ToolListCase> {};

// With tool calls, the command list says what they add; where they are not used it is the list alone.
TEST_P(ToolCommandListTest, SaysWhatToolCallsAddWhereTheyAreUsed) {
    // Tool calls are switched on in all the cases. In serial mode the service still answers in
    // plain text and the list stands alone, while over DDC/CI the paragraph follows even if the
    // list was matched locally and the service was not asked.
    const ToolListCase& c = GetParam();
    server_.queue(c.reply);
    Main_GUI& window = open_tool_window(c.mode, c.local_commands);
    const std::string list = provide_command_list();
    EXPECT_EQ(say(window, "command list"),
              c.tool_paragraph ? list + "\n" + ResponseText::tool_calls_text() : list);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ToolCommandListTest,
    testing::Values(ToolListCase{"AskedOfTheService", "DDC/CI", false,
                                 ScriptedReply::tool_calls({{"show_command_list", "{}"}}), true},
                    ToolListCase{"MatchedLocally", "DDC/CI", true, ScriptedReply::content("unused"), true},
                    ToolListCase{"SerialMode", "RS232", false, ScriptedReply::content("command list"),
                                 false}),
    [](const testing::TestParamInfo<ToolListCase>& info) { return std::string(info.param.name); });

struct ToolKeyCase {
    const char* name;
    const char* sentence;
    bool local_commands;
    ScriptedReply reply;
    bool asked;       // the service got the sentence
    bool line_break;  // the request left the key to the sentence box
};

// Google Test finds this by the type of its argument and prints the case by name in its messages.
// Without it, a struct it cannot print is shown as raw bytes.
void PrintTo(const ToolKeyCase& c, std::ostream* os) { *os << c.name; }

class ToolReturnKeyTest : public ToolCallWindowTest, public testing::WithParamInterface<ToolKeyCase> {};

// A tool request that goes its way uses the Return key up whatever the service answered, as a chat turn
// does; one that fails leaves the key to the box, and so does a list answered without the service.
TEST_P(ToolReturnKeyTest, UsesTheKeyForARequestThatWentItsWay) {
    // Two things are checked apart: whether the service was asked at all, and who got the Return
    // key. The status is added to the message, since it usually tells why the key went the other
    // way.
    const ToolKeyCase& c = GetParam();
    server_.queue(c.reply);
    Main_GUI& window = open_tool_window("DDC/CI", c.local_commands);
    ui(window).input_text->setPlainText(QString::fromUtf8(c.sentence));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool line_break = press_return(window);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(line_break, c.line_break) << status(window);
    EXPECT_EQ(server_.requests().size(), c.asked ? 1u : 0u);
}

// The same list can go either way: fetched through a tool call it uses the key up, typed as
// "monitor list" it is answered without the service and leaves the key. A refused call such as
// "explode" still uses it up. Only the case in which the service itself fails was asked and still
// leaves the key to the box.
INSTANTIATE_TEST_SUITE_P(
    Requests, ToolReturnKeyTest,
    testing::Values(
        ToolKeyCase{"CallsCarriedOut", "dim it", false,
                    ScriptedReply::tool_calls({{"set_feature", R"({"feature": "brightness", "value": 40})"}}),
                    true, false},
        ToolKeyCase{"MonitorListAskedOfTheService", "which monitors are there?", false,
                    ScriptedReply::tool_calls({{"list_monitors", "{}"}}), true, false},
        ToolKeyCase{"MonitorListTyped", "monitor list", false, ScriptedReply::content("unused"), false, true},
        ToolKeyCase{"CommandListMatchedLocally", "command list", true, ScriptedReply::content("unused"),
                    false, true},
        ToolKeyCase{"TextAnswer", "hello", false, ScriptedReply::content("Hi there."), true, false},
        ToolKeyCase{"CallsRefused", "explode", false, ScriptedReply::tool_calls({{"explode", "{}"}}), true,
                    false},
        ToolKeyCase{"ServiceFails", "dim it", false,
                    ScriptedReply::raw(500, R"({"error": {"message": "down"}})", "application/json"), true,
                    true}),
    [](const testing::TestParamInfo<ToolKeyCase>& info) { return std::string(info.param.name); });

// The kind of Markdown block a reply starts with. Each kind leaves a different mark on the text
// block, and the test checks three of them; a paragraph has none of the three.
enum class Opening { heading, list, code, paragraph };

struct MarkdownReplyCase {
    const char* name;
    std::string bot;
    std::string reply;
    Opening opening;
    std::string first_block;  // the reply's first block as shown
};

class MarkdownReplyTest : public SubmitTest, public testing::WithParamInterface<MarkdownReplyCase> {};

// The bot's name stands in bold on a line of its own, so that whatever the reply opens with is formatted;
// the text as received, copied or asked for on the command line, is still "{bot}: {reply}".
TEST_P(MarkdownReplyTest, TheBotsNameStandsAboveTheFormattedReply) {
    // The reply must start in a block of its own below the name. If the name stood in front of it
    // on the same line, marks that count only at the start of a line, such as "# " or "- ", would
    // not be formatted.
    const MarkdownReplyCase& c = GetParam();
    SettingsRecord settings = service_record(server_.url());
    settings["LLM_BOT"] = c.bot;
    write_config(settings.dump());
    server_.queue_content("chat mode");
    server_.queue_content(c.reply);
    Main_GUI& window = open_window("DDC/CI");
    submit(window);

    EXPECT_EQ(status(window), c.bot + ": " + c.reply);
    ASSERT_TRUE(ui(window).status_text->shows_markdown());
    const QTextBlock name = ui(window).status_text->document()->firstBlock();
    EXPECT_EQ(name.text().toStdString(), c.bot + ":");
    // Looks at the first run of characters in the name's line. At least bold is asked for, so a
    // heavier weight would pass too.
    EXPECT_GE(name.begin().fragment().charFormat().fontWeight(), QFont::Bold);
    const QTextBlock first = name.next();
    EXPECT_EQ(first.text().toStdString(), c.first_block);
    // These three checks exclude one another: each must hold for its own kind of opening and fail
    // for the rest, so a list shown as a heading, or a paragraph shown as code, is caught.
    EXPECT_EQ(first.blockFormat().headingLevel(), c.opening == Opening::heading ? 1 : 0);
    EXPECT_EQ(first.textList() != nullptr, c.opening == Opening::list);
    EXPECT_EQ(first.blockFormat().hasProperty(QTextFormat::BlockCodeFence), c.opening == Opening::code);
}

// `first_block` is the text without its marks: "# Hi" is shown as "Hi" and "Hello **there**" as
// "Hello there". In the last case the name contains an underscore, an asterisk and brackets, which
// would disappear or change the format if they were read as Markdown.
INSTANTIATE_TEST_SUITE_P(
    Replies, MarkdownReplyTest,
    testing::Values(
        MarkdownReplyCase{"Heading", "fake-model", "# DDC/CI in short\n\nIt sets the monitor.",
                          Opening::heading, "DDC/CI in short"},
        MarkdownReplyCase{"List", "fake-model", "- brightness\n- contrast", Opening::list, "brightness"},
        MarkdownReplyCase{"CodeBlock", "fake-model", "```sh\nsudo modprobe i2c-dev\n```", Opening::code,
                          "sudo modprobe i2c-dev"},
        MarkdownReplyCase{"Paragraph", "fake-model", "Hello **there**", Opening::paragraph, "Hello there"},
        // Markdown's own characters in the name are shown as they are.
        MarkdownReplyCase{"NameWithMarkdownCharacters", "gpt_4*mini [beta]", "# Hi", Opening::heading, "Hi"}),
    [](const testing::TestParamInfo<MarkdownReplyCase>& info) { return std::string(info.param.name); });

// Clear during a request stops it first; the request's end is shown in the cleared window.
TEST_F(SubmitTest, ClearDuringARequestCancelsIt) {
    // The long delay makes sure that the request is still waiting for its intent when Clear is
    // called, so it can end only by being cancelled.
    server_.queue(delayed("chat mode", SLOW_REPLY));
    Main_GUI& window = open_window("RS232");
    window.submit_command();
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.requests().size() == 1; }, REQUEST_LIMIT_MS));
    testing::internal::CaptureStdout();
    window.clear_command();
    // The sentence is gone as soon as clear_command() returns, while the request may still be
    // ending. The cancellation text therefore reaches the box after it was cleared, and that is
    // what the last status check expects.
    EXPECT_TRUE(ui(window).input_text->toPlainText().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.request_running(); }, REQUEST_LIMIT_MS));
    QCoreApplication::processEvents();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status(window), "Error: Request cancelled.");
    EXPECT_EQ(pty_.received(), "");
}

}  // namespace
