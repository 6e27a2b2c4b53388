// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/serial_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSerialPort>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "support/pty_controller.h"
#include "support/serial_exchange.h"

namespace {

// Sends short byte commands to a pseudo-terminal in place of a serial device, then compares the
// bytes arriving at its controller end, the console text and the error text with what is expected.
// The fixture gives each test its own terminal; a test sets up an answer or a second holder of the
// port first, and then runs the exchange. Port names that cannot be opened are tested without a
// terminal. The Qt environment is registered during static initialisation, so GoogleTest sets it
// up before the first test, and GoogleTest owns the pointer.
[[maybe_unused]] testing::Environment* const qt_environment =
    testing::AddGlobalTestEnvironment(new QtCoreEnvironment);

const std::string NO_RESPONSE = "[INFO] No response received.\n";

// The port's lock file is named after the path, so test processes running side by side each need their
// own missing path, or one sees the other's lock instead of the missing device.
std::string missing_port() { return "/nonexistent/serial_link_test_" + std::to_string(::getpid()) + "/tty"; }

// GoogleTest builds a new fixture object for each test, so unread bytes and scripted answers do
// not carry over from one test to the next.
class SerialLinkTest : public testing::Test {
protected:
    // Asks the pty at each call. A string kept from an earlier call has to be fetched again after
    // pty.reopen().
    std::string config() const { return pty.slave_path(); }

    PtyController pty;
};

struct CommandCase {
    const char* intent;
    // A std::string, because a command may hold zero bytes. The "raw line" case starts with one
    // and passes its length, 6; built from the bare literal it would be empty.
    std::string bytes;
    const char* hex;

    // GoogleTest finds this by argument-dependent lookup and prints the intent for a failing row,
    // rather than a dump of the object's bytes.
    friend void PrintTo(const CommandCase& row, std::ostream* out) { *out << row.intent; }
};

class SerialLinkCommandTest : public SerialLinkTest, public testing::WithParamInterface<CommandCase> {};

TEST_P(SerialLinkCommandTest, WritesTheCommandUnchangedAndLogsIt) {
    const CommandCase& row = GetParam();

    const Exchange result = exchange(config(), row.intent, row.bytes);

    EXPECT_TRUE(result.sent);
    EXPECT_EQ(pty.wait_for_bytes(row.bytes.size()), row.bytes);
    // No answer was scripted, so the sent line must be followed by the no-response line and
    // nothing else.
    EXPECT_EQ(result.console, sent_line(row.hex, row.intent, pty.slave_path()) + NO_RESPONSE);
    EXPECT_TRUE(result.error.empty());
    EXPECT_FALSE(pty.slave_held_open());
}

// Printable bytes are written as hex escapes too, because a hex escape takes in every hex digit
// that follows: "\xC81" would be one oversized escape, not C8 and then '1'.
INSTANTIATE_TEST_SUITE_P(
    ControllerCommands, SerialLinkCommandTest,
    testing::Values(CommandCase{"osd menu on", "\xF7", "f7"}, CommandCase{"power on", "\xC8\x31", "c8 31"},
                    CommandCase{"brightness max", "\x81\x36\x34", "81 36 34"},
                    CommandCase{"set brightness to 10", "\x81\x30\x61", "81 30 61"},
                    CommandCase{"contrast normal", "\x82\x61\x33\x34", "82 61 33 34"},
                    CommandCase{"mute", "\x80\x6D\x30", "80 6d 30"},
                    CommandCase{"set color temperature to srgb", "\xB3\x38", "b3 38"},
                    // Line-control and text-mode bytes must pass as data: no flow control, no translation.
                    CommandCase{"raw line", std::string("\x00\x0A\x0D\x11\x13\xFF", 6),
                                "00 0a 0d 11 13 ff"}));

// A port's name comes from the settings file and the system: on the console it cannot act on the
// terminal, in the line of a sent command or in that of a failure.
TEST_F(SerialLinkTest, PortNameIsWrittenEscaped) {
    const QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The name holds a real escape character and a real carriage return. The "[2J" after the
    // escape is printable text and is expected back unchanged.
    const std::string hostile = dir.path().toStdString() + "/tty\x1b[2J\r";
    // The link gives the working pty this name, so the first exchange succeeds under it. With
    // "-missing" appended nothing exists at the path, which produces the failure line.
    ASSERT_EQ(::symlink(pty.slave_path().c_str(), hostile.c_str()), 0);

    const Exchange sent = exchange(hostile, "power on", "\xC8\x31");
    const Exchange failed = exchange(hostile + "-missing", "power on", "\xC8\x31");

    EXPECT_TRUE(sent.sent);
    EXPECT_EQ(sent.console,
              sent_line("c8 31", "power on", dir.path().toStdString() + "/tty\\x1b[2J\\x0d") + NO_RESPONSE);
    EXPECT_FALSE(failed.sent);
    EXPECT_TRUE(failed.console.starts_with("[ERROR] Serial port communication failed: ")) << failed.console;
    // Only the absence of raw control bytes is checked here, since the rest of the message is not
    // pinned down.
    EXPECT_EQ(failed.console.find_first_of("\x1b\r"), std::string::npos) << failed.console;
}

TEST_F(SerialLinkTest, LogsTheBytesTheControllerAnswers) {
    // The 3 matches the length of the command sent below. The answer needs its explicit length as
    // well, or it would end at its zero byte and only 06 would be sent.
    pty.answer_commands(3, std::string("\x06\x00\xAB", 3));

    const Exchange result = exchange(config(), "brightness max", "\x81\x36\x34");

    EXPECT_TRUE(result.sent);
    EXPECT_EQ(result.console,
              sent_line("81 36 34", "brightness max", pty.slave_path()) + "[INFO] Response: 06 00 ab\n");
}

TEST_F(SerialLinkTest, BytesSentBeforeTheCommandAreNotItsResponse) {
    // Sent while the port is still closed, so these bytes are already waiting when the exchange
    // opens it. The expected response has no "ee ee" in it.
    pty.send("\xEE\xEE");
    pty.answer_commands(2, "\x01\x02\x03");

    const Exchange result = exchange(config(), "power on", "\xC8\x31");

    EXPECT_TRUE(result.sent);
    EXPECT_EQ(result.console,
              sent_line("c8 31", "power on", pty.slave_path()) + "[INFO] Response: 01 02 03\n");
}

TEST_F(SerialLinkTest, EachCommandOpensAndClosesThePort) {
    pty.answer_commands(2, "\x06");

    const Exchange first = exchange(config(), "power on", "\xC8\x31");
    // Checked between the exchanges as well as after them; a port left open by the first command
    // would otherwise go unnoticed until the end.
    EXPECT_FALSE(pty.slave_held_open());
    const Exchange second = exchange(config(), "power off", "\xC8\x30");
    EXPECT_FALSE(pty.slave_held_open());

    EXPECT_TRUE(first.sent);
    EXPECT_TRUE(second.sent);
    // Two commands of two bytes each, in the order sent.
    EXPECT_EQ(pty.wait_for_bytes(4), "\xC8\x31\xC8\x30");
    const std::string answer = "[INFO] Response: 06\n";
    EXPECT_EQ(first.console, sent_line("c8 31", "power on", pty.slave_path()) + answer);
    EXPECT_EQ(second.console, sent_line("c8 30", "power off", pty.slave_path()) + answer);
}

TEST_F(SerialLinkTest, ReadsThePortNameAtEachCall) {
    std::string port = config();
    const Exchange to_first = exchange(port, "power on", "\xC8\x31");
    EXPECT_TRUE(to_first.sent);
    EXPECT_EQ(pty.wait_for_bytes(2), "\xC8\x31");

    pty.reopen();
    port = pty.slave_path();
    const Exchange to_second = exchange(port, "power off", "\xC8\x30");

    EXPECT_TRUE(to_second.sent);
    EXPECT_EQ(pty.wait_for_bytes(2), "\xC8\x30");
    EXPECT_EQ(to_second.console, sent_line("c8 30", "power off", pty.slave_path()) + NO_RESPONSE);
}

TEST_F(SerialLinkTest, APortHeldByAnotherUserFails) {
    // The holder stays open until the end of the test, so the exchange meets a port that exists
    // but is taken.
    QSerialPort holder(QString::fromStdString(pty.slave_path()));
    ASSERT_TRUE(holder.open(QIODevice::ReadWrite)) << holder.errorString().toStdString();

    const Exchange result = exchange(config(), "power on", "\xC8\x31");

    EXPECT_FALSE(result.sent);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(result.console, "[ERROR] Serial port communication failed: " + result.error + "\n");
}

// Several programs sending at once: the one that finds the port taken says so, not "permission error".
TEST_F(SerialLinkTest, APortHeldByAnotherProgramIsSaidToBeInUse) {
    QSerialPort holder(QString::fromStdString(pty.slave_path()));
    ASSERT_TRUE(holder.open(QIODevice::ReadWrite)) << holder.errorString().toStdString();

    const Exchange result = exchange(config(), "power on", "\xC8\x31");

    EXPECT_FALSE(result.sent);
    EXPECT_EQ(result.error, "in use by another program");
    // Trying again after the release shows that the holder caused the refusal and that the failed
    // attempt left nothing behind to block the port.
    holder.close();
    const Exchange after = exchange(config(), "power on", "\xC8\x31");
    EXPECT_TRUE(after.sent) << after.error;
}

struct UnopenableCase {
    // Becomes the suffix of the test's name, so it must be unique and use only characters
    // GoogleTest accepts there.
    const char* name;
    std::string port;

    // The quotes keep the empty port visible in a failure message.
    friend void PrintTo(const UnopenableCase& row, std::ostream* out) { *out << '"' << row.port << '"'; }
};

class SerialLinkUnopenableTest : public testing::TestWithParam<UnopenableCase> {};

TEST_P(SerialLinkUnopenableTest, LogsTheFacilityErrorAndReturnsFalse) {
    const Exchange result = exchange(GetParam().port, "power on", "\xC8\x31");

    EXPECT_FALSE(result.sent);
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(result.console, "[ERROR] Serial port communication failed: " + result.error + "\n");
}

INSTANTIATE_TEST_SUITE_P(BadPorts, SerialLinkUnopenableTest,
                         // A null or missing port setting reads as empty text, a number as its digits.
                         testing::Values(UnopenableCase{"Missing", missing_port()},
                                         UnopenableCase{"Empty", ""}, UnopenableCase{"Number", "7"}),
                         [](const testing::TestParamInfo<UnopenableCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SerialLinkErrorText, IsTheFacilitysOwnDescription) {
    const Exchange result = exchange(missing_port(), "power on", "\xC8\x31");

    EXPECT_EQ(result.error, "No such file or directory");
}

// Calls the function without a place for the error text; the failure must still be returned and
// logged in full.
TEST(SerialLinkErrorText, IsOptional) {
    testing::internal::CaptureStdout();
    const bool sent = send_rz7152_command(missing_port(), "mute", "\x80\x6D\x30");
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(sent);
    EXPECT_EQ(console, "[ERROR] Serial port communication failed: No such file or directory\n");
}

// The stale-bytes test above relies on this: a pty keeps what the controller said while the port was
// closed and hands it to whoever opens the port next.
TEST(PtyControllerTest, KeepsUnaskedBytesForTheNextOpen) {
    PtyController pty;
    pty.send("\xEE\xEE");

    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal, and O_NONBLOCK
    // keeps the later read from hanging.
    const int slave = ::open(pty.slave_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    pollfd readable{slave, POLLIN, 0};
    // Waits up to five seconds for input. A result of 1 means the descriptor is ready, 0 that the
    // time ran out.
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    // Larger than the two bytes expected, so surplus bytes would show up in the comparison.
    char buffer[8] = {};
    const ssize_t got = ::read(slave, buffer, sizeof buffer);
    ::close(slave);

    // A failed read returns -1, which as a size would be enormous; it is turned into an empty
    // string, so the comparison fails in the ordinary way.
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "\xEE\xEE");
}

}  // namespace
