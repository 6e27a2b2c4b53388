// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/run_time_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The C library is loaded in every process, so it always opens; these names never do.
constexpr const char* PRESENT = "libc.so.6";
constexpr const char* ABSENT = "libaitl-absent.so.1";
constexpr const char* ALSO_ABSENT = "libaitl-absent.so.2";

struct OpenCase {
    const char* name;
    std::vector<const char*> files;
    std::size_t index;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenFirstTest : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenFirstTest, OpensTheFirstFileThatLoads) {
    const OpenCase& c = GetParam();
    const RunTimeLibrary library("testlib", c.files);
    EXPECT_EQ(library.index(), c.index);
    EXPECT_EQ(library.file(), c.files[c.index]);
}

INSTANTIATE_TEST_SUITE_P(Files, OpenFirstTest,
                         testing::Values(OpenCase{"OnlyFile", {PRESENT}, 0},
                                         OpenCase{"FirstOfTwo", {PRESENT, ABSENT}, 0},
                                         OpenCase{"AfterOneMissing", {ABSENT, PRESENT}, 1},
                                         OpenCase{"AfterTwoMissing", {ABSENT, ALSO_ABSENT, PRESENT}, 2}),
                         [](const testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

TEST(RunTimeLibrary, WhenNoneLoadsTheMessageGivesEachFilesReasonInOrder) {
    const std::vector<const char*> files{ABSENT, ALSO_ABSENT};
    try {
        const RunTimeLibrary library("testlib", files);
        ADD_FAILURE() << "opened " << library.file();
    } catch (const std::runtime_error& failure) {
        const std::string message = failure.what();
        EXPECT_THAT(message, StartsWith(std::string("testlib is not available: ") + ABSENT));
        const std::size_t split = message.find("; ");
        ASSERT_NE(split, std::string::npos) << message;
        EXPECT_THAT(message.substr(0, split), HasSubstr(ABSENT));
        EXPECT_THAT(message.substr(split + 2), StartsWith(ALSO_ABSENT));
        EXPECT_EQ(message.find("; ", split + 2), std::string::npos) << message;
    }
}

TEST(RunTimeLibrary, AResolvedSymbolIsTheLibrarysFunction) {
    const RunTimeLibrary library("testlib", PRESENT);
    std::size_t (*length)(const char*) = nullptr;
    library.resolve("strlen", length);
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("run time"), 8u);
}

TEST(RunTimeLibrary, AMissingSymbolIsNamedOrNull) {
    const RunTimeLibrary library("testlib", PRESENT);
    EXPECT_EQ(library.symbol("aitl_no_such_function"), nullptr);
    void (*function)() = nullptr;
    try {
        library.resolve("aitl_no_such_function", function);
        ADD_FAILURE() << "resolved a function the library lacks";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "testlib lacks aitl_no_such_function.");
    }
}

}  // namespace
