// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/i2c_devices.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks how a bus number is read from a device name, with a table of named cases run through one
// parameterized test, and how a folder is listed, with a temporary folder of plain files and a
// path that does not exist.
struct NameCase {
    const char* name;
    std::string text;
    std::optional<int> bus;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class BusNumberTest : public testing::TestWithParam<NameCase> {};

TEST_P(BusNumberTest, TakesOnlyI2cFollowedByDigits) {
    EXPECT_EQ(i2c_bus_number(GetParam().text), GetParam().bus);
}

INSTANTIATE_TEST_SUITE_P(
    Names, BusNumberTest,
    testing::Values(NameCase{"OneDigit", "i2c-0", 0}, NameCase{"TwoDigits", "i2c-14", 14},
                    NameCase{"NoNumber", "i2c-", std::nullopt}, NameCase{"NoDash", "i2c", std::nullopt},
                    NameCase{"Signed", "i2c--1", std::nullopt}, NameCase{"PlusSign", "i2c-+1", std::nullopt},
                    NameCase{"TrailingLetter", "i2c-3a", std::nullopt},
                    NameCase{"Letters", "i2c-x", std::nullopt},
                    NameCase{"OtherPrefix", "spi-1", std::nullopt},
                    NameCase{"TooLarge", "i2c-99999999999", std::nullopt}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.name; });

TEST(I2cDevices, AreListedInBusOrderWithTheirPaths) {
    QTemporaryDir dev;
    ASSERT_TRUE(dev.isValid());
    const std::filesystem::path root = dev.path().toStdString();
    // The files are made out of order, and a sort by text would put i2c-10 before i2c-2; the
    // expected order is 1, 2, 10.
    for (const char* name : {"i2c-10", "null", "i2c-2", "i2c-x", "i2c-", "i2c-1"}) std::ofstream(root / name);
    const std::vector<I2cDevice> expected{
        {1, (root / "i2c-1").string()}, {2, (root / "i2c-2").string()}, {10, (root / "i2c-10").string()}};
    EXPECT_EQ(list_i2c_devices(root.string()), expected);
    // Paths are compared as text, so a slash at the end of the folder must not be doubled in them.
    EXPECT_EQ(list_i2c_devices(root.string() + "/"), expected);
}

TEST(I2cDevices, AMissingFolderHasNone) { EXPECT_TRUE(list_i2c_devices("/nonexistent-dev").empty()); }

}  // namespace
