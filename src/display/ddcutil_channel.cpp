// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddcutil_channel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "display/ddc_faults.h"

namespace {

// libddcutil 1.4.1 waits its own pause (50 ms) times the calling thread's sleep multiplier after a Set VCP,
// and both between a Get VCP request and its reply and after the reply; it rounds each pause down to a whole
// millisecond. Its dynamic sleep adjustment has no call of its own in 1.4.1 (only the user's ddcutilrc can
// switch it on, for every monitor alike), so the program learns each monitor's pauses itself (MonitorPauses)
// and sets the multiplier of the monitor's thread before each call.
constexpr double LIBRARY_PAUSE_MS = 50.0;
constexpr double LARGEST_MULTIPLIER = 10.0;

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
    // helped; a try that did not help leaves nothing behind. A monitor that did not answer when it was listed
    // and still does not is asked once: no pause makes it answer, and nothing is learnt of it.
    template <typename VcpCall>
    ddca::Status call_with_learnt_pauses(bool setting, VcpCall& vcp_call) {
        const double factor = pauses_.state(key_).factor;
        bool retried = false;
        const ddca::Status status = timed_call(setting, factor, vcp_call, retried);
        if (status == 0) {
            if (retried) {
                pauses_.raise(key_);
            } else {
                pauses_.went_through(key_);
            }
            return status;
        }
        const bool still_silent = !display_.answered && fault_of(status, false) == MonitorFault::silent;
        if (still_silent || !pause_may_mend(status) || factor >= MonitorPauses::MAXIMUM) return status;
        const ddca::Status longer = timed_call(setting, MonitorPauses::raised(factor), vcp_call, retried);
        if (longer == 0) pauses_.raise(key_);
        return longer;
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

class UnpluggedChannel : public MonitorChannel {
public:
    void set_vcp_value(std::uint8_t, std::uint16_t) override { throw VcpError(UNPLUGGED); }
    std::uint16_t get_vcp_value(std::uint8_t) override { throw VcpError(UNPLUGGED); }
    void close() override {}

private:
    static constexpr const char* UNPLUGGED = "The monitor was unplugged.";
};

}  // namespace

std::unique_ptr<MonitorChannel> make_ddcutil_channel(DdcutilApi& api, OpenDisplay display,
                                                     const MonitorRecord& monitor, MonitorPauses& pauses,
                                                     CapabilitiesCache& cache, std::string edid,
                                                     ChannelPass pass) {
    return std::make_unique<DdcutilChannel>(api, display, monitor, pauses, cache, std::move(edid),
                                            std::move(pass));
}

std::unique_ptr<MonitorChannel> make_unplugged_channel() { return std::make_unique<UnpluggedChannel>(); }
