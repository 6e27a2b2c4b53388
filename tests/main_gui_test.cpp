#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <gmock/gmock.h>

#include "app/led_indicator.h"
#include "display/command_set.h"
#include "support/window_fixture.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

const QColor BLUE(u"blue");
const QColor GREY(u"grey");

template <typename Widget>
Widget* find_by_text(const QWidget& root, const QString& text) {
    for (Widget* widget : root.findChildren<Widget*>()) {
        if (widget->text() == text) return widget;
    }
    return nullptr;
}

std::vector<QString> combobox_choices(const QComboBox& box) {
    std::vector<QString> choices;
    for (int i = 0; i < box.count(); ++i) choices.push_back(box.itemText(i));
    return choices;
}

std::string read_config_file() {
    QFile file(QStringLiteral("app_config.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

using MainWindowTest = WindowTest;

TEST_F(MainWindowTest, OpensWithTitleSizeAndEveryPartOfTheLayout) {
    Main_GUI& window = make_window();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    EXPECT_EQ(window.windowTitle(), "AI TL controller v2.3");
    EXPECT_EQ(window.size(), QSize(800, 700));
    const QSize minimum = window.minimumSizeHint();
    EXPECT_LE(minimum.width(), 800);
    EXPECT_LE(minimum.height(), 700);

    for (const char* label : {"LLM URL:", "API Key:", "Bot Name:", "Select COM Port:", "Enter your sentence:",
                              "Response:", "Action taken:"}) {
        EXPECT_NE(find_by_text<QLabel>(window, label), nullptr) << label;
    }
    for (const char* button : {"Save API Settings", "Refresh Ports", "Set Port", "Submit", "Clear"}) {
        EXPECT_NE(find_by_text<QPushButton>(window, button), nullptr) << button;
    }
    std::vector<QString> boxes;
    for (const QGroupBox* box : window.findChildren<QGroupBox*>()) boxes.push_back(box->title());
    EXPECT_THAT(boxes, ElementsAre("API Configuration", "Port Configuration"));

    EXPECT_EQ(ui(window).ddc_ci_radio->text(), "DDC/CI command");
    EXPECT_EQ(ui(window).rs232_radio->text(), "RS232 command");
    EXPECT_EQ(window.command_type_var(), "DDC/CI");
    EXPECT_TRUE(ui(window).status_text->isReadOnly());
    EXPECT_FALSE(ui(window).input_text->isReadOnly());
    EXPECT_TRUE(ui(window).port_combobox->lineEdit()->isReadOnly());

    // The sections stack in this order, top to bottom.
    auto top_of = [&](const QWidget* widget) { return widget->mapTo(&window, QPoint(0, 0)).y(); };
    EXPECT_LT(top_of(ui(window).url_entry), top_of(ui(window).input_text));
    EXPECT_LT(top_of(ui(window).input_text), top_of(ui(window).submit_button));
    EXPECT_EQ(top_of(ui(window).submit_button), top_of(ui(window).clear_button));
    EXPECT_LT(ui(window).submit_button->mapTo(&window, QPoint(0, 0)).x(),
              ui(window).clear_button->mapTo(&window, QPoint(0, 0)).x());
    EXPECT_LT(top_of(ui(window).submit_button), top_of(ui(window).status_text));
    EXPECT_LT(top_of(ui(window).status_text), top_of(window.led_widgets().front().canvas));
}

TEST_F(MainWindowTest, LabelsNameTheirEntriesForAssistiveTechnology) {
    Main_GUI& window = make_window();
    const std::pair<const char*, QWidget*> pairs[] = {{"LLM URL:", ui(window).url_entry},
                                                      {"API Key:", ui(window).key_entry},
                                                      {"Bot Name:", ui(window).bot_entry},
                                                      {"Select COM Port:", ui(window).port_combobox}};
    for (const auto& [text, entry] : pairs) {
        const QLabel* label = find_by_text<QLabel>(window, text);
        ASSERT_NE(label, nullptr) << text;
        EXPECT_EQ(label->buddy(), entry) << text;
    }
}

TEST_F(MainWindowTest, HasOneGreyLedPerFixedCommandFourALineInTableOrder) {
    Main_GUI& window = make_window();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    ASSERT_EQ(window.led_widgets().size(), COMMAND_MAP.size());
    for (std::size_t i = 0; i < COMMAND_MAP.size(); ++i) {
        const Main_GUI::Led& led = window.led_widgets()[i];
        EXPECT_EQ(led.keyword, COMMAND_MAP[i].keyword);
        EXPECT_EQ(led.canvas->size(), QSize(20, 20));
        EXPECT_EQ(led.canvas->color(), GREY);
        EXPECT_NE(find_by_text<QLabel>(window, QString::fromUtf8(COMMAND_MAP[i].keyword.data(),
                                                                 COMMAND_MAP[i].keyword.size())),
                  nullptr);
        // Reading order: left to right within a line of four, lines top to bottom.
        if (i == 0) continue;
        const QPoint here = led.canvas->mapTo(&window, QPoint(0, 0));
        const QPoint before = window.led_widgets()[i - 1].canvas->mapTo(&window, QPoint(0, 0));
        if (i % 4 == 0) {
            EXPECT_GT(here.y(), before.y()) << led.keyword;
        } else {
            EXPECT_EQ(here.y(), before.y()) << led.keyword;
            EXPECT_GT(here.x(), before.x()) << led.keyword;
        }
    }
}

TEST_F(MainWindowTest, UpdateLedsLightsOnlyTheNamedKeyword) {
    Main_GUI& window = make_window();
    window.update_leds("volume max");
    for (const Main_GUI::Led& led : window.led_widgets()) {
        EXPECT_EQ(led.canvas->color(), led.keyword == "volume max" ? BLUE : GREY) << led.keyword;
    }
    for (const std::optional<std::string_view> label :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"read temperature"}}) {
        window.update_leds("mute");
        window.update_leds(label);
        for (const Main_GUI::Led& led : window.led_widgets()) EXPECT_EQ(led.canvas->color(), GREY) << led.keyword;
    }
}

TEST_F(MainWindowTest, UpdateStatusTextReplacesTheTextAndStaysReadOnly) {
    Main_GUI& window = make_window();
    window.update_status_text("first");
    window.update_status_text("second\nline");
    EXPECT_EQ(ui(window).status_text->toPlainText(), "second\nline");
    EXPECT_TRUE(ui(window).status_text->isReadOnly());
}

TEST_F(MainWindowTest, ClearEmptiesBothBoxesAndGreysEveryLed) {
    Main_GUI& window = make_window();
    ui(window).input_text->setPlainText("power on");
    window.update_status_text("Action: power on");
    window.update_leds("power on");

    window.clear_command();  // no reset pending

    EXPECT_EQ(ui(window).input_text->toPlainText(), "");
    EXPECT_EQ(ui(window).status_text->toPlainText(), "");
    EXPECT_FALSE(window.timer_id().has_value());
    for (const Main_GUI::Led& led : window.led_widgets()) EXPECT_EQ(led.canvas->color(), GREY);
}

TEST_F(MainWindowTest, ShowsSettingsFromTheFileWithTheKeyMasked) {
    write_config(R"({"LLM_URL": "http://127.0.0.1:9/v1/chat/completions", "LLM_API_KEY": "sk-abc",)"
                 R"( "LLM_BOT": "my-bot", "SERIAL_PORT": "/dev/ttyUSB7"})");
    Main_GUI& window = make_window();
    EXPECT_EQ(ui(window).url_entry->text(), "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_EQ(ui(window).key_entry->text(), "sk-abc");
    EXPECT_EQ(ui(window).key_entry->displayText(), "******");
    EXPECT_EQ(ui(window).bot_entry->text(), "my-bot");
    EXPECT_EQ(window.serial_port_var(), "/dev/ttyUSB7");
}

TEST_F(MainWindowTest, SettingsThatAreNotTextStillBuildTheWindow) {
    write_config(R"({"LLM_URL": null, "LLM_API_KEY": 42, "LLM_BOT": ["a"], "SERIAL_PORT": null})");
    Main_GUI& window = make_window();
    EXPECT_EQ(ui(window).url_entry->text(), "");
    EXPECT_EQ(ui(window).key_entry->text(), "42");
    EXPECT_EQ(ui(window).bot_entry->text(), R"(["a"])");
    EXPECT_EQ(window.serial_port_var(), "");
}

struct PortCase {
    const char* name;
    const char* saved;  // the "SERIAL_PORT" in the file, or nullptr for no file
    std::vector<std::string> ports;
    std::string shown;
    std::vector<QString> choices;
    std::string shown_before_paint;
};

class PortListTest : public WindowTest, public testing::WithParamInterface<PortCase> {};

TEST_P(PortListTest, StartsWithTheSavedPortOrTheFirstEnumeratedOne) {
    const PortCase& c = GetParam();
    if (c.saved) write_config(std::string(R"({"SERIAL_PORT": )") + c.saved + "}");
    ports_ = c.ports;
    Main_GUI& window = make_window();
    // The saved port is shown at once; the system is asked for its ports only once the window is painted.
    EXPECT_EQ(window.serial_port_var(), c.shown_before_paint);
    EXPECT_EQ(port_listings_, 0);
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return port_listings_ == 1; }, 10000));
    EXPECT_EQ(window.serial_port_var(), c.shown);
    EXPECT_EQ(combobox_choices(*ui(window).port_combobox), c.choices);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortListTest,
    testing::Values(PortCase{"NoPortFirstStart", nullptr, {}, "None Selected", {}, "None Selected"},
                    PortCase{"SavedPortPresent",
                             R"("/dev/ttyUSB1")",
                             {"/dev/ttyUSB0", "/dev/ttyUSB1"},
                             "/dev/ttyUSB1",
                             {"/dev/ttyUSB0", "/dev/ttyUSB1"},
                             "/dev/ttyUSB1"},
                    PortCase{"SavedPortAbsent", R"("/dev/ttyUSB9")", {"/dev/ttyUSB0"}, "/dev/ttyUSB0",
                             {"/dev/ttyUSB0"}, "/dev/ttyUSB9"},
                    PortCase{"SavedPortNoPorts", R"("/dev/ttyUSB9")", {}, "/dev/ttyUSB9", {}, "/dev/ttyUSB9"},
                    PortCase{"NullPortWithPorts", "null", {"/dev/ttyACM0"}, "/dev/ttyACM0", {"/dev/ttyACM0"}, ""},
                    PortCase{"NullPortNoPorts", "null", {}, "", {}, ""}),
    [](const testing::TestParamInfo<PortCase>& info) { return info.param.name; });

TEST_F(MainWindowTest, RefreshPortsFollowsTheSystemButNeverTheSavedSetting) {
    write_config(R"({"SERIAL_PORT": "/dev/ttyUSB1"})");
    ports_ = {"/dev/ttyUSB1"};
    Main_GUI& window = make_window();

    ports_ = {"/dev/ttyUSB2", "/dev/ttyUSB3"};
    window.refresh_ports();
    EXPECT_EQ(window.serial_port_var(), "/dev/ttyUSB2");
    EXPECT_EQ(window.config_data()["SERIAL_PORT"], "/dev/ttyUSB1");

    ports_ = {};
    window.refresh_ports();
    EXPECT_TRUE(combobox_choices(*ui(window).port_combobox).empty());
    EXPECT_EQ(window.serial_port_var(), "/dev/ttyUSB2");
    EXPECT_EQ(window.config_data()["SERIAL_PORT"], "/dev/ttyUSB1");
}

TEST_F(MainWindowTest, RefreshPortsButtonFillsTheList) {
    Main_GUI& window = make_window();
    ports_ = {"/dev/ttyUSB0"};
    QTest::mouseClick(ui(window).refresh_ports_button, Qt::LeftButton);
    EXPECT_EQ(combobox_choices(*ui(window).port_combobox), std::vector<QString>{"/dev/ttyUSB0"});
    EXPECT_EQ(window.serial_port_var(), "/dev/ttyUSB0");
}

TEST_F(MainWindowTest, SaveApiSettingsStoresTheEntriesAsTyped) {
    Main_GUI& window = make_window();
    ui(window).url_entry->setText(" http://127.0.0.1:1/v1/chat/completions ");
    ui(window).key_entry->setText("");
    ui(window).bot_entry->setText("bot-\u00e9");
    testing::internal::CaptureStdout();
    QTest::mouseClick(ui(window).save_api_button, Qt::LeftButton);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Settings saved to app_config.json\n");

    EXPECT_EQ(ui(window).status_text->toPlainText(), "LLM setting saved");
    EXPECT_EQ(window.config_data()["LLM_URL"], " http://127.0.0.1:1/v1/chat/completions ");
    EXPECT_EQ(window.config_data()["LLM_API_KEY"], "");
    const Settings saved = load_config();
    EXPECT_EQ(saved, window.config_data());
    EXPECT_THAT(read_config_file(), HasSubstr(R"("LLM_BOT": "bot-\u00e9")"));
    EXPECT_TRUE(warnings_.warnings().empty());
}

TEST_F(MainWindowTest, FailedSavesKeepTheValuesAndSayWhatFailed) {
    Main_GUI& window = make_window();
    ports_ = {"/dev/ttyUSB4"};
    window.refresh_ports();
    // A directory where the file should be cannot be replaced, whoever runs the test.
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("app_config.json")));
    ui(window).key_entry->setText("new-key");

    testing::internal::CaptureStdout();
    window.save_api_settings();
    window.set_serial_port();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(window.config_data()["LLM_API_KEY"], "new-key");
    EXPECT_EQ(window.config_data()["SERIAL_PORT"], "/dev/ttyUSB4");
    EXPECT_EQ(ui(window).status_text->toPlainText(), "Error saving serial port");
    EXPECT_THAT(out, HasSubstr("Failed to save configuration file: "));
    const Warning save_error{"Save Error", "Please install the application to another folder with access rights"};
    EXPECT_THAT(warnings_.warnings(), ElementsAre(save_error, save_error));

    QDir().rmdir(QStringLiteral("app_config.json"));
    window.save_api_settings();
    EXPECT_EQ(ui(window).status_text->toPlainText(), "LLM setting saved");
}

TEST_F(MainWindowTest, SetPortRefusesNoneSelectedAndSavesARealPort) {
    Main_GUI& window = make_window();
    window.update_status_text("before");
    testing::internal::CaptureStdout();
    window.set_serial_port();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Port set to: None Selected\nInvalid port selected.\n");
    EXPECT_EQ(ui(window).status_text->toPlainText(), "before");
    EXPECT_FALSE(QFile::exists(QStringLiteral("app_config.json")));

    ports_ = {"/dev/ttyUSB0"};
    window.refresh_ports();
    testing::internal::CaptureStdout();
    QTest::mouseClick(ui(window).set_port_button, Qt::LeftButton);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Port set to: /dev/ttyUSB0\nSettings saved to app_config.json\n");
    EXPECT_EQ(ui(window).status_text->toPlainText(), "Serial port saved");
    EXPECT_EQ(load_config()["SERIAL_PORT"], "/dev/ttyUSB0");
}

TEST_F(MainWindowTest, SetPortSavesAPortThatHasLeftTheSystem) {
    write_config(R"({"SERIAL_PORT": "/dev/ttyUSB5"})");
    Main_GUI& window = make_window();  // no port on the system: the saved name stays shown
    window.set_serial_port();
    EXPECT_EQ(ui(window).status_text->toPlainText(), "Serial port saved");
    EXPECT_EQ(load_config()["SERIAL_PORT"], "/dev/ttyUSB5");
}

}  // namespace
