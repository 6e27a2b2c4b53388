// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_gui.h"
#include "support/fake_monitors.h"
#include "support/warning_recorder.h"
#include "support/window_widgets.h"
#include "support/working_directory.h"

// The one QApplication of a test process; widget tests run with QT_QPA_PLATFORM=offscreen. It is never
// destroyed: Qt's input devices must not outlive it, and at exit they are torn down after statics.
inline QApplication& test_application() {
    static int argc = 1;
    static char name[] = "aitl-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Each test runs in an empty working directory of its own, where the window keeps app_config.json,
// with warnings recorded, fake monitors and a port list the test sets.
class WindowTest : public ::testing::Test {
protected:
    static constexpr int REQUEST_LIMIT_MS = 60000;

    void SetUp() override { test_application(); }

    void TearDown() override {
        window_.reset();
        assistant_.reset();
    }

    // The assistant reads the settings file of the working directory when it is made, as at start.
    // `session`, when given, stands for the fixture's own.
    Main_GUI& make_window(ChatSession* session = nullptr) {
        window_.reset();
        assistant_ = std::make_unique<Assistant>(session ? *session : session_, monitors_);
        window_ = std::make_unique<Main_GUI>(*assistant_, [this] {
            ++port_listings_;
            return ports_;
        });
        return *window_;
    }

    // Waits for the request that `start` begins, if it begins one, to end; gives whether it consumed the
    // key press (a request that stopped at the settings checks does). The limit only keeps a broken test
    // from hanging: no request here comes near it.
    template <typename Start>
    static bool run_request_of(Main_GUI& window, Start start) {
        std::optional<bool> consumed;
        const QMetaObject::Connection connection =
            QObject::connect(&window, &Main_GUI::request_finished, [&](bool value) { consumed = value; });
        start();
        if (window.request_running()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return consumed.has_value(); }, REQUEST_LIMIT_MS));
        }
        QObject::disconnect(connection);
        return consumed.value_or(true);
    }

    // Submit as the button does, waiting for the request to end; gives whether it consumed the key.
    static bool submit(Main_GUI& window) {
        return run_request_of(window, [&] { window.submit_command(); });
    }

    // Presses Return (or the keypad's Enter) in the sentence box and says whether the box received its
    // line break, that is, whether the request left the key press unconsumed.
    static bool press_return(Main_GUI& window, Qt::Key key = Qt::Key_Return,
                             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        const QString before = ui(window).input_text->toPlainText();
        ui(window).input_text->setFocus();
        ui(window).input_text->moveCursor(QTextCursor::End);
        run_request_of(window, [&] { QTest::keyClick(ui(window).input_text, key, modifiers); });
        const QString after = ui(window).input_text->toPlainText();
        if (after == before) return false;
        EXPECT_EQ(after, before + "\n");
        return true;
    }

    // The response box's text as received: what it shows, less the places to break it adds.
    static std::string status(const Main_GUI& window) { return ui(window).status_text->text().toStdString(); }

    void write_config(const std::string& content) {
        QFile file(QStringLiteral("app_config.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content.data(), static_cast<qint64>(content.size()));
    }

    const TemporaryWorkingDirectory work_dir_;
    WarningRecorder warnings_;
    FakeMonitors monitors_;
    ChatSession session_;
    std::vector<std::string> ports_;
    int port_listings_ = 0;
    std::unique_ptr<Assistant> assistant_;
    std::unique_ptr<Main_GUI> window_;
};
