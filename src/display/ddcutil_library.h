// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// libddcutil's C interface, declared here for both generations of the library rather than taken from the
// installed header: 1.4 (libddcutil.so.4, Debian 12) and 2.x (libddcutil.so.5, Debian 13) lay out the
// display record differently and each has functions the other lacks. One build runs with either; which
// one is found decides at run time.
namespace ddca {

using Status = int;
using DisplayRef = void*;
using DisplayHandle = void*;

// Status codes, the same in both generations; the last four are 2.x's own.
constexpr Status DDC_DATA = -3001;
constexpr Status NULL_RESPONSE = -3002;
constexpr Status MULTI_PART_READ_FRAGMENT = -3003;
constexpr Status ALL_TRIES_ZERO = -3004;
constexpr Status REPORTED_UNSUPPORTED = -3005;
constexpr Status READ_ALL_ZERO = -3006;
constexpr Status RETRIES = -3007;
constexpr Status ALL_RESPONSES_NULL = -3011;
constexpr Status DETERMINED_UNSUPPORTED = -3012;
constexpr Status INVALID_OPERATION = -3014;
constexpr Status OTHER = -3022;
constexpr Status VERIFY = -3023;
constexpr Status BAD_DATA = -3027;
constexpr Status DISCONNECTED = -3029;
constexpr Status DPMS_ASLEEP = -3030;
constexpr Status FLOCKED = -3031;
constexpr Status QUIESCED = -3032;

// The records both generations share, laid out as the library lays them out.
struct NonTableValue {
    std::uint8_t mh, ml, sh, sl;
};
struct VersionSpec {
    std::uint8_t major, minor;
};
struct CapVcp {
    char marker[4];
    std::uint8_t feature_code;
    int value_ct;
    std::uint8_t* values;
};
struct Capabilities {
    char marker[4];
    char* unparsed_string;
    VersionSpec version_spec;
    int cmd_ct;
    std::uint8_t* cmd_codes;
    int vcp_code_ct;
    CapVcp* vcp_codes;
    int msg_ct;
    char** messages;
};

enum class Generation { one = 1, two = 2 };

// Whether a generation has a function, and whether the program can do without it.
enum class Need { required, optional, absent };

struct SymbolRow {
    const char* name;
    Need in_one;  // libddcutil 1.4
    Need in_two;  // libddcutil 2.x
};

// Every function the program looks up, with what each generation has.
extern const std::vector<SymbolRow> DDCUTIL_SYMBOLS;

// One display as the library lists it, in either generation's layout.
struct DisplayInfo {
    int dispno = 0;
    bool i2c = true;
    int i2c_busno = -1;
    int hiddev_devno = -1;
    std::string mfg_id;
    std::string model_name;
    std::string sn;
    std::uint16_t product_code = 0;
    std::array<std::uint8_t, 128> edid{};
    DisplayRef dref = nullptr;
};

// The library's entry points, resolved once per process. The library stays loaded until exit, as it keeps
// state (display references, its own threads) that outlives any one facility. A function only one
// generation has is null in the other, and where a generation may lack it (an older 2.x) too.
struct Library {
    Generation generation = Generation::one;
    std::string file;     // "libddcutil.so.5"
    std::string version;  // "2.2.0"

    // Both generations.
    const char* (*version_string)() = nullptr;
    const char* (*rc_name)(Status) = nullptr;
    const char* (*rc_desc)(Status) = nullptr;
    void (*set_fout)(std::FILE*) = nullptr;
    void (*set_ferr)(std::FILE*) = nullptr;
    bool (*enable_verify)(bool) = nullptr;
    Status (*get_display_info_list2)(bool, void**) = nullptr;
    void (*free_display_info_list)(void*) = nullptr;
    Status (*redetect_displays)() = nullptr;
    Status (*open_display2)(DisplayRef, bool, DisplayHandle*) = nullptr;
    Status (*close_display)(DisplayHandle) = nullptr;
    Status (*set_non_table_vcp_value)(DisplayHandle, std::uint8_t, std::uint8_t, std::uint8_t) = nullptr;
    Status (*get_non_table_vcp_value)(DisplayHandle, std::uint8_t, NonTableValue*) = nullptr;
    double (*set_sleep_multiplier)(double) = nullptr;
    double (*get_sleep_multiplier)() = nullptr;
    Status (*get_capabilities_string)(DisplayHandle, char**) = nullptr;
    Status (*parse_capabilities_string)(char*, Capabilities**) = nullptr;
    void (*free_parsed_capabilities)(Capabilities*) = nullptr;
    // 1.4 only: the library's own report of every DDC error on the console.
    bool (*enable_report_ddc_errors)(bool) = nullptr;
    // 2.1 and later: options set once, and each display's own pauses, learnt by the library.
    Status (*init2)(const char*, int, int, char***) = nullptr;
    bool (*enable_dynamic_sleep)(bool) = nullptr;
    Status (*set_display_sleep_multiplier)(DisplayRef, double) = nullptr;
    Status (*get_current_display_sleep_multiplier)(DisplayRef, double*) = nullptr;

    // The library learns each display's pauses itself (2.1 and later); else the program does.
    bool has_dynamic_sleep() const { return enable_dynamic_sleep && set_display_sleep_multiplier; }
    // The lowest status code the library can describe: ddca_rc_desc aborts on one outside its ranges.
    Status lowest_status() const { return generation == Generation::two ? QUIESCED : BAD_DATA; }
    // The displays of a list from get_display_info_list2(), read in this generation's layout.
    std::vector<DisplayInfo> displays_of(const void* list) const;
};

// Resolves the library's functions through `lookup` (dlsym on the opened library). A function that
// `generation` requires and lookup lacks throws "libddcutil is not available: ..." naming it; one it may
// lack is left null, and its feature off.
Library resolve_library(Generation generation, const std::string& file,
                        const std::function<void*(const char*)>& lookup);

// Loads the library on first use, the newer generation first, with its load-time output kept off the
// console. Throws "libddcutil is not available: ..." with the reason when neither loads; tried again at
// the next call then.
Library& ddcutil_library();

// Whether the library was loaded in this process.
bool ddcutil_library_loaded();

// Which library DDC/CI uses, for --version: "libddcutil 2.2.0 (libddcutil.so.5)", or why there is none.
std::string ddcutil_library_summary();

}  // namespace ddca
