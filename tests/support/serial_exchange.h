// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <string_view>

#include "display/serial_link.h"

// The program runs the link under a Qt application object; serial tests do the same, once per process.
class QtCoreEnvironment : public testing::Environment {
public:
    void SetUp() override { app_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[12] = "serial-test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> app_;
};

// One exchange with the controller and what it wrote to the console.
struct Exchange {
    bool sent = false;
    std::string console;
    std::string error;
};

inline Exchange exchange(std::string_view port_name, std::string_view intent, std::string_view command) {
    Exchange result;
    testing::internal::CaptureStdout();
    result.sent = send_rz7152_command(port_name, intent, command, &result.error);
    result.console = testing::internal::GetCapturedStdout();
    return result;
}

inline std::string sent_line(std::string_view hex, std::string_view intent, std::string_view port) {
    return "[INFO] Sent: " + std::string(hex) + " for intent '" + std::string(intent) +
           "' to Tarsel controller (" + std::string(port) + ")\n";
}
