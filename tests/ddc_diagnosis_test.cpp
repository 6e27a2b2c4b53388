// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddc_diagnosis.h"

#include <gmock/gmock.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <set>

#include "assistant/response_text.h"

namespace {

using Cause = NoMonitorDiagnosis::Cause;

struct DiagnosisCase {
    const char* name;
    std::vector<std::string> devices;  // files made in the test's /dev
    std::set<std::string> closed;      // of those, the ones this user cannot open
    NoMonitorDiagnosis expected;       // paths relative to the test's /dev
    const char* advice;                // a part of what the response box says
};

void PrintTo(const DiagnosisCase& c, std::ostream* os) { *os << c.name; }

class DiagnosisTest : public testing::TestWithParam<DiagnosisCase> {};

TEST_P(DiagnosisTest, SaysWhatThePersonCanDo) {
    const DiagnosisCase& c = GetParam();
    QTemporaryDir dev;
    ASSERT_TRUE(dev.isValid());
    const std::filesystem::path root = dev.path().toStdString();
    for (const std::string& device : c.devices) std::ofstream(root / device);

    NoMonitorDiagnosis found = diagnose_no_monitor(root.string(), [&](const std::string& path) {
        return !c.closed.contains(std::filesystem::path(path).filename().string());
    });
    for (std::string& path : found.unreadable) path = std::filesystem::path(path).filename().string();
    EXPECT_EQ(found, c.expected);
    EXPECT_THAT(ResponseText::diagnosis_text(found), testing::HasSubstr(c.advice));
}

INSTANTIATE_TEST_SUITE_P(Devices, DiagnosisTest,
                         testing::Values(DiagnosisCase{"NoBus",
                                                       {"null", "i2c", "i2c-x"},
                                                       {},
                                                       {Cause::no_i2c_devices, {}},
                                                       "sudo modprobe i2c-dev"},
                                         DiagnosisCase{"BusesClosed",
                                                       {"i2c-10", "i2c-2", "i2c-3"},
                                                       {"i2c-10", "i2c-2"},
                                                       {Cause::no_access, {"i2c-2", "i2c-10"}},
                                                       "i2c-2, "},
                                         DiagnosisCase{"BusesOpenNobodyAnswers",
                                                       {"i2c-0", "i2c-1"},
                                                       {},
                                                       {Cause::nothing_answers, {}},
                                                       "switch DDC/CI on in the monitor's own menu"}),
                         [](const testing::TestParamInfo<DiagnosisCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Diagnosis, AMissingDeviceFolderMeansNoBus) {
    EXPECT_EQ(diagnose_no_monitor("/nonexistent-dev").cause, Cause::no_i2c_devices);
}

}  // namespace
