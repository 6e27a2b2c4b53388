#include "display/ddcutil_monitors.h"

#include <ddcutil_c_api.h>
#include <ddcutil_status_codes.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "display/monitor_presence.h"
#include "settings/run_time_library.h"

namespace {

constexpr const char* DDCUTIL_LIBRARY = "libddcutil.so.4";

// The entry points we use, resolved once per process. The library stays loaded until exit, as it keeps
// state (display references, its own threads) that outlives any one facility.
struct DdcutilApi {
    decltype(&ddca_rc_name) rc_name;
    decltype(&ddca_rc_desc) rc_desc;
    decltype(&ddca_set_fout) set_fout;
    decltype(&ddca_set_ferr) set_ferr;
    decltype(&ddca_enable_report_ddc_errors) enable_report_ddc_errors;
    decltype(&ddca_enable_verify) enable_verify;
    decltype(&ddca_get_display_info_list2) get_display_info_list2;
    decltype(&ddca_free_display_info_list) free_display_info_list;
    decltype(&ddca_redetect_displays) redetect_displays;
    decltype(&ddca_open_display2) open_display2;
    decltype(&ddca_close_display) close_display;
    decltype(&ddca_set_non_table_vcp_value) set_non_table_vcp_value;
    decltype(&ddca_get_non_table_vcp_value) get_non_table_vcp_value;

    bool detected = false;
    // Bumped at every new scan: the library then drops all display references and closes all handles.
    unsigned long generation = 0;
    // What read_monitor_presence() gave before the last scan. A scan checks every bus and asks every
    // monitor two questions, with the protocol's pauses: about 0.2 s a monitor. It is made again only when
    // the fingerprint changed, which is cheap to read.
    std::string presence;
};

// Keeps fd 1 and 2 on /dev/null while it lives. The library prints with plain printf, from its load-time
// constructor too, so only the file descriptors catch everything; what it left in stdio's buffers is
// flushed into /dev/null before they are restored.
class SilencedOutput {
public:
    SilencedOutput() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        // Opened once and kept: every library call is silenced, before every command.
        static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0) return;
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            const int saved = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (saved >= 0 && ::dup2(null_fd, fd) >= 0) {
                saved_[fd - STDOUT_FILENO] = saved;
            } else if (saved >= 0) {
                ::close(saved);
            }
        }
    }
    ~SilencedOutput() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
            const int saved = saved_[fd - STDOUT_FILENO];
            if (saved < 0) continue;
            ::dup2(saved, fd);
            ::close(saved);
        }
    }
    SilencedOutput(const SilencedOutput&) = delete;
    SilencedOutput& operator=(const SilencedOutput&) = delete;

private:
    int saved_[2] = {-1, -1};
};

std::mutex load_mutex;
std::optional<DdcutilApi> loaded_api;

// Loads the library on first use. A missing library ends the action with a message, never the program.
DdcutilApi& ddcutil() {
    std::lock_guard lock(load_mutex);
    if (loaded_api) return *loaded_api;
    void* library = nullptr;
    std::string failure;
    {
        SilencedOutput silenced;
        library = ::dlopen(DDCUTIL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) failure = ::dlerror();
    }
    if (!library) throw std::runtime_error("libddcutil is not available: " + failure);

    DdcutilApi api{};
    resolve_symbol(library, "libddcutil", "ddca_rc_name", api.rc_name);
    resolve_symbol(library, "libddcutil", "ddca_rc_desc", api.rc_desc);
    resolve_symbol(library, "libddcutil", "ddca_set_fout", api.set_fout);
    resolve_symbol(library, "libddcutil", "ddca_set_ferr", api.set_ferr);
    resolve_symbol(library, "libddcutil", "ddca_enable_report_ddc_errors", api.enable_report_ddc_errors);
    resolve_symbol(library, "libddcutil", "ddca_enable_verify", api.enable_verify);
    resolve_symbol(library, "libddcutil", "ddca_get_display_info_list2", api.get_display_info_list2);
    resolve_symbol(library, "libddcutil", "ddca_free_display_info_list", api.free_display_info_list);
    resolve_symbol(library, "libddcutil", "ddca_redetect_displays", api.redetect_displays);
    resolve_symbol(library, "libddcutil", "ddca_open_display2", api.open_display2);
    resolve_symbol(library, "libddcutil", "ddca_close_display", api.close_display);
    resolve_symbol(library, "libddcutil", "ddca_set_non_table_vcp_value", api.set_non_table_vcp_value);
    resolve_symbol(library, "libddcutil", "ddca_get_non_table_vcp_value", api.get_non_table_vcp_value);
    api.enable_report_ddc_errors(false);
    return loaded_api.emplace(api);
}

// The library's message and verification settings are per thread, so each thread makes them on its
// first call.
void prepare_thread(const DdcutilApi& api) {
    thread_local bool prepared = false;
    if (prepared) return;
    api.set_fout(nullptr);
    api.set_ferr(nullptr);
    // The library's own read-back is off: the caller reads back the features it checks, and a power-off
    // must not be read back, since a monitor put to sleep may stop answering.
    api.enable_verify(false);
    prepared = true;
}

// Runs library calls with their output kept off the console.
template <typename Call>
auto with_library(const DdcutilApi& api, Call call) {
    SilencedOutput silenced;
    prepare_thread(api);
    return call();
}

// ddca_rc_desc aborts the process on a code outside its ranges, so it is asked only about negative
// errno values and the DDCRC_ codes.
std::string status_text(const DdcutilApi& api, DDCA_Status status) {
    const bool errno_range = status < 0 && status > -1000;
    const bool ddcrc_range = status <= DDCRC_DDC_DATA && status >= DDCRC_BAD_DATA;
    if (errno_range || ddcrc_range) {
        const char* name = api.rc_name(status);
        const char* description = api.rc_desc(status);
        if (name && description) return std::string(description) + " (" + name + ")";
    }
    return "status " + std::to_string(status);
}

// How an exchange with a monitor went wrong, when it was the monitor's doing. Anything else (bad handle,
// library state, memory) is not, and ends the action.
enum class MonitorFault { none, silent, no_value, unsupported, garbled, busy };

MonitorFault fault_of(DDCA_Status status) {
    switch (status) {
        // Nothing came back: the monitor is asleep or has DDC/CI switched off.
        case DDCRC_RETRIES:
        case DDCRC_ALL_TRIES_ZERO:
        case DDCRC_READ_ALL_ZERO:
        case -EIO:
        case -ENXIO:
        case -EREMOTEIO:
        case -ETIMEDOUT:
            return MonitorFault::silent;
        // It answered, with the null message: some monitors say so of a feature they lack.
        case DDCRC_NULL_RESPONSE:
        case DDCRC_ALL_RESPONSES_NULL:
            return MonitorFault::no_value;
        case DDCRC_REPORTED_UNSUPPORTED:
        case DDCRC_DETERMINED_UNSUPPORTED:
        case DDCRC_INVALID_OPERATION:
            return MonitorFault::unsupported;
        case DDCRC_DDC_DATA:
        case DDCRC_MULTI_PART_READ_FRAGMENT:
        case DDCRC_BAD_DATA:
        case DDCRC_VERIFY:
            return MonitorFault::garbled;
        case -EBUSY:
            return MonitorFault::busy;
        default:
            return MonitorFault::none;
    }
}

std::string hex_code(std::uint8_t code) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", code);
    return std::string(text) + "h";
}

// What the user reads in the error line: what the monitor did, then the library's words for it.
std::string fault_text(MonitorFault fault, std::uint8_t code, const std::string& status) {
    std::string what;
    switch (fault) {
        case MonitorFault::silent:
            what = "The monitor does not answer DDC/CI: it is asleep, or DDC/CI is off in its menu.";
            break;
        case MonitorFault::no_value:
            what = "The monitor gave no value for VCP feature " + hex_code(code) + ": it may not support it.";
            break;
        case MonitorFault::unsupported:
            what = "The monitor does not support VCP feature " + hex_code(code) + ".";
            break;
        case MonitorFault::garbled:
            what = "The monitor's DDC/CI answer was unusable.";
            break;
        case MonitorFault::busy:
            what = "Another driver holds the monitor's DDC/CI bus.";
            break;
        case MonitorFault::none:
            return status;
    }
    return what + " libddcutil: " + status;
}

// An EDID text field: fixed size, NUL-terminated only when shorter, often padded with blanks.
template <std::size_t N>
std::string edid_text(const char (&field)[N]) {
    std::string text(field, ::strnlen(field, N));
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

std::string path_text(const DDCA_Display_Info& info) {
    if (info.path.io_mode == DDCA_IO_USB)
        return "/dev/usb/hiddev" + std::to_string(info.path.path.hiddev_devno);
    return "/dev/i2c-" + std::to_string(info.path.path.i2c_busno);
}

// The monitor's name and serial number from its EDID, or where it hangs when it has no serial: never the
// library's display number, which shifts when another monitor stops answering.
std::string describe(const DDCA_Display_Info& info) {
    std::string model = edid_text(info.model_name);
    if (model.empty()) {
        char code[8];
        std::snprintf(code, sizeof code, "%04X", info.product_code);
        const std::string maker = edid_text(info.mfg_id);
        model = maker.empty() ? "Unknown monitor" : maker + " " + code;
    }
    const std::string serial = edid_text(info.sn);
    return model + " (" + (serial.empty() ? path_text(info) : "serial " + serial) + ")";
}

// The display is opened by the first VCP call, in the same trip into the library: a command pays for
// every trip before its first write. A failure to open ends the action, as a failed open always has.
class DdcutilChannel : public MonitorChannel {
public:
    DdcutilChannel(DdcutilApi& api, DDCA_Display_Ref ref, std::string description)
        : api_(api), ref_(ref), generation_(api.generation), description_(std::move(description)) {}
    ~DdcutilChannel() override {
        if (handle_ && !stale()) with_library(api_, [&] { return api_.close_display(handle_); });
    }
    DdcutilChannel(const DdcutilChannel&) = delete;
    DdcutilChannel& operator=(const DdcutilChannel&) = delete;

    void set_vcp_value(std::uint8_t code, std::uint16_t value) override {
        const auto high = static_cast<std::uint8_t>(value >> 8);
        const auto low = static_cast<std::uint8_t>(value & 0xFF);
        call(code, [&] { return api_.set_non_table_vcp_value(handle_, code, high, low); });
    }

    std::uint16_t get_vcp_value(std::uint8_t code) override {
        DDCA_Non_Table_Vcp_Value value{};
        call(code, [&] { return api_.get_non_table_vcp_value(handle_, code, &value); });
        return static_cast<std::uint16_t>((value.sh << 8) | value.sl);
    }

    void close() override {
        closed_ = true;
        const DDCA_Display_Handle handle = std::exchange(handle_, nullptr);
        // Never opened; or, after a new scan, closed by the library itself.
        if (!handle || stale()) return;
        const DDCA_Status status = with_library(api_, [&] { return api_.close_display(handle); });
        if (status != 0) {
            throw std::runtime_error("Cannot close the DDC/CI channel of " + description_ + ": " +
                                     status_text(api_, status));
        }
    }

private:
    bool stale() const { return generation_ != api_.generation; }

    // Opens the display if this is the first call, then makes `vcp_call`.
    template <typename VcpCall>
    void call(std::uint8_t code, VcpCall vcp_call) {
        if (closed_) throw std::logic_error("The DDC/CI channel of " + description_ + " is closed.");
        if (stale()) {
            throw std::runtime_error("The DDC/CI channel of " + description_ + " was closed by a new scan.");
        }
        DDCA_Status open_status = 0;
        const DDCA_Status status = with_library(api_, [&] {
            if (!handle_) open_status = api_.open_display2(ref_, false, &handle_);
            return open_status == 0 ? vcp_call() : open_status;
        });
        if (open_status != 0) {
            handle_ = nullptr;
            throw std::runtime_error("Cannot open the DDC/CI channel of " + description_ + ": " +
                                     status_text(api_, open_status));
        }
        if (status == 0) return;
        const MonitorFault fault = fault_of(status);
        if (fault != MonitorFault::none) throw VcpError(fault_text(fault, code, status_text(api_, status)));
        throw std::runtime_error("DDC/CI failure on " + description_ + ": " + status_text(api_, status));
    }

    DdcutilApi& api_;
    DDCA_Display_Ref ref_;
    DDCA_Display_Handle handle_ = nullptr;
    bool closed_ = false;
    unsigned long generation_;
    std::string description_;
};

struct InfoListDeleter {
    decltype(&ddca_free_display_info_list) free_list;
    void operator()(DDCA_Display_Info_List* list) const {
        if (list) free_list(list);
    }
};

class DdcutilMonitors : public MonitorFacility {
public:
    std::vector<std::string> enumerate() override {
        DdcutilApi& api = ddcutil();
        // Read before the scan: a change while it runs makes the next fingerprint differ, never the reverse.
        std::string presence = read_monitor_presence();
        // Nothing changed since this list was made, and no other scan replaced it: it still holds.
        if (listed_ && generation_ == api.generation && presence == api.presence) return descriptions_;
        listed_ = false;
        refs_.clear();
        descriptions_.clear();
        DDCA_Display_Info_List* raw_list = nullptr;
        const DDCA_Status status = with_library(api, [&] {
            // The first listing scans; later ones scan again only when the monitors may have changed.
            if (api.detected && presence != api.presence) {
                ++api.generation;
                if (const DDCA_Status redetected = api.redetect_displays(); redetected != 0)
                    return redetected;
            }
            // With the monitors that do not answer DDC/CI: their EDID read, so they are attached, and the
            // user is told about them rather than finding them silently left out.
            return api.get_display_info_list2(true, &raw_list);
        });
        const std::unique_ptr<DDCA_Display_Info_List, InfoListDeleter> list(raw_list,
                                                                            {api.free_display_info_list});
        if (status != 0 || !list) {
            throw std::runtime_error("Cannot list the DDC/CI monitors: " + status_text(api, status));
        }
        api.detected = true;
        api.presence = std::move(presence);
        std::map<std::string, int> uses;
        std::vector<const DDCA_Display_Info*> listed;
        for (int index = 0; index < list->ct; ++index) {
            const DDCA_Display_Info& info = list->info[index];
            // A second bus leading to a monitor already listed.
            if (info.dispno == DISPNO_PHANTOM) continue;
            // A laptop's own panel, which never answers DDC/CI: not a monitor this program can set.
            if (info.dispno < 0 && info.path.io_mode == DDCA_IO_I2C &&
                is_built_in_panel_bus(info.path.path.i2c_busno)) {
                continue;
            }
            listed.push_back(&info);
            ++uses[describe(info)];
        }
        for (const DDCA_Display_Info* info : listed) {
            std::string description = describe(*info);
            // Two monitors of one model with one serial number (some makers give every unit the same),
            // told apart by their bus.
            if (uses[description] > 1) description.insert(description.size() - 1, ", " + path_text(*info));
            refs_.push_back(info->dref);
            descriptions_.push_back(std::move(description));
        }
        generation_ = api.generation;
        listed_ = true;
        return descriptions_;
    }

    std::unique_ptr<MonitorChannel> open(std::size_t index) override {
        if (index >= refs_.size()) {
            throw std::out_of_range("There is no DDC/CI monitor " + std::to_string(index) + " in the list.");
        }
        DdcutilApi& api = ddcutil();
        if (generation_ != api.generation) {
            throw std::runtime_error("The DDC/CI monitor list is out of date; a new scan replaced it.");
        }
        return std::make_unique<DdcutilChannel>(api, refs_[index], descriptions_[index]);
    }

private:
    // The library's display number for a second bus leading to a monitor it already listed.
    static constexpr int DISPNO_PHANTOM = -2;

    std::vector<DDCA_Display_Ref> refs_;
    std::vector<std::string> descriptions_;
    unsigned long generation_ = 0;
    bool listed_ = false;
};

}  // namespace

std::unique_ptr<MonitorFacility> make_ddcutil_monitors() { return std::make_unique<DdcutilMonitors>(); }
