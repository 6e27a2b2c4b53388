// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddcutil_monitors.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "display/capabilities_cache.h"
#include "display/ddcutil_library.h"
#include "display/monitor_pauses.h"
#include "display/monitor_presence.h"
#include "display/per_monitor.h"

namespace {

// The loaded library with the program's own bookkeeping of it.
struct DdcutilApi {
    explicit DdcutilApi(ddca::Library& loaded) : lib(loaded) {}
    ddca::Library& lib;

    // libddcutil 1.4.1 keeps each thread's data (its sleep multiplier among them) in one hash table, looked
    // up at nearly every call and added to, without a lock, at a thread's first call. A thread that looked
    // its data up while another added its own sometimes missed it and was given fresh data: its multiplier
    // went back to the default. So a thread's first calls hold this lock alone, and every other call holds it
    // shared. Threads are few and kept (one per I2C bus), so the first calls are rare.
    std::shared_mutex thread_table;

    // Whether the library has detected the monitors in this process; it keeps what it found from one facility
    // to the next. Changed only during a scan, and scans run one at a time (LibraryGate).
    bool detected = false;
};

// A scan makes the library drop every display reference and close every display (of any facility), so it
// runs only while no channel is open, and channels wait while it runs.
class LibraryGate {
public:
    void enter_channel() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !scanning_; });
        ++channels_;
    }
    void leave_channel() {
        const std::lock_guard lock(mutex_);
        --channels_;
        changed_.notify_all();
    }
    void begin_scan() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !scanning_; });
        scanning_ = true;
        changed_.wait(lock, [this] { return channels_ == 0; });
    }
    void end_scan() {
        const std::lock_guard lock(mutex_);
        scanning_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int channels_ = 0;
    bool scanning_ = false;
};

LibraryGate& library_gate() {
    static LibraryGate gate;
    return gate;
}

// A channel's place in the gate, from open() to its close.
class ChannelPass {
public:
    ChannelPass() { library_gate().enter_channel(); }
    ~ChannelPass() { release(); }
    ChannelPass(ChannelPass&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ChannelPass& operator=(ChannelPass&&) = delete;
    void release() {
        if (std::exchange(held_, false)) library_gate().leave_channel();
    }

private:
    bool held_ = true;
};

class ScanPass {
public:
    ScanPass() { library_gate().begin_scan(); }
    ~ScanPass() { library_gate().end_scan(); }
    ScanPass(const ScanPass&) = delete;
    ScanPass& operator=(const ScanPass&) = delete;
};

// libddcutil 1.4.1 detects the monitors one bus after another (about 0.2 s a monitor) unless its
// configuration file says "--async"; then it probes every bus on a thread of its own. The program leaves
// that to the user's own ddcutilrc and does not switch it on: in 1.4.1 those detection threads change the
// library's shared tables without a lock (on sixteen simulated monitors a scan hung in glib's hash table,
// and ThreadSanitizer reports the detection threads racing in g_realloc). The library reads that file once,
// when it is loaded, from $XDG_CONFIG_HOME and from every folder of $XDG_CONFIG_DIRS but the last.

std::mutex load_mutex;
std::optional<DdcutilApi> loaded_api;

// Loads the library on first use. A missing library ends the action with a message, never the program.
DdcutilApi& ddcutil() {
    std::lock_guard lock(load_mutex);
    if (loaded_api) return *loaded_api;
    DdcutilApi& api = loaded_api.emplace(ddca::ddcutil_library());
    if (api.lib.enable_report_ddc_errors) {
        const std::unique_lock thread_lock(api.thread_table);
        api.lib.enable_report_ddc_errors(false);
    }
    return api;
}

// The library's message and verification settings are per thread, so each thread makes them on its
// first call: every message off, since the console carries the program's lines only, and the window's
// thread may write one while a monitor thread is in the library.
void prepare_thread(DdcutilApi& api) {
    thread_local bool prepared = false;
    if (prepared) return;
    const std::unique_lock lock(api.thread_table);
    api.lib.set_fout(nullptr);
    api.lib.set_ferr(nullptr);
    // The library's own read-back is off: the caller reads back the features it checks, and a power-off
    // must not be read back, since a monitor put to sleep may stop answering.
    api.lib.enable_verify(false);
    // Makes the thread's data, while no other thread looks its own up.
    api.lib.get_sleep_multiplier();
    prepared = true;
}

// Runs library calls on a thread whose library settings are made.
template <typename Call>
auto with_library(DdcutilApi& api, Call call) {
    prepare_thread(api);
    const std::shared_lock lock(api.thread_table);
    return call();
}

// ddca_rc_desc aborts the process on a code outside its ranges, so it is asked only about negative
// errno values and the DDCRC_ codes.
std::string status_text(const DdcutilApi& api, ddca::Status status) {
    const bool errno_range = status < 0 && status > -1000;
    const bool ddcrc_range = status <= ddca::DDC_DATA && status >= api.lib.lowest_status();
    if (errno_range || ddcrc_range) {
        const char* name = api.lib.rc_name(status);
        const char* description = api.lib.rc_desc(status);
        if (name && description) return std::string(description) + " (" + name + ")";
    }
    return "status " + std::to_string(status);
}

// How an exchange with a monitor went wrong, when it was the monitor's doing. Anything else (bad handle,
// library state, memory) is not, and ends the action.
enum class MonitorFault { none, silent, no_value, unsupported, garbled, busy };

MonitorFault fault_of(ddca::Status status, bool answered_when_listed) {
    switch (status) {
        // libddcutil 2.x's answer about a display it listed as not answering DDC/CI.
        case ddca::OTHER:
            return answered_when_listed ? MonitorFault::none : MonitorFault::silent;
        // Nothing came back: the monitor is asleep or has DDC/CI switched off.
        case ddca::RETRIES:
        case ddca::ALL_TRIES_ZERO:
        case ddca::READ_ALL_ZERO:
        case -EIO:
        case -ENXIO:
        case -EREMOTEIO:
        case -ETIMEDOUT:
        case ddca::DISCONNECTED:
        case ddca::DPMS_ASLEEP:
            return MonitorFault::silent;
        // It answered, with the null message: some monitors say so of a feature they lack.
        case ddca::NULL_RESPONSE:
        case ddca::ALL_RESPONSES_NULL:
            return MonitorFault::no_value;
        case ddca::REPORTED_UNSUPPORTED:
        case ddca::DETERMINED_UNSUPPORTED:
        case ddca::INVALID_OPERATION:
            return MonitorFault::unsupported;
        case ddca::DDC_DATA:
        case ddca::MULTI_PART_READ_FRAGMENT:
        case ddca::BAD_DATA:
        case ddca::VERIFY:
            return MonitorFault::garbled;
        case -EBUSY:
        case ddca::FLOCKED:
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

// An EDID text field, often padded with blanks.
std::string edid_text(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

std::string path_text(const ddca::DisplayInfo& info) {
    if (!info.i2c) return "/dev/usb/hiddev" + std::to_string(info.hiddev_devno);
    return "/dev/i2c-" + std::to_string(info.i2c_busno);
}

// The monitor's name and serial number from its EDID, or where it hangs when it has no serial: never the
// library's display number, which shifts when another monitor stops answering.
MonitorRecord record_of(const ddca::DisplayInfo& info) {
    MonitorRecord record;
    record.model = edid_text(info.model_name);
    if (record.model.empty()) {
        char code[8];
        std::snprintf(code, sizeof code, "%04X", info.product_code);
        const std::string maker = edid_text(info.mfg_id);
        record.model = maker.empty() ? "Unknown monitor" : maker + " " + code;
    }
    record.serial = edid_text(info.sn);
    record.description =
        record.model + " (" + (record.serial.empty() ? path_text(info) : "serial " + record.serial) + ")";
    if (info.i2c) {
        record.bus = info.i2c_busno;
        record.connector = connector_of_bus(record.bus);
    }
    return record;
}

// Whether a longer pause may mend the failure: the monitor answered with the null message or with bytes that
// do not make a reply, as one does when asked again, or read, before it is ready.
bool pause_may_mend(ddca::Status status) {
    switch (status) {
        case ddca::NULL_RESPONSE:
        case ddca::ALL_RESPONSES_NULL:
        case ddca::DDC_DATA:
        case ddca::BAD_DATA:
        case ddca::MULTI_PART_READ_FRAGMENT:
        case ddca::READ_ALL_ZERO:
        case ddca::ALL_TRIES_ZERO:
        case ddca::RETRIES:
            return true;
        default:
            return false;
    }
}

// libddcutil 1.4.1 waits its own pause (50 ms) times the calling thread's sleep multiplier after a Set VCP,
// and both between a Get VCP request and its reply and after the reply; it rounds each pause down to a whole
// millisecond. Its dynamic sleep adjustment has no call of its own in 1.4.1 (only the user's ddcutilrc can
// switch it on, for every monitor alike), so the program learns each monitor's pauses itself (MonitorPauses)
// and sets the multiplier of the monitor's thread before each call.
constexpr double LIBRARY_PAUSE_MS = 50.0;
constexpr double LARGEST_MULTIPLIER = 10.0;

// A monitor's display, held open by the registry thread from the scan that found it to the next one: a VCP
// call looks its handle up in libddcutil 1.4.1's table of open displays, which opening and closing change
// without a lock, so displays are opened and closed only by a scan, while no channel is open (ScanPass).
// (Opened and closed around each command, from the monitor threads, a set on one monitor failed now and
// then with "illegal argument" while another monitor's display was opened or closed, and the table was
// corrupted: a later scan found a closed display in it and ended the process.) A VCP call needs no more than
// the handle: it may come from any thread, while the display's own lock belongs to the thread that opened it.
struct OpenDisplay {
    ddca::DisplayHandle handle = nullptr;
    // Why it could not be opened; 0 when it is open.
    ddca::Status open_status = 0;
    // The library found it answering DDC/CI when it listed it.
    bool answered = true;
};

// A channel is the monitor's open display, used by one command: closing it leaves the display open.
class DdcutilChannel : public MonitorChannel {
public:
    DdcutilChannel(DdcutilApi& api, OpenDisplay display, const MonitorRecord& monitor, MonitorPauses& pauses,
                   CapabilitiesCache& cache, std::string edid, ChannelPass pass)
        : api_(api),
          display_(display),
          description_(monitor.description),
          key_(monitor_key(monitor.model, monitor.serial)),
          pauses_(pauses),
          cache_(cache),
          edid_(std::move(edid)),
          pass_(std::move(pass)) {}

    void set_vcp_value(std::uint8_t code, std::uint16_t value) override {
        const auto high = static_cast<std::uint8_t>(value >> 8);
        const auto low = static_cast<std::uint8_t>(value & 0xFF);
        exchange(code, true,
                 [&] { return api_.lib.set_non_table_vcp_value(display_.handle, code, high, low); });
    }

    std::uint16_t get_vcp_value(std::uint8_t code) override { return read_vcp(code).current; }

    VcpReading read_vcp(std::uint8_t code) override {
        ddca::NonTableValue value{};
        exchange(code, false,
                 [&] { return api_.lib.get_non_table_vcp_value(display_.handle, code, &value); });
        return {static_cast<std::uint16_t>((value.sh << 8) | value.sl),
                static_cast<std::uint16_t>((value.mh << 8) | value.ml)};
    }

    // What the monitor offers, from the cache where it was read before (in the background after the monitor
    // was found, or in an earlier run). A monitor that cannot give it leaves every feature to be tried.
    std::optional<MonitorCapabilities> capabilities() override {
        if (closed_ || !display_.handle) return std::nullopt;
        if (std::optional<MonitorCapabilities> cached = cache_.find(edid_)) return cached;
        std::optional<MonitorCapabilities> offered = read_capabilities();
        if (offered) cache_.store(edid_, description_, *offered);
        return offered;
    }

    void close() override {
        closed_ = true;
        pass_.release();
    }

private:
    // Makes `vcp_call` with the monitor's pauses.
    template <typename VcpCall>
    void exchange(std::uint8_t code, bool setting, VcpCall vcp_call) {
        if (closed_) throw std::logic_error("The DDC/CI channel of " + description_ + " is closed.");
        if (!display_.handle) {
            throw std::runtime_error("Cannot open the DDC/CI channel of " + description_ + ": " +
                                     status_text(api_, display_.open_status));
        }
        // 2.x learns each display's pauses itself; 1.4 is given the ones the program learnt.
        const ddca::Status status = api_.lib.generation == ddca::Generation::one
                                        ? call_with_learnt_pauses(setting, vcp_call)
                                        : with_library(api_, vcp_call);
        if (status == 0) return;
        const MonitorFault fault = fault_of(status, display_.answered);
        if (fault != MonitorFault::none) throw VcpError(fault_text(fault, code, status_text(api_, status)));
        throw std::runtime_error("DDC/CI failure on " + description_ + ": " + status_text(api_, status));
    }

    // A failure that a longer pause may mend is tried once more with the next longer one, which stays if it
    // helped.
    template <typename VcpCall>
    ddca::Status call_with_learnt_pauses(bool setting, VcpCall& vcp_call) {
        const MonitorPauses::State before = pauses_.state(key_);
        bool retried = false;
        ddca::Status status = timed_call(setting, before.factor, vcp_call, retried);
        if (status != 0 && pause_may_mend(status) && pauses_.raise(key_)) {
            status = timed_call(setting, pauses_.state(key_).factor, vcp_call, retried);
            if (status != 0) pauses_.restore(key_, before);
        } else if (status == 0) {
            if (retried) {
                pauses_.raise(key_);
            } else {
                pauses_.went_through(key_);
            }
        }
        return status;
    }

    // Makes the call with the pauses `factor` gives; `retried`: a Get VCP went through, but took so long that
    // the library must have asked again.
    template <typename VcpCall>
    ddca::Status timed_call(bool setting, double factor, VcpCall& vcp_call, bool& retried) {
        const auto minimum = setting ? MonitorPauses::AFTER_SET : MonitorPauses::BEFORE_REPLY;
        const double pause_ms = std::ceil(static_cast<double>(minimum.count()) * factor);
        // A hundredth of a millisecond more, so that the library's rounding down keeps the whole pause.
        const double multiplier = std::min(LARGEST_MULTIPLIER, (pause_ms + 0.01) / LIBRARY_PAUSE_MS);
        std::chrono::steady_clock::time_point start;
        const ddca::Status status = with_library(api_, [&] {
            api_.lib.set_sleep_multiplier(multiplier);
            start = std::chrono::steady_clock::now();
            return vcp_call();
        });
        const double elapsed_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // A Get VCP pauses before the reply and again after it; another try, after a reply that was not
        // ready, pauses as much again. (The library tries a Set VCP again only when the bus failed it.)
        const double expected_ms = 2 * pause_ms;
        retried = !setting && status == 0 && elapsed_ms > 1.5 * expected_ms + 25;
        return status;
    }

    // Asks the monitor, which takes it about a second.
    std::optional<MonitorCapabilities> read_capabilities() {
        return with_library(api_, [&]() -> std::optional<MonitorCapabilities> {
            char* text = nullptr;
            if (api_.lib.get_capabilities_string(display_.handle, &text) != 0 || !text) return std::nullopt;
            const std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
            ddca::Capabilities* parsed = nullptr;
            if (api_.lib.parse_capabilities_string(text, &parsed) != 0 || !parsed) return std::nullopt;
            MonitorCapabilities offered;
            for (int i = 0; i < parsed->vcp_code_ct; ++i) {
                const ddca::CapVcp& feature = parsed->vcp_codes[i];
                std::vector<std::uint16_t>& values = offered[feature.feature_code];
                for (int v = 0; v < feature.value_ct; ++v) values.push_back(feature.values[v]);
            }
            api_.lib.free_parsed_capabilities(parsed);
            return offered;
        });
    }

    DdcutilApi& api_;
    OpenDisplay display_;
    bool closed_ = false;
    std::string description_;
    std::string key_;
    MonitorPauses& pauses_;
    CapabilitiesCache& cache_;
    std::string edid_;
    ChannelPass pass_;
};

// A monitor listed before but gone since, unplugged while a command was on its way to it: it is named like a
// monitor that does not answer, and the command goes on with the others.
class UnpluggedChannel : public MonitorChannel {
public:
    void set_vcp_value(std::uint8_t, std::uint16_t) override { throw VcpError(UNPLUGGED); }
    std::uint16_t get_vcp_value(std::uint8_t) override { throw VcpError(UNPLUGGED); }
    void close() override {}

private:
    static constexpr const char* UNPLUGGED = "The monitor was unplugged.";
};

// The monitors as one scan found them.
struct Listing {
    std::vector<MonitorRecord> records;
    // Each monitor's key in the capabilities cache.
    std::vector<std::string> edids;
    // Whether the library found each one answering DDC/CI (a negative display number: not).
    std::vector<bool> answered;
    std::vector<ddca::DisplayRef> refs;
};

// Opens the display of every reference, on the calling thread, which must close them.
std::vector<OpenDisplay> open_displays(DdcutilApi& api, const std::vector<ddca::DisplayRef>& refs,
                                       const std::vector<bool>& answered) {
    std::vector<OpenDisplay> displays(refs.size());
    with_library(api, [&] {
        for (std::size_t index = 0; index < refs.size(); ++index) {
            displays[index].open_status = api.lib.open_display2(refs[index], false, &displays[index].handle);
            if (displays[index].open_status != 0) displays[index].handle = nullptr;
            displays[index].answered = answered[index];
        }
    });
    return displays;
}

// Closes what open_displays() opened, on the same thread. A display whose bus is gone may fail to close;
// the library forgets it at the next detection all the same.
void close_displays(DdcutilApi& api, std::vector<OpenDisplay>& displays) {
    with_library(api, [&] {
        for (OpenDisplay& display : displays) {
            if (display.handle) api.lib.close_display(display.handle);
        }
    });
    displays.clear();
}

// The library's display number for a second bus leading to a monitor it already listed.
constexpr int DISPNO_PHANTOM = -2;

// Lists the monitors, after making the library detect them again when `redetect` and it has detected them
// before.
Listing list_monitors(DdcutilApi& api, bool redetect) {
    void* raw_list = nullptr;
    const ddca::Status status = with_library(api, [&] {
        if (api.detected && redetect) {
            if (const ddca::Status redetected = api.lib.redetect_displays(); redetected != 0)
                return redetected;
        }
        // With the monitors that do not answer DDC/CI: their EDID read, so they are attached, and the
        // user is told about them rather than finding them silently left out.
        return api.lib.get_display_info_list2(true, &raw_list);
    });
    const std::unique_ptr<void, void (*)(void*)> list(raw_list, api.lib.free_display_info_list);
    if (status != 0 || !list) {
        throw std::runtime_error("Cannot list the DDC/CI monitors: " + status_text(api, status));
    }
    api.detected = true;
    const std::vector<ddca::DisplayInfo> infos = api.lib.displays_of(list.get());
    std::map<std::string, int> uses;
    std::vector<std::pair<const ddca::DisplayInfo*, MonitorRecord>> listed;
    for (const ddca::DisplayInfo& info : infos) {
        // A second bus leading to a monitor already listed.
        if (info.dispno == DISPNO_PHANTOM) continue;
        // A laptop's own panel, which never answers DDC/CI: not a monitor this program can set.
        if (info.dispno < 0 && info.i2c && is_built_in_panel_bus(info.i2c_busno)) continue;
        MonitorRecord record = record_of(info);
        ++uses[record.description];
        listed.emplace_back(&info, std::move(record));
    }
    Listing listing;
    for (auto& [info, record] : listed) {
        // Two monitors of one model with one serial number (some makers give every unit the same), told
        // apart by their bus.
        if (uses[record.description] > 1)
            record.description.insert(record.description.size() - 1, ", " + path_text(*info));
        // The description is unique and stays while the monitor stays attached: what an id must be.
        record.id = record.description;
        listing.refs.push_back(info->dref);
        listing.edids.push_back(edid_key(info->edid));
        listing.answered.push_back(info->dispno >= 0);
        listing.records.push_back(std::move(record));
    }
    return listing;
}

// The console lines for the monitors that came and went between two listings.
std::vector<std::string> change_lines(const std::vector<MonitorRecord>& before,
                                      const std::vector<MonitorRecord>& after) {
    const auto holds = [](const std::vector<MonitorRecord>& records, const MonitorRecord& monitor) {
        return std::any_of(records.begin(), records.end(),
                           [&](const MonitorRecord& record) { return record.id == monitor.id; });
    };
    std::vector<std::string> lines;
    for (const MonitorRecord& monitor : before) {
        if (!holds(after, monitor)) lines.push_back("[INFO] Monitor unplugged: " + monitor.description);
    }
    for (const MonitorRecord& monitor : after) {
        if (!holds(before, monitor)) lines.push_back("[INFO] Monitor plugged in: " + monitor.description);
    }
    return lines;
}

// The monitors' registry. Its own thread loads the library, detects the monitors and detects them again
// when the system says a display changed (or, where it says nothing, when the cheap fingerprint of the
// monitors' presence changes, looked at every poll interval). The other threads read its latest listing.
class DdcutilMonitors : public MonitorFacility {
public:
    explicit DdcutilMonitors(DdcutilOptions options) : options_(std::move(options)) {}

    ~DdcutilMonitors() override {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        // A scan under way is let finish: the library cannot be left in the middle of one.
        if (thread_.joinable()) thread_.join();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return preparing_ == 0; });
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }
    DdcutilMonitors(const DdcutilMonitors&) = delete;
    DdcutilMonitors& operator=(const DdcutilMonitors&) = delete;

    void start_detection() override {
        // Found at the first DDC/CI command instead, as the tests that start the program on a desk ask.
        if (const char* later = std::getenv(ON_FIRST_USE); later && *later && std::string_view(later) != "0")
            return;
        begin();
    }

    std::vector<MonitorRecord> enumerate() override {
        begin();
        // Read before waiting: a change after it is for the next command.
        const std::string presence = read_monitor_presence();
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return scans_ > 0 && !scanning_ && !scan_wanted_; });
        if (!failure_ && presence == presence_) return records_;
        scan_wanted_ = true;
        const unsigned long target = scans_ + 1;
        wake();
        changed_.wait(lock, [&] { return scans_ >= target; });
        if (failure_) std::rethrow_exception(failure_);
        return records_;
    }

    std::unique_ptr<MonitorChannel> open(const MonitorRecord& monitor) override {
        ChannelPass pass;
        const std::lock_guard lock(mutex_);
        // The displays are closed, or about to be, by the facility's end.
        if (stopping_) throw std::runtime_error("The DDC/CI monitors are being closed.");
        const auto found = std::find_if(records_.begin(), records_.end(),
                                        [&](const MonitorRecord& record) { return record.id == monitor.id; });
        if (found == records_.end()) {
            if (ever_listed_.contains(monitor.id)) return std::make_unique<UnpluggedChannel>();
            throw std::out_of_range("There is no DDC/CI monitor " + monitor.description + " in the list.");
        }
        const auto index = static_cast<std::size_t>(found - records_.begin());
        return std::make_unique<DdcutilChannel>(*api_, displays_[index], *found, *pauses_, *capabilities_,
                                                edids_[index], std::move(pass));
    }

private:
    static constexpr const char* ON_FIRST_USE = "AITL_MONITORS_ON_FIRST_USE";

    void begin() {
        const std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        pauses_.emplace(options_.pause_file.value_or(monitor_pauses_file()));
        capabilities_.emplace(options_.capabilities_file.value_or(monitor_capabilities_file()));
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }

    void wake() {
        const std::uint64_t one = 1;
        if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    }

    void run() {
        const std::unique_ptr<HotplugWatch> watch = options_.watch ? options_.watch() : nullptr;
        // The first detection is made at once.
        bool wanted = true;
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                if (stopping_) break;
                wanted = wanted || scan_wanted_;
            }
            if (!wanted && ahead_at_ && std::chrono::steady_clock::now() >= *ahead_at_) {
                ahead_at_.reset();
                read_capabilities_ahead();
                continue;
            }
            if (!wanted) wanted = wait_for_change(watch.get());
            if (wanted) scan();
            wanted = false;
        }
        // The displays are closed by the thread that opened them, once no channel uses them.
        const ScanPass pass;
        const std::lock_guard lock(mutex_);
        if (api_) close_displays(*api_, displays_);
    }

    // Waits for a wake-up, an event or the poll interval; true when the monitors' presence changed.
    bool wait_for_change(HotplugWatch* watch) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {watch ? watch->fd() : -1, POLLIN, 0}};
        int timeout = watch ? -1 : static_cast<int>(options_.poll_interval.count());
        // Without a wake-up descriptor, a request is seen at the next look.
        if (wake_fd_ < 0) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
        if (ahead_at_) {
            const auto due =
                std::chrono::ceil<std::chrono::milliseconds>(*ahead_at_ - std::chrono::steady_clock::now());
            const int until = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, due.count()));
            timeout = timeout < 0 ? until : std::min(timeout, until);
        }
        const int ready = ::poll(fds, 2, timeout);
        if (fds[0].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        bool look = ready == 0 && !watch;
        if (watch && (fds[1].revents & POLLIN)) look = watch->take_events() || look;
        if (!look) return false;
        const std::string presence = read_monitor_presence();
        const std::lock_guard lock(mutex_);
        // After a failed scan (no libddcutil, say) the next command tries again, not the poll.
        return presence != presence_;
    }

    void scan() {
        {
            const std::lock_guard lock(mutex_);
            scan_wanted_ = false;
            scanning_ = true;
        }
        std::optional<ScanPass> pass(std::in_place);
        // Read before the scan: a change while it runs makes the next fingerprint differ, never the reverse.
        std::string presence = read_monitor_presence();
        DdcutilApi* api = nullptr;
        Listing listing;
        std::vector<OpenDisplay> displays;
        std::exception_ptr failure;
        try {
            api = &ddcutil();
            bool redetect = false;
            {
                // No channel is open now (the pass), and a new detection may close what is open.
                const std::lock_guard lock(mutex_);
                close_displays(*api, displays_);
                // The library keeps its last detection from one facility to the next: this one trusts only a
                // detection of its own, made at the presence seen now.
                redetect = !listed_ || failure_ || presence != presence_;
            }
            listing = list_monitors(*api, redetect);
            displays = open_displays(*api, listing.refs, listing.answered);
        } catch (...) {
            failure = std::current_exception();
        }
        std::vector<std::string> lines;
        {
            const std::lock_guard lock(mutex_);
            if (!failure && listed_) lines = change_lines(records_, listing.records);
        }
        // Before the listing is given out, so that they come before the lines of a command waiting for it.
        for (const std::string& line : lines) std::cout << line + "\n" << std::flush;
        {
            const std::lock_guard lock(mutex_);
            failure_ = failure;
            if (failure) {
                presence_ = std::move(presence);
                records_.clear();
                edids_.clear();
                displays_.clear();
            } else {
                api_ = api;
                records_ = std::move(listing.records);
                edids_ = std::move(listing.edids);
                displays_ = std::move(displays);
                presence_ = std::move(presence);
                listed_ = true;
                for (const MonitorRecord& record : records_) ever_listed_.insert(record.id);
            }
            scanning_ = false;
            ++scans_;
            pass.reset();
        }
        changed_.notify_all();
        // The monitors' threads make their first library calls now, while no command is under way: such a
        // call waits until no other thread is in the library.
        if (!api || failure) return;
        const std::vector<std::string> queues = queues_of(records_snapshot());
        {
            const std::lock_guard lock(mutex_);
            preparing_ += queues.size();
        }
        post_to_queues(queues, [this, api] {
            prepare_thread(*api);
            const std::lock_guard lock(mutex_);
            --preparing_;
            changed_.notify_all();
        });
        // Not at once: the first command after the detection is not to wait behind them.
        ahead_at_ = std::chrono::steady_clock::now() + options_.read_ahead_after;
    }

    // Each monitor whose capabilities are not known yet is asked for them on its own thread, behind what is
    // queued there, a while after the detection, so that no command waits for that second-long answer
    // later.
    void read_capabilities_ahead() {
        std::vector<MonitorRecord> unknown;
        {
            const std::lock_guard lock(mutex_);
            for (std::size_t index = 0; index < records_.size(); ++index) {
                if (!capabilities_->find(edids_[index])) unknown.push_back(records_[index]);
            }
            preparing_ += unknown.size();
        }
        for (const MonitorRecord& monitor : unknown) {
            post_to_queues(queues_of({monitor}), [this, monitor] {
                bool stopping = false;
                {
                    const std::lock_guard lock(mutex_);
                    stopping = stopping_;
                }
                try {
                    if (!stopping) {
                        const std::unique_ptr<MonitorChannel> channel = open(monitor);
                        channel->capabilities();
                        channel->close();
                    }
                } catch (const std::exception&) {
                    // Gone, or replaced by a new scan: the command that needs it will ask.
                }
                const std::lock_guard lock(mutex_);
                --preparing_;
                changed_.notify_all();
            });
        }
    }

    std::vector<MonitorRecord> records_snapshot() {
        const std::lock_guard lock(mutex_);
        return records_;
    }

    const DdcutilOptions options_;
    std::thread thread_;
    // When the capabilities not known yet are to be read; the registry thread's alone.
    std::optional<std::chrono::steady_clock::time_point> ahead_at_;
    int wake_fd_ = -1;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool stopping_ = false;
    bool scan_wanted_ = false;
    bool scanning_ = false;
    // Scans made so far, failed ones too.
    unsigned long scans_ = 0;
    std::exception_ptr failure_;
    bool listed_ = false;
    DdcutilApi* api_ = nullptr;
    // What read_monitor_presence() gave before the last scan, failed ones too. A scan checks every bus and
    // asks every monitor two questions, with the protocol's pauses: about 0.2 s a monitor. It is made again
    // only when the fingerprint changed, which is cheap to read.
    std::string presence_;
    std::vector<MonitorRecord> records_;
    std::vector<std::string> edids_;
    // Opened by this facility's thread, in the order of records_.
    std::vector<OpenDisplay> displays_;
    // Every monitor listed since the start: one of them missing now was unplugged.
    std::set<std::string> ever_listed_;
    std::optional<MonitorPauses> pauses_;
    std::optional<CapabilitiesCache> capabilities_;
    // First calls posted to the monitors' threads and not made yet.
    std::size_t preparing_ = 0;
};

}  // namespace

std::unique_ptr<MonitorFacility> make_ddcutil_monitors(DdcutilOptions options) {
    return std::make_unique<DdcutilMonitors>(std::move(options));
}
