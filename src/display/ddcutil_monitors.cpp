// SPDX-License-Identifier: GPL-3.0-or-later
#include "display/ddcutil_monitors.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "display/capabilities_cache.h"
#include "display/ddcutil_calls.h"
#include "display/ddcutil_channel.h"
#include "display/ddcutil_detection.h"
#include "display/library_gate.h"
#include "display/monitor_pauses.h"
#include "display/monitor_presence.h"
#include "display/per_monitor.h"

namespace {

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
            if (ever_listed_.contains(monitor.id)) return make_unplugged_channel();
            throw std::out_of_range("There is no DDC/CI monitor " + monitor.description + " in the list.");
        }
        const auto index = static_cast<std::size_t>(found - records_.begin());
        return make_ddcutil_channel(*api_, displays_[index], *found, *pauses_, *capabilities_, edids_[index],
                                    std::move(pass));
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
            api = &ddcutil_api();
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
