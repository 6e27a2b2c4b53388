// SPDX-License-Identifier: GPL-3.0-or-later
// DDC/CI through the real libddcutil, on monitors simulated at the I2C level (the test fixture
// tests/support/simulated_monitors.*, in a private mount namespace: no real monitor is reached).
//
// Figure: from the call of the request handler (run_request, as the window's worker runs it after the
// settings checks, with a window stub and the loopback chat service answering "set brightness N" at once) to
// its return, the request's end, when every monitor has received its Set VCP and been read back (checked on
// the simulated monitors), on 1, 4 and 8 monitors with the same per-transfer delay in one run. Reference,
// measured in the same rounds: a bare libddcutil loop over displays opened beforehand, making the same Set
// VCP calls with the same check (each value read back before the next monitor), from its start to its end,
// plus the intent request made by a bare libcurl client to the same service (the handler must ask before it
// knows what to set). Beside it, the monitor operation alone (set_monitor_brightness, as the route calls
// it, from its call to its return) against the bare loop alone. The monitors of a command are set all at
// once, so 8 of them are set against 1 in the same run; and the monitor list is read on 8. Also: what
// noticing a newly plugged monitor costs the next command (a scan of every bus), against the same command
// with nothing changed.
//
// usage: ddc_bench [rounds] [all | brightness | plug]

#include <ddcutil_c_api.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"
#include "curl_reference.h"
#include "dispatch/submit_command.h"
#include "display/ddcutil_monitors.h"
#include "display/monitor_list.h"
#include "support/loopback_chat_server.h"
#include "support/monitor_operations.h"
#include "support/simulated_monitors.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double RATIO_TARGET = 1.25;
// Monitors are set all at once: 8 of them may take this much longer than 1.
constexpr double SCALING_TARGET = 1.3;
// Noticing a monitor plugged in before a command may cost it this much.
constexpr double PLUG_TARGET_MS = 300;
constexpr int WARM_UP_ROUNDS = 2;
// Each I2C transfer takes this long on top of libddcutil's own pauses: about what an 11-byte DDC/CI
// message takes at the bus's 100 kHz.
constexpr std::chrono::microseconds TRANSFER_DELAY{1000};
constexpr std::uint8_t LUMINANCE = 0x10;
constexpr const char* KEY = "bench-key";
constexpr const char* SENTENCE = "brightness please";

double ms_between(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// What the bench is doing, for the report of an exit from inside a library: libddcutil ends the process
// with exit(1) on an internal error, and its own message goes where the program sent it (nowhere).
std::atomic<const char*> current_step{"starting"};
std::atomic<bool> finished{false};

void step(const char* what) { current_step = what; }

// Runs on any exit(); says, on fd 2 directly (stdio may be what is being torn down), what was under way and
// from where exit() was called, unless main() got to its end.
void report_unexpected_exit() {
    if (finished) return;
    const auto say = [](const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); };
    say("ddc_bench: the process is exiting before the bench ended, during: ");
    say(current_step.load());
    say("\nddc_bench: exit() was called from (libddcutil frames show as libddcutil.so.4(+offset)):\n");
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
}

// The libddcutil calls of the bare loop, from the library the program loaded.
struct BareApi {
    decltype(&ddca_get_display_info_list2) get_display_info_list2;
    decltype(&ddca_free_display_info_list) free_display_info_list;
    decltype(&ddca_open_display2) open_display2;
    decltype(&ddca_close_display) close_display;
    decltype(&ddca_set_non_table_vcp_value) set_non_table_vcp_value;
    decltype(&ddca_get_non_table_vcp_value) get_non_table_vcp_value;

    static BareApi load() {
        void* library = ::dlopen("libddcutil.so.4", RTLD_NOW | RTLD_NOLOAD);
        if (!library) throw std::runtime_error("libddcutil is not loaded");
        BareApi api{};
        const auto resolve = [&](const char* name, auto& function) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            if (!function) throw std::runtime_error(std::string("libddcutil lacks ") + name);
        };
        resolve("ddca_get_display_info_list2", api.get_display_info_list2);
        resolve("ddca_free_display_info_list", api.free_display_info_list);
        resolve("ddca_open_display2", api.open_display2);
        resolve("ddca_close_display", api.close_display);
        resolve("ddca_set_non_table_vcp_value", api.set_non_table_vcp_value);
        resolve("ddca_get_non_table_vcp_value", api.get_non_table_vcp_value);
        return api;
    }
};

// Opens every display the library lists, runs the loop, closes them; returns the loop's time, from its start
// to the last value read back.
double run_bare_loop(const BareApi& api, int value) {
    DDCA_Display_Info_List* list = nullptr;
    if (api.get_display_info_list2(false, &list) != 0 || !list)
        throw std::runtime_error("bare: no display list");
    std::vector<DDCA_Display_Handle> handles;
    for (int i = 0; i < list->ct; ++i) {
        DDCA_Display_Handle handle = nullptr;
        if (api.open_display2(list->info[i].dref, false, &handle) != 0)
            throw std::runtime_error("bare: open");
        handles.push_back(handle);
    }
    api.free_display_info_list(list);
    const Clock::time_point start = Clock::now();
    for (DDCA_Display_Handle handle : handles) {
        if (api.set_non_table_vcp_value(handle, LUMINANCE, 0, static_cast<std::uint8_t>(value)) != 0) {
            throw std::runtime_error("bare: set");
        }
        DDCA_Non_Table_Vcp_Value read{};
        if (api.get_non_table_vcp_value(handle, LUMINANCE, &read) != 0 || read.sl != value) {
            throw std::runtime_error("bare: read-back");
        }
    }
    const double elapsed = ms_between(start, Clock::now());
    for (DDCA_Display_Handle handle : handles) api.close_display(handle);
    return elapsed;
}

// The program's side: the request handler with its settings, session and monitors.
class Program {
public:
    explicit Program(LoopbackChatServer& server) : server_(server) {
        config_ = DEFAULTS;
        config_.set_llm_url(server.url());
        config_.set_llm_api_key(KEY);
    }
    ~Program() { session_.close(); }

    // The handler's time, from its call to its return; the response box must show the action alone.
    double brightness(int value) {
        server_.reply_with_content("set brightness " + std::to_string(value));
        Messages history = initial_chat_history();
        RequestContext context{config_, CommandType::ddc_ci, session_, *monitors_,
                               history, window_.report,      {},       {}};
        const Clock::time_point start = Clock::now();
        run_request(context, SENTENCE);
        const double elapsed = ms_between(start, Clock::now());
        const std::string expected = "Action: Set brightness to " + std::to_string(value);
        if (window_.status != expected) {
            throw std::runtime_error("the response box shows \"" + window_.status + "\"");
        }
        return elapsed;
    }

    // The monitor operation alone, as the route calls it, from its call to its return.
    double operation(int value) {
        MonitorReport report;
        const Clock::time_point start = Clock::now();
        set_monitor_brightness(*monitors_, value, &report);
        const double elapsed = ms_between(start, Clock::now());
        for (const MonitorResult& result : report.results) {
            if (!result.error.empty()) throw std::runtime_error(result.monitor + ": " + result.error);
        }
        return elapsed;
    }

    // The monitor list as the display layer makes it: a listing, every monitor read at once, the text.
    double list(std::size_t expected) {
        const Clock::time_point start = Clock::now();
        const std::vector<MonitorRecord> records = monitors_->enumerate();
        const std::vector<MonitorValues> values = read_monitor_values(*monitors_, records);
        const std::string text = format_monitor_list(records, values);
        const double elapsed = ms_between(start, Clock::now());
        for (const MonitorValues& value : values) {
            if (!value.error.empty()) throw std::runtime_error("monitor list: " + value.error);
        }
        if (records.size() != expected || text.empty()) throw std::runtime_error("monitor list incomplete");
        return elapsed;
    }

    std::string bot() const { return config_.llm_bot(); }

private:
    LoopbackChatServer& server_;
    Settings config_;
    ChatSession session_;
    std::unique_ptr<MonitorFacility> monitors_ = make_ddcutil_monitors();
    RecordingWindow window_;
};

// Checks that the request has ended on every monitor: each received `value` as its last Set VCP, was
// read back after it, and holds it.
void check_done(const std::vector<SimulatedMonitor*>& monitors, int value) {
    for (const SimulatedMonitor* monitor : monitors) {
        const std::vector<ReceivedSet> sets = monitor->sets();
        const std::string where = "monitor on " + monitor->connector();
        if (sets.empty() || sets.back().code != LUMINANCE || sets.back().value != value) {
            throw std::runtime_error(where + " did not receive brightness " + std::to_string(value));
        }
        const std::vector<std::uint8_t> gets = monitor->gets();
        const auto times = monitor->get_times();
        if (gets.empty() || gets.back() != LUMINANCE || times.back() < sets.back().at) {
            throw std::runtime_error(where + " was not read back after brightness " + std::to_string(value));
        }
        if (monitor->value(LUMINANCE) != value) throw std::runtime_error(where + " does not hold the value");
    }
}

MonitorIdentity identity(std::size_t index) {
    MonitorIdentity identity;
    identity.model = "SIM BENCH ";
    identity.model += std::to_string(index + 1);
    identity.serial = std::to_string(1000 + index);
    identity.product_code = static_cast<std::uint16_t>(0x2400 + index);
    return identity;
}

// One row for each number of monitors, on one simulated system.
void brightness_rows(SimulatedMonitors& simulation, LoopbackChatServer& server, Program& program, int rounds,
                     const std::vector<std::size_t>& counts, const std::string& label) {
    std::vector<SimulatedMonitor*> monitors;
    std::optional<BareApi> api;
    CurlReference service(server.url(), KEY);
    std::map<std::size_t, double> handler_by_count;
    for (const std::size_t count : counts) {
        while (monitors.size() < count) monitors.push_back(&simulation.plug_new(identity(monitors.size())));
        std::vector<double> handler_ms;
        std::vector<double> operation_ms;
        std::vector<double> bare_ms;
        std::vector<double> service_ms;
        for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
            // Every command changes the value, so that no monitor is asked for the value it has.
            const int value = 30 + (round + WARM_UP_ROUNDS) % 2 * 40;
            step("brightness rows: the request handler");
            const double handler_time = program.brightness(value);
            check_done(monitors, value);
            step("brightness rows: the bare intent request");
            server.reply_with_content("set brightness " + std::to_string(value));
            const double service_time = service.post(intent_request_body(program.bot(), SENTENCE));
            step("brightness rows: the operation alone");
            const double operation_time = program.operation(value + 1);
            check_done(monitors, value + 1);
            step("brightness rows: the bare libddcutil loop");
            if (!api) api = BareApi::load();  // the program has loaded the library by now
            const double bare_time = run_bare_loop(*api, value + 2);
            check_done(monitors, value + 2);
            if (round < 0) continue;
            handler_ms.push_back(handler_time);
            service_ms.push_back(service_time);
            operation_ms.push_back(operation_time);
            bare_ms.push_back(bare_time);
        }
        const double handler = median(handler_ms);
        handler_by_count[count] = handler;
        const double operation = median(operation_ms);
        const double bare = median(bare_ms);
        const double service_time = median(service_ms);
        const double ratio = handler / (bare + service_time);
        const double operation_ratio = operation / bare;
        print_row(
            "5. DDC/CI brightness, " + std::to_string(count) + " monitor" + (count > 1 ? "s" : "") + label +
                ": Return to the request's end, every Set VCP read back (" + std::to_string(rounds) +
                " runs, median)",
            format_ms(handler) + " (p90 " + format_ms(percentile(handler_ms, 0.9)) + "); operation alone " +
                format_ms(operation),
            "bare libddcutil loop " + format_ms(bare) + " + bare intent request " + format_ms(service_time),
            "ratio " + format_number(ratio, 2) + "; operation / loop " + format_number(operation_ratio, 2),
            "<= " + format_number(RATIO_TARGET, 2) + "x",
            met_text(ratio <= RATIO_TARGET && operation_ratio <= RATIO_TARGET));
    }
    if (handler_by_count.contains(1) && handler_by_count.contains(8)) {
        const double scaling = handler_by_count[8] / handler_by_count[1];
        print_row("5. DDC/CI brightness" + label +
                      ": 8 monitors against 1, Return to the request's end (medians above)",
                  "8 monitors " + format_ms(handler_by_count[8]),
                  "1 monitor " + format_ms(handler_by_count[1]), "ratio " + format_number(scaling, 2),
                  "<= " + format_number(SCALING_TARGET, 2) + "x", met_text(scaling <= SCALING_TARGET));
    }
    if (counts.back() == 8 && label.empty()) {
        std::vector<double> list_ms;
        step("the monitor list on 8");
        for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
            const double elapsed = program.list(monitors.size());
            if (round >= 0) list_ms.push_back(elapsed);
        }
        print_row("5. DDC/CI monitor list, 8 monitors: listing, reading 4 values of each, text (" +
                      std::to_string(rounds) + " runs, median)",
                  format_ms(median(list_ms)) + " (p90 " + format_ms(percentile(list_ms, 0.9)) + ")",
                  "brightness on 8, Return to the request's end " + format_ms(handler_by_count[8]),
                  "ratio " + format_number(median(list_ms) / handler_by_count[8], 2), "-", "-");
    }
}

// A monitor plugged in between two commands: the first command after it pays a full scan.
void plug_row(SimulatedMonitors& simulation, Program& program, int rounds) {
    std::vector<SimulatedMonitor*> monitors;
    for (std::size_t i = 0; i < 4; ++i) monitors.push_back(&simulation.plug_new(identity(i)));
    SimulatedMonitor& plugged = simulation.plug_new(identity(4));
    std::vector<SimulatedMonitor*> all = monitors;
    all.push_back(&plugged);
    std::vector<double> after_plug_ms;
    std::vector<double> unchanged_ms;
    bool always_seen = true;
    for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
        step("plug-in row: the command after the unplug");
        simulation.unplug(plugged);
        program.brightness(20);
        check_done(monitors, 20);
        plugged.forget_requests();
        simulation.plug_back(plugged);
        step("plug-in row: the command after the plug");
        const double after_plug_time = program.brightness(60);
        const std::vector<ReceivedSet> sets = plugged.sets();
        always_seen = always_seen && !sets.empty() && sets.back().value == 60;
        check_done(all, 60);
        step("plug-in row: the command with nothing changed");
        const double unchanged_time = program.brightness(40);
        check_done(all, 40);
        if (round < 0) continue;
        after_plug_ms.push_back(after_plug_time);
        unchanged_ms.push_back(unchanged_time);
    }
    const double after_plug_median = median(after_plug_ms);
    const double unchanged_median = median(unchanged_ms);
    print_row("5. DDC/CI: noticing a monitor plugged in before the command, 4 + 1 monitors (" +
                  std::to_string(rounds) + " runs, median)",
              "command after the plug " + format_ms(after_plug_median),
              "same command, nothing changed " + format_ms(unchanged_median),
              "cost +" + format_ms(after_plug_median - unchanged_median) + " (a scan of every bus)",
              "seen by that command; cost <= +" + format_ms(PLUG_TARGET_MS),
              met_text(always_seen && after_plug_median - unchanged_median <= PLUG_TARGET_MS));
}

}  // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const std::string rows = argc > 2 ? argv[2] : "all";
    if (rounds < 1 || (rows != "all" && rows != "brightness" && rows != "plug")) {
        std::cerr << "usage: ddc_bench [rounds] [all | brightness | plug]\n";
        return 2;
    }
    std::atexit(report_unexpected_exit);
    try {
        if (rows != "plug") {
            // The namespace is made first, while the process has a single thread.
            SimulatedMonitors simulation({.drm_connectors = true, .transfer_delay = TRANSFER_DELAY});
            if (!simulation.unavailable_reason().empty())
                throw std::runtime_error(simulation.unavailable_reason());
            LoopbackChatServer server;
            Program program(server);
            brightness_rows(simulation, server, program, rounds, {1, 4, 8}, "");
        }
        if (rows != "plug") {
            SimulatedMonitors simulation({.drm_connectors = false, .transfer_delay = TRANSFER_DELAY});
            if (!simulation.unavailable_reason().empty())
                throw std::runtime_error(simulation.unavailable_reason());
            LoopbackChatServer server;
            Program program(server);
            brightness_rows(simulation, server, program, rounds, {8},
                            " without DRM connectors (EDID read at 0x50)");
        }
        if (rows != "brightness") {
            SimulatedMonitors simulation({.drm_connectors = true, .transfer_delay = TRANSFER_DELAY});
            if (!simulation.unavailable_reason().empty())
                throw std::runtime_error(simulation.unavailable_reason());
            LoopbackChatServer server;
            Program program(server);
            plug_row(simulation, program, rounds);
        }
    } catch (const std::exception& failure) {
        std::cerr << "ddc_bench: " << failure.what() << " (during: " << current_step.load() << ")\n";
        finished = true;
        return 1;
    }
    finished = true;
    return 0;
}
