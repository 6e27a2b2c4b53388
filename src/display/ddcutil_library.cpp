// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddcutil_library.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "base/run_time_library.h"

namespace ddca {

namespace {

constexpr Need R = Need::required;
constexpr Need O = Need::optional;
constexpr Need A = Need::absent;

// The newer generation first: a system with both uses the one its own tools use.
constexpr const char* FILES[] = {"libddcutil.so.5", "libddcutil.so.4"};
constexpr Generation GENERATIONS[] = {Generation::two, Generation::one};  // of each file

// 2.x's options (ddca_init2). The library's dynamic sleep may shorten a display's pauses below MCCS's 50 ms,
// where a monitor that holds to them ignores what comes too soon (a Set VCP is then lost unseen): never
// below. The user's ddcutilrc is left unread: one written for 1.4 ("--async") ends libddcutil 2.2 in an
// assertion inside ddca_init2, taking the program with it. The system log level is the library's own.
constexpr const char* LIBRARY_OPTIONS = "--min-dynamic-multiplier 1.0";
constexpr int SYSLOG_NOT_SET = -1;
constexpr int INIT_OPTIONS_DISABLE_CONFIG_FILE = 1;

// The display record. The generations differ in the path's union, which 1.4 widens with an ADL adapter
// pair, and in the numbering of the access mode: 1.4 counts I2C, ADL, USB, 2.x I2C, USB.
constexpr int IO_I2C = 0;
struct IoPathOne {
    int io_mode;
    union {
        int i2c_busno;
        struct {
            int adapter;
            int display;
        } adlno;
        int hiddev_devno;
    } path;
};
struct IoPathTwo {
    int io_mode;
    union {
        int i2c_busno;
        int hiddev_devno;
    } path;
};
template <typename IoPath>
struct DisplayInfoOf {
    char marker[4];
    int dispno;
    IoPath path;
    int usb_bus;
    int usb_device;
    char mfg_id[4];
    char model_name[14];
    char sn[14];
    std::uint16_t product_code;
    std::uint8_t edid_bytes[128];
    VersionSpec vcp_version;
    DisplayRef dref;
};
// The list: a count, then the records (a flexible array member in C).
template <typename Info>
struct InfoListOf {
    int ct;
    Info info[1];
};

// An EDID text field: fixed size, NUL-terminated only when shorter.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, ::strnlen(field, N));
}

template <typename Info>
std::vector<DisplayInfo> read_list(const void* raw) {
    const auto* list = static_cast<const InfoListOf<Info>*>(raw);
    const auto* first =
        reinterpret_cast<const Info*>(reinterpret_cast<const char*>(list) + offsetof(InfoListOf<Info>, info));
    std::vector<DisplayInfo> displays;
    for (int index = 0; index < list->ct; ++index) {
        const Info& info = first[index];
        DisplayInfo display;
        display.dispno = info.dispno;
        display.i2c = info.path.io_mode == IO_I2C;
        if (display.i2c) {
            display.i2c_busno = info.path.path.i2c_busno;
        } else {
            display.hiddev_devno = info.path.path.hiddev_devno;
        }
        display.mfg_id = field_text(info.mfg_id);
        display.model_name = field_text(info.model_name);
        display.sn = field_text(info.sn);
        display.product_code = info.product_code;
        std::memcpy(display.edid.data(), info.edid_bytes, display.edid.size());
        display.dref = info.dref;
        displays.push_back(std::move(display));
    }
    return displays;
}

// While it lives, the C library's stdout and stderr streams, as libddcutil reads them, are /dev/null. The
// library prints from its load-time constructor (where the system has no DRM card, for one) before any
// of its own settings can be made, and takes the stream of each thread's messages from these variables.
// Only the variables change, never the file descriptors: the program's own lines (std::cout, another
// thread's) still reach the console meanwhile.
class QuietLoad {
public:
    QuietLoad() : out_(stdout), err_(stderr) {
        // Kept open for good: the library may hold on to the stream it found.
        static std::FILE* const null_stream = std::fopen("/dev/null", "w");
        if (!null_stream) return;
        stdout = null_stream;
        stderr = null_stream;
    }
    ~QuietLoad() {
        stdout = out_;
        stderr = err_;
    }
    QuietLoad(const QuietLoad&) = delete;
    QuietLoad& operator=(const QuietLoad&) = delete;

private:
    std::FILE* out_;
    std::FILE* err_;
};

std::mutex load_mutex;
std::optional<Library> opened;
bool started = false;

// Opens the first generation found, without starting it. Caller holds load_mutex.
Library& open_locked() {
    if (opened) return *opened;
    const RunTimeLibrary file = [] {
        const QuietLoad quiet;
        return RunTimeLibrary("libddcutil", FILES);
    }();
    // A library lacking what its generation must have is not used, nor is an older one tried then: the
    // system's libddcutil is broken, and the message says how.
    opened = resolve_library(GENERATIONS[file.index()], file.file(),
                             [&file](const char* name) { return file.symbol(name); });
    return *opened;
}

template <typename Function>
void bind(Generation generation, const std::function<void*(const char*)>& lookup, const char* name,
          Function& slot, std::vector<std::string>& missing) {
    static_assert(std::is_pointer_v<Function>);
    slot = reinterpret_cast<Function>(lookup(name));
    if (slot) return;
    for (const SymbolRow& row : DDCUTIL_SYMBOLS) {
        if (std::strcmp(row.name, name) != 0) continue;
        if ((generation == Generation::one ? row.in_one : row.in_two) == Need::required)
            missing.push_back(name);
        return;
    }
    throw std::logic_error(std::string(name) + " is not in the table of libddcutil's functions.");
}

}  // namespace

const std::vector<SymbolRow> DDCUTIL_SYMBOLS = {
    {"ddca_ddcutil_version_string", R, R},
    {"ddca_rc_name", R, R},
    {"ddca_rc_desc", R, R},
    {"ddca_set_fout", R, R},
    {"ddca_set_ferr", R, R},
    {"ddca_enable_verify", R, R},
    {"ddca_get_display_info_list2", R, R},
    {"ddca_free_display_info_list", R, R},
    {"ddca_redetect_displays", R, R},
    {"ddca_open_display2", R, R},
    {"ddca_close_display", R, R},
    {"ddca_set_non_table_vcp_value", R, R},
    {"ddca_get_non_table_vcp_value", R, R},
    // 1.4 sets the pauses of the calling thread; 2.x, those of the display open on it (unused there).
    {"ddca_set_sleep_multiplier", R, O},
    {"ddca_get_sleep_multiplier", R, O},
    {"ddca_get_capabilities_string", R, R},
    {"ddca_parse_capabilities_string", R, R},
    {"ddca_free_parsed_capabilities", R, R},
    // Gone in 2.x, which reports no DDC error on the console unless told to.
    {"ddca_enable_report_ddc_errors", R, A},
    // 2.1 and later; 2.0 starts itself with its defaults and has no dynamic sleep of its own to switch.
    {"ddca_init2", A, O},
    {"ddca_enable_dynamic_sleep", A, O},
    {"ddca_set_display_sleep_multiplier", A, O},
    {"ddca_get_current_display_sleep_multiplier", A, O},
};

std::vector<DisplayInfo> Library::displays_of(const void* list) const {
    if (!list) return {};
    if (generation == Generation::one) return read_list<DisplayInfoOf<IoPathOne>>(list);
    return read_list<DisplayInfoOf<IoPathTwo>>(list);
}

Library resolve_library(Generation generation, const std::string& file,
                        const std::function<void*(const char*)>& lookup) {
    Library library;
    library.generation = generation;
    library.file = file;
    std::vector<std::string> missing;
    const auto use = [&](const char* name, auto& slot) { bind(generation, lookup, name, slot, missing); };
    use("ddca_ddcutil_version_string", library.version_string);
    use("ddca_rc_name", library.rc_name);
    use("ddca_rc_desc", library.rc_desc);
    use("ddca_set_fout", library.set_fout);
    use("ddca_set_ferr", library.set_ferr);
    use("ddca_enable_verify", library.enable_verify);
    use("ddca_get_display_info_list2", library.get_display_info_list2);
    use("ddca_free_display_info_list", library.free_display_info_list);
    use("ddca_redetect_displays", library.redetect_displays);
    use("ddca_open_display2", library.open_display2);
    use("ddca_close_display", library.close_display);
    use("ddca_set_non_table_vcp_value", library.set_non_table_vcp_value);
    use("ddca_get_non_table_vcp_value", library.get_non_table_vcp_value);
    use("ddca_set_sleep_multiplier", library.set_sleep_multiplier);
    use("ddca_get_sleep_multiplier", library.get_sleep_multiplier);
    use("ddca_get_capabilities_string", library.get_capabilities_string);
    use("ddca_parse_capabilities_string", library.parse_capabilities_string);
    use("ddca_free_parsed_capabilities", library.free_parsed_capabilities);
    use("ddca_enable_report_ddc_errors", library.enable_report_ddc_errors);
    use("ddca_init2", library.init2);
    use("ddca_enable_dynamic_sleep", library.enable_dynamic_sleep);
    use("ddca_set_display_sleep_multiplier", library.set_display_sleep_multiplier);
    use("ddca_get_current_display_sleep_multiplier", library.get_current_display_sleep_multiplier);
    if (!missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
        throw std::runtime_error("libddcutil is not available: " + file + " lacks " + names + ".");
    }
    if (const char* version = library.version_string(); version) library.version = version;
    return library;
}

Library& ddcutil_library() {
    const std::lock_guard lock(load_mutex);
    Library& library = open_locked();
    if (started) return library;
    if (library.init2) {
        char** messages = nullptr;
        const QuietLoad quiet;
        const Status status =
            library.init2(LIBRARY_OPTIONS, SYSLOG_NOT_SET, INIT_OPTIONS_DISABLE_CONFIG_FILE, &messages);
        if (messages) {
            for (char** message = messages; *message; ++message) std::free(*message);
            std::free(messages);
        }
        if (status != 0) {
            const char* name = library.rc_name(status);
            throw std::runtime_error("libddcutil is not available: " + library.file + " did not start (" +
                                     (name ? name : "status " + std::to_string(status)) + ").");
        }
    }
    // Where the library can learn each display's pauses itself, it does; they are never shorter than
    // what a display answered reliably, as it lengthens them again after a retry.
    if (library.enable_dynamic_sleep) library.enable_dynamic_sleep(true);
    started = true;
    return library;
}

bool ddcutil_library_loaded() {
    const std::lock_guard lock(load_mutex);
    return opened.has_value();
}

std::string ddcutil_library_summary() {
    try {
        const std::lock_guard lock(load_mutex);
        const Library& library = open_locked();
        return "libddcutil " + library.version + " (" + library.file + ")";
    } catch (const std::exception& failure) {
        return failure.what();
    }
}

}  // namespace ddca
