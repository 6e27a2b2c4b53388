#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <filesystem>
#include <memory>
#include <string>

#include "display/serial_link.h"
#include "support/pty_controller.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* SERIAL_ERROR = "[ERROR] Serial port communication failed: ";
const std::string POWER_ON = "\xC8\x31";

std::string sent_line(const std::string& port) {
    return "[INFO] Sent: c8 31 for intent 'power on' to Tarsel controller (" + port + ")\n";
}

struct Exchange {
    bool result;
    std::string out;
    std::string error;
};

Exchange send_power_on(const std::string& port) {
    Settings config = DEFAULTS;
    config["SERIAL_PORT"] = port;
    Exchange exchange;
    testing::internal::CaptureStdout();
    exchange.result = send_rz7152_command(config, "power on", POWER_ON, &exchange.error);
    exchange.out = testing::internal::GetCapturedStdout();
    return exchange;
}

// A controller on a pty, with the application object the program has while it talks to the port.
class ControllerFaultTest : public testing::Test {
protected:
    void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

    int argc_ = 1;
    char name_[16] = "controller";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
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
    EXPECT_TRUE(exchange.result);
    EXPECT_EQ(exchange.out, sent_line(link) + "[INFO] Response: 4f 4b 21\n");
    EXPECT_FALSE(pty_.slave_held_open());

    pty_.close_peer();
    fs::remove(link);
    exchange = send_power_on(link);
    EXPECT_FALSE(exchange.result);
    EXPECT_FALSE(exchange.error.empty());
    EXPECT_EQ(exchange.out, SERIAL_ERROR + exchange.error + "\n");

    pty_.reopen();
    fs::create_symlink(pty_.slave_path(), link);
    pty_.answer_commands(2, "OK!");
    exchange = send_power_on(link);
    EXPECT_TRUE(exchange.result);
    EXPECT_EQ(exchange.out, sent_line(link) + "[INFO] Response: 4f 4b 21\n");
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
    EXPECT_FALSE(exchange.result);
    EXPECT_EQ(exchange.error, "The controller closed the line");
    EXPECT_EQ(exchange.out, sent_line(port) + SERIAL_ERROR + exchange.error + "\n");
    EXPECT_FALSE(pty_.slave_held_open());

    pty_.reopen();
    pty_.answer_commands(2, "OK!");
    exchange = send_power_on(pty_.slave_path());
    EXPECT_TRUE(exchange.result);
    EXPECT_EQ(exchange.out, sent_line(pty_.slave_path()) + "[INFO] Response: 4f 4b 21\n");
    EXPECT_EQ(pty_.received(), POWER_ON);
}

INSTANTIATE_TEST_SUITE_P(Controller, HangUpTest,
                         testing::Values(HangUpCase{"Silent", false}, HangUpCase{"AfterAnswering", true}),
                         [](const testing::TestParamInfo<HangUpCase>& info) { return info.param.name; });

}  // namespace
