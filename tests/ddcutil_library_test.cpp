// SPDX-License-Identifier: GPL-3.0-or-later
// Which of libddcutil's functions each generation must have, which it may lack and what then stays off; and
// the capabilities kept from one run to the next.
#include "display/ddcutil_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "display/capabilities_cache.h"

namespace {

using ddca::Generation;
using ddca::Need;
using testing::HasSubstr;
using testing::StartsWith;

// A stand-in for dlsym: every function the table names, but `lacking`; and the names it was asked for.
struct FakeLookup {
    std::set<std::string> lacking;
    std::set<std::string> asked;

    std::function<void*(const char*)> function() {
        return [this](const char* name) -> void* {
            asked.insert(name);
            if (lacking.contains(name)) return nullptr;
            if (std::strcmp(name, "ddca_ddcutil_version_string") == 0)
                return reinterpret_cast<void*>(+[]() { return "2.2.0"; });
            // Never called: any address will do to tell that the function was found.
            return reinterpret_cast<void*>(&FakeLookup::placeholder);
        };
    }
    static void placeholder() {}
};

Need need_in(const ddca::SymbolRow& row, Generation generation) {
    return generation == Generation::one ? row.in_one : row.in_two;
}

// Both generations have everything the program needs besides their own extras: with every function present,
// nothing is missing.
TEST(DdcutilLibraryTest, EveryFunctionTheTableNamesIsLookedUpAndNoOther) {
    for (const Generation generation : {Generation::one, Generation::two}) {
        FakeLookup lookup;
        const ddca::Library library = ddca::resolve_library(generation, "libddcutil.so.N", lookup.function());
        std::set<std::string> named;
        for (const ddca::SymbolRow& row : ddca::DDCUTIL_SYMBOLS) named.insert(row.name);
        EXPECT_EQ(lookup.asked, named);
        EXPECT_EQ(library.version, "2.2.0");
        EXPECT_EQ(library.generation, generation);
    }
}

// Each row of the table, taken away alone in each generation: a required function leaves the library
// unusable with a message naming it; one the generation may lack leaves only its feature off.
TEST(DdcutilLibraryTest, AMissingFunctionIsFatalOnlyWhereItsGenerationRequiresIt) {
    for (const Generation generation : {Generation::one, Generation::two}) {
        for (const ddca::SymbolRow& row : ddca::DDCUTIL_SYMBOLS) {
            SCOPED_TRACE(std::string(row.name) + " in generation " +
                         std::to_string(static_cast<int>(generation)));
            FakeLookup lookup;
            lookup.lacking = {row.name};
            if (need_in(row, generation) == Need::required) {
                try {
                    ddca::resolve_library(generation, "libddcutil.so.4", lookup.function());
                    ADD_FAILURE() << "resolved without a required function";
                } catch (const std::runtime_error& failure) {
                    EXPECT_THAT(failure.what(),
                                StartsWith("libddcutil is not available: libddcutil.so.4 lacks "));
                    EXPECT_THAT(failure.what(), HasSubstr(row.name));
                }
            } else {
                EXPECT_NO_THROW(ddca::resolve_library(generation, "libddcutil.so.5", lookup.function()));
            }
        }
    }
}

// What each optional function switches: the library's own per-display pauses need both of their functions.
TEST(DdcutilLibraryTest, TheLibrarysOwnPausesNeedBothOfTheirFunctions) {
    struct Case {
        std::set<std::string> lacking;
        bool dynamic_sleep;
    };
    for (const Case& c : std::vector<Case>{{{}, true},
                                           {{"ddca_enable_dynamic_sleep"}, false},
                                           {{"ddca_set_display_sleep_multiplier"}, false},
                                           {{"ddca_init2"}, true}}) {
        FakeLookup lookup;
        lookup.lacking = c.lacking;
        const ddca::Library library =
            ddca::resolve_library(Generation::two, "libddcutil.so.5", lookup.function());
        EXPECT_EQ(library.has_dynamic_sleep(), c.dynamic_sleep) << testing::PrintToString(c.lacking);
    }
}

// The table itself: what 1.4 has and 2.x lacks and the reverse, as the two headers say.
TEST(DdcutilLibraryTest, TheTableHoldsEachGenerationsOwnFunctions) {
    const auto row_of = [](const std::string& name) {
        for (const ddca::SymbolRow& row : ddca::DDCUTIL_SYMBOLS) {
            if (row.name == name) return row;
        }
        ADD_FAILURE() << name << " is not in the table";
        return ddca::SymbolRow{"", Need::absent, Need::absent};
    };
    EXPECT_EQ(row_of("ddca_enable_report_ddc_errors").in_two, Need::absent);
    EXPECT_EQ(row_of("ddca_enable_report_ddc_errors").in_one, Need::required);
    for (const char* newer : {"ddca_init2", "ddca_enable_dynamic_sleep", "ddca_set_display_sleep_multiplier",
                              "ddca_get_current_display_sleep_multiplier"}) {
        EXPECT_EQ(row_of(newer).in_one, Need::absent) << newer;
        EXPECT_EQ(row_of(newer).in_two, Need::optional) << newer;
    }
}

// The library the machine has, as --version names it: one of the two generations, or why there is none.
TEST(DdcutilLibraryTest, TheSummaryNamesTheLibraryFoundOrWhyNone) {
    const std::string summary = ddca::ddcutil_library_summary();
    EXPECT_THAT(summary,
                testing::AnyOf(testing::MatchesRegex("libddcutil [0-9.]+.* \\(libddcutil\\.so\\.[45]\\)"),
                               StartsWith("libddcutil is not available: ")));
}

// ---- The capabilities cache ---------------------------------------------------------------------------

std::vector<std::uint8_t> edid_with(std::uint8_t serial_byte) {
    std::vector<std::uint8_t> edid(128, 0);
    edid[12] = serial_byte;
    return edid;
}

TEST(CapabilitiesCacheTest, WhatIsStoredIsFoundByTheNextRunUnderTheSameEdidOnly) {
    const QTemporaryDir dir;
    const std::filesystem::path file =
        std::filesystem::path(dir.path().toStdString()) / "cache" / "caps.json";
    const MonitorCapabilities offered{{0x10, {}}, {0x60, {0x0F, 0x11, 0x12}}, {0x14, {0x05, 0x0B}}};
    const std::string mine = edid_key(edid_with(1));
    {
        CapabilitiesCache cache(file);
        EXPECT_EQ(cache.find(mine), std::nullopt);
        cache.store(mine, "SIM 2400 (serial A)", offered);
    }
    EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    CapabilitiesCache next_run(file);
    EXPECT_EQ(next_run.find(mine), offered);
    // Another monitor on the same bus, or of the same model, differs somewhere in its EDID.
    EXPECT_EQ(next_run.find(edid_key(edid_with(2))), std::nullopt);
}

TEST(CapabilitiesCacheTest, AnUnreadableFileOrEntryIsAsGoodAsNone) {
    const QTemporaryDir dir;
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "caps.json";
    const std::string key = edid_key(edid_with(1));
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string good_entry = R"({"edid": ")" + key + R"(", "features": {"10": []}})";
    for (const Case& c : std::vector<Case>{
             {"not json", "{"},
             {"not an object", "[]"},
             {"a code that is not two hex digits",
              R"({"monitors": [{"edid": ")" + key + R"(", "features": {"1G": []}}]})"},
             {"a value out of range",
              R"({"monitors": [{"edid": ")" + key + R"(", "features": {"14": [70000]}}]})"},
             {"a negative value", R"({"monitors": [{"edid": ")" + key + R"(", "features": {"14": [-1]}}]})"},
             {"features not an object", R"({"monitors": [{"edid": ")" + key + R"(", "features": []}]})"},
             {"nested past the limit", std::string(100000, '[') + std::string(100000, ']')}}) {
        std::ofstream(file) << c.text;
        CapabilitiesCache cache(file);
        EXPECT_EQ(cache.find(key), std::nullopt) << c.name;
    }
    std::ofstream(file) << R"({"monitors": [)" + good_entry + "]}";
    CapabilitiesCache cache(file);
    EXPECT_EQ(cache.find(key), (MonitorCapabilities{{0x10, {}}}));
}

}  // namespace
