// SPDX-License-Identifier: GPL-3.0-or-later
#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "display/serial_link.h"
#include "support/pty_controller.h"
#include "support/serial_exchange.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* SERIAL_ERROR = "[ERROR] Serial port communication failed: ";
const std::string POWER_ON = "\xC8\x31";

std::string sent_line(const std::string& port) { return ::sent_line("c8 31", "power on", port); }

Exchange send_power_on(const std::string& port) { return exchange(port, "power on", POWER_ON); }

[[maybe_unused]] testing::Environment* const qt_environment =
    testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

// A controller on a pty.
class ControllerFaultTest : public testing::Test {
protected:
    PtyController pty_;
};

// The port is named by a link, as a udev by-id name is, which goes with the device and comes back with
// it; the pty's own path may belong to someone else's pty once its master is closed, so the program
// never sees that path again.
TEST_F(ControllerFaultTest, ControllerGoneBetweenCommandsFailsOnlyTheCommandsMeanwhile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string link = dir.filePath("tarsel-controller").toStdString();
    fs::create_symlink(pty_.slave_path(), link);
    pty_.answer_commands(2, "OK!");
    Exchange exchange = send_power_on(link);
    EXPECT_TRUE(exchange.sent);
    EXPECT_EQ(exchange.console, sent_line(link) + "[INFO] Response: 4f 4b 21\n");
    EXPECT_FALSE(pty_.slave_held_open());

    pty_.close_peer();
    fs::remove(link);
    exchange = send_power_on(link);
    EXPECT_FALSE(exchange.sent);
    EXPECT_FALSE(exchange.error.empty());
    EXPECT_EQ(exchange.console, SERIAL_ERROR + exchange.error + "\n");

    pty_.reopen();
    fs::create_symlink(pty_.slave_path(), link);
    pty_.answer_commands(2, "OK!");
    exchange = send_power_on(link);
    EXPECT_TRUE(exchange.sent);
    EXPECT_EQ(exchange.console, sent_line(link) + "[INFO] Response: 4f 4b 21\n");
    EXPECT_EQ(pty_.received(), POWER_ON);
    EXPECT_FALSE(pty_.slave_held_open());
}

struct HangUpCase {
    const char* name;
    bool answers_first;
};

class HangUpTest : public ControllerFaultTest, public testing::WithParamInterface<HangUpCase> {};

// A hung-up line reads as end of file, which the serial facility reports as a read failure without a
// system reason of its own. An answer written just before the hang-up is discarded with the line.
TEST_P(HangUpTest, ControllerHangingUpDuringTheWaitIsAFailureAndTheNextCommandWorks) {
    if (GetParam().answers_first) pty_.answer_commands(2, "OK!");
    pty_.hang_up_after(2);
    const std::string port = pty_.slave_path();
    Exchange exchange = send_power_on(port);
    EXPECT_TRUE(pty_.hung_up());
    EXPECT_EQ(pty_.received(), POWER_ON);
    EXPECT_FALSE(exchange.sent);
    EXPECT_EQ(exchange.error, "The controller closed the line");
    EXPECT_EQ(exchange.console, sent_line(port) + SERIAL_ERROR + exchange.error + "\n");
    EXPECT_FALSE(pty_.slave_held_open());

    pty_.reopen();
    pty_.answer_commands(2, "OK!");
    exchange = send_power_on(pty_.slave_path());
    EXPECT_TRUE(exchange.sent);
    EXPECT_EQ(exchange.console, sent_line(pty_.slave_path()) + "[INFO] Response: 4f 4b 21\n");
    EXPECT_EQ(pty_.received(), POWER_ON);
}

INSTANTIATE_TEST_SUITE_P(Controller, HangUpTest,
                         testing::Values(HangUpCase{"Silent", false}, HangUpCase{"AfterAnswering", true}),
                         [](const testing::TestParamInfo<HangUpCase>& info) { return info.param.name; });

}  // namespace
