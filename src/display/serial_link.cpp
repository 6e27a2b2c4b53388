// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/serial_link.h"

#include <poll.h>
#include <unistd.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QSerialPort>
#include <QString>
#include <cerrno>
#include <iostream>
#include <thread>

#include "base/console_text.h"

namespace {

// Two lower-case hexadecimal digits a byte, separated by single blanks: "81 36 34".
std::string to_hex(QByteArrayView bytes) { return bytes.toByteArray().toHex(' ').toStdString(); }

void log_line(const std::string& line) { std::cout << line << std::endl; }

constexpr const char* PORT_IN_USE = "in use by another program";

// Whether the other end hung the line up (a pty whose controller side closed). Qt 6.4 reports the failed
// read of such a line from a zero wait; Qt 6.8 leaves it unsaid, and the line's descriptor tells.
bool hung_up(qintptr handle) {
    if (handle < 0) return false;
    pollfd line{static_cast<int>(handle), 0, 0};
    return ::poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

bool send_rz7152_command(std::string_view port_name_view, std::string_view intent, std::string_view command,
                         std::string* error) {
    const std::string port_name(port_name_view);

    // The destructor closes the port, so every early return below leaves it closed.
    QSerialPort port;
    port.setPortName(QString::fromStdString(port_name));
    port.setBaudRate(BAUDRATE);

    const auto fail = [&port, error](std::string text = {}) {
        if (text.empty()) text = port.errorString().toStdString();
        log_line("[ERROR] Serial port communication failed: " + console_line(text));
        if (error != nullptr) {
            *error = text;
        }
        return false;
    };

    if (!port.open(QIODevice::ReadWrite)) {
        // Qt calls a lock held by another process a permission error; when the device itself is ours to
        // open, that is what stopped it.
        if (port.error() == QSerialPort::PermissionError && ::access(port_name.c_str(), R_OK | W_OK) == 0)
            return fail(PORT_IN_USE);
        return fail();
    }
    // Whatever the controller said before this command is not its answer to it.
    if (!port.clear(QSerialPort::Input)) {
        return fail();
    }

    const auto size = static_cast<qint64>(command.size());
    if (port.write(command.data(), size) != size) {
        return fail();
    }
    // Without a running event loop the port only writes from inside these waits.
    while (port.bytesToWrite() > 0) {
        if (!port.waitForBytesWritten(static_cast<int>(TIMEOUT.count()))) {
            return fail();
        }
    }

    log_line("[INFO] Sent: " + to_hex(command) + " for intent '" + console_line(intent) +
             "' to Tarsel controller (" + console_line(port_name) + ")");
    std::this_thread::sleep_for(RESPONSE_WAIT);

    // The port only notices received bytes when asked to wait; a zero wait pulls in what is there and
    // leaves a time-out behind when nothing is, which is not a failure.
    errno = 0;
    port.waitForReadyRead(0);
    if (port.error() == QSerialPort::TimeoutError) {
        port.clearError();
    }
    if (port.error() != QSerialPort::NoError) {
        // A read that ends the line sets no errno, and Qt would describe whatever errno was left over.
        if (errno == 0) return fail("The controller closed the line");
        return fail();
    }

    if (port.bytesAvailable() == 0 && hung_up(port.handle())) return fail("The controller closed the line");
    if (port.bytesAvailable() > 0) {
        const QByteArray reply = port.read(port.bytesAvailable());
        if (port.error() != QSerialPort::NoError) {
            return fail();
        }
        log_line("[INFO] Response: " + to_hex(reply));
    } else {
        log_line("[INFO] No response received.");
    }

    port.close();
    return true;
}
