// SPDX-License-Identifier: GPL-3.0-or-later
// A known command matched locally: "power off" typed in "RS232" mode with LOCAL_COMMANDS on, from Return
// pressed in the real window to the command's last byte on the controller's line, and to the handler's
// end. The service address refuses every connection and the key is empty, so a request that asked the
// service, or stopped at the key check, would never reach the line. The reference, made in the same
// iteration on the same pty, is a bare QSerialPort loop doing the same exchange: open, write, the
// 100 ms wait, read, close.
//
// usage: local_bench [iterations]

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/main_gui.h"
#include "bench_util.h"
#include "display/serial_link.h"
#include "support/fake_monitors.h"
#include "support/fault_server.h"
#include "support/pty_controller.h"
#include "support/settings_record.h"
#include "support/warning_recorder.h"
#include "support/window_widgets.h"
#include "window_bench_main.h"
#include "window_request.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double RATIO_TARGET = 1.2;
constexpr int WARM_UP_ITERATIONS = 5;
constexpr const char* SENTENCE = "power off";
// What "power off" puts on the line.
constexpr std::string_view POWER_OFF = "\xC8\x30";

double ms_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Written before the assistant is made, since it reads the settings once, at start.
void write_settings(const std::string& url, const std::string& port) {
    SettingsRecord settings = record_of(DEFAULTS);
    settings[key::LLM_URL] = url;
    settings[key::LLM_API_KEY] = "";
    settings[key::SERIAL_PORT] = port;
    settings[key::LOCAL_COMMANDS] = true;
    std::ofstream(CONFIG_FILE) << settings.dump(4);
}

struct Times {
    std::vector<double> to_last_byte;
    std::vector<double> to_end;
};

class LocalBench {
public:
    LocalBench() {
        monitors_.add("Display 1: bench");
        write_settings(service_down_.url(), pty_.slave_path());
        assistant_ = std::make_unique<Assistant>(session_, monitors_);
        window_ = std::make_unique<Main_GUI>(*assistant_,
                                             [this] { return std::vector<std::string>{pty_.slave_path()}; });
        ui(*window_).rs232_radio->setChecked(true);
        window_->show();
        // Shown and exposed, so the "Processing..." redraw really paints, as it does on a screen.
        if (!QTest::qWaitForWindowExposed(window_.get()))
            throw std::runtime_error("the window was never exposed");
        pty_.answer_commands(POWER_OFF.size(), "OK");
    }

    ~LocalBench() {
        window_.reset();
        assistant_.reset();
        session_.close();
    }

    void program_iteration(Times& times) {
        ui(*window_).input_text->setPlainText(SENTENCE);
        ui(*window_).input_text->setFocus();
        ui(*window_).input_text->moveCursor(QTextCursor::End);
        measure(times, [this] {
            run_window_request(*window_,
                               [this] { QTest::keyClick(ui(*window_).input_text, Qt::Key_Return); });
        });
        if (ui(*window_).status_text->toPlainText() != "Action: power off") {
            throw std::runtime_error("the response box shows \"" +
                                     ui(*window_).status_text->toPlainText().toStdString() + "\"");
        }
    }

    // The same exchange with nothing around it.
    void reference_iteration(Times& times) {
        measure(times, [this] {
            QSerialPort port;
            port.setPortName(QString::fromStdString(pty_.slave_path()));
            port.setBaudRate(BAUDRATE);
            if (!port.open(QIODevice::ReadWrite)) throw std::runtime_error("bare loop: cannot open the pty");
            port.write(POWER_OFF.data(), static_cast<qint64>(POWER_OFF.size()));
            while (port.bytesToWrite() > 0) {
                if (!port.waitForBytesWritten(static_cast<int>(TIMEOUT.count())))
                    throw std::runtime_error("bare loop: write failed");
            }
            std::this_thread::sleep_for(RESPONSE_WAIT);
            port.waitForReadyRead(0);
            if (port.read(port.bytesAvailable()) != "OK")
                throw std::runtime_error("bare loop: no answer read");
            port.close();
        });
    }

    // A request that asked for a dialog did not run the path being measured.
    void check_no_warnings() const {
        if (!warnings_.warnings().empty()) {
            throw std::runtime_error("the window showed the warning \"" + warnings_.warnings().front().text +
                                     "\"");
        }
    }

private:
    // Times `exchange` to the moment the command's last byte is on the line, and to its end.
    template <typename Exchange>
    void measure(Times& times, Exchange exchange) {
        const std::size_t expected = pty_.received().size() + POWER_OFF.size();
        Clock::time_point last_byte{};
        std::jthread watcher([&] {
            pty_.wait_for_bytes(expected);
            last_byte = Clock::now();
        });
        const Clock::time_point start = Clock::now();
        exchange();
        const Clock::time_point end = Clock::now();
        watcher.join();
        const std::string line = pty_.received();
        if (line.size() != expected || line.substr(line.size() - POWER_OFF.size()) != POWER_OFF) {
            throw std::runtime_error("the controller did not receive the power-off command");
        }
        times.to_last_byte.push_back(ms_between(start, last_byte));
        times.to_end.push_back(ms_between(start, end));
    }

    WarningRecorder warnings_;
    FakeMonitors monitors_;
    RefusingPort service_down_;
    PtyController pty_;
    ChatSession session_;
    std::unique_ptr<Assistant> assistant_;
    std::unique_ptr<Main_GUI> window_;
};

std::string with_p90(const std::vector<double>& values) {
    return format_ms(median(values)) + " (p90 " + format_ms(percentile(values, 0.9)) + ")";
}

void print_ratio_row(const std::string& figure, const std::vector<double>& program,
                     const std::string& reference_name, const std::vector<double>& reference) {
    const double ratio = median(program) / median(reference);
    print_row(figure, with_p90(program), reference_name + " " + with_p90(reference),
              format_number(ratio, 2) + "x", "<= " + format_number(RATIO_TARGET, 1) + "x",
              met_text(ratio <= RATIO_TARGET));
}

}  // namespace

int main(int argc, char* argv[]) {
    return run_window_bench("local_bench", argc, argv, 50, [](int iterations) {
        Times program;
        Times reference;
        {
            LocalBench bench;
            for (int i = 0; i < WARM_UP_ITERATIONS; ++i) {
                Times ignored;
                bench.program_iteration(ignored);
                bench.reference_iteration(ignored);
            }
            for (int i = 0; i < iterations; ++i) {
                bench.program_iteration(program);
                bench.reference_iteration(reference);
            }
            bench.check_no_warnings();
        }
        const std::string n = " (" + std::to_string(iterations) + " runs, median)";
        const std::string bare = "bare QSerialPort open..close";
        print_ratio_row("4. local match \"power off\": Return to last byte on the pty" + n,
                        program.to_last_byte, bare, reference.to_end);
        print_ratio_row("4. local match \"power off\": Return to handler end" + n, program.to_end, bare,
                        reference.to_end);
        // Both sides up to the last byte: what the program adds before the bytes leave.
        const double before_bytes = median(program.to_last_byte) - median(reference.to_last_byte);
        std::cout << "Diagnosis: to the last byte, program " << with_p90(program.to_last_byte)
                  << ", bare loop from open " << with_p90(reference.to_last_byte) << ", difference "
                  << format_ms(before_bytes) << "\n";
    });
}
