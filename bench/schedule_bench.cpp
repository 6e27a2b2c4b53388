// SPDX-License-Identifier: GPL-3.0-or-later
// A schedule's run against its due time. The program's schedules' timer (ScheduleTimer) with a clock the
// bench moves, and the core running each scene the timer says is due, as the scene keeper has it run, through
// the real libddcutil on 4 monitors simulated at the I2C level (tests/support/simulated_monitors.*, in a
// private mount namespace: no real monitor is reached). Each round the clock is set half an hour before a
// schedule's time, then moved to 300 ms before it, as when the system clock is set (the timer is armed
// again, as the clock watch has it); the due time is when the moved clock reaches the schedule's time. From
// there to the request's start, and to the last Set VCP the monitors received (the scene's value is then
// checked on every monitor). The two schedules' scenes set different values, so every run writes. The worst
// round counts: the one that meets the capabilities' read-ahead after the detection.
//
// usage: schedule_bench [rounds]

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/schedule_timer.h"
#include "assistant/assistant.h"
#include "bench_util.h"
#include "display/ddcutil_monitors.h"
#include "llm/chat_client.h"
#include "scenes/scene_store.h"
#include "settings/config_location.h"
#include "support/simulated_monitors.h"

namespace {

using namespace std::chrono;
using Steady = steady_clock;

constexpr milliseconds TARGET{1000};
// How far before the schedule's time the clock is moved: the timer then waits this long.
constexpr milliseconds MOVED_TO{300};
constexpr int MONITORS = 4;
constexpr std::uint8_t LUMINANCE = 0x10;
constexpr microseconds TRANSFER_DELAY{1000};

constexpr const char* SCENES = R"({
  "scenes": [
    {"name": "day", "actions": [{"feature": "brightness", "value": 80}]},
    {"name": "night", "actions": [{"feature": "brightness", "value": 20}]}
  ],
  "schedules": [{"scene": "day", "at": "12:00"}, {"scene": "night", "at": "13:00"}]
})";

double ms_of(Steady::duration duration) { return duration_cast<microseconds>(duration).count() / 1000.0; }

// The wall clock the timer reads: `set(t)` makes it read t now, and it runs on from there.
class MovableClock {
public:
    void set(system_clock::time_point now) {
        anchor_ = now;
        anchor_steady_ = Steady::now();
    }
    system_clock::time_point now() const {
        return anchor_ + duration_cast<system_clock::duration>(Steady::now() - anchor_steady_);
    }
    // When, on the steady clock, this clock reaches `instant`.
    Steady::time_point when(system_clock::time_point instant) const {
        return anchor_steady_ + duration_cast<Steady::duration>(instant - anchor_);
    }

private:
    system_clock::time_point anchor_;
    Steady::time_point anchor_steady_;
};

// Runs the event loop until the request `assistant` runs next has ended; false when it did not end in time.
bool wait_for_request(Assistant& assistant, QEventLoop& loop, RequestEnd& end) {
    bool ended = false;
    const QMetaObject::Connection connection = QObject::connect(&assistant, &Assistant::finished, &loop,
                                                                [&](RequestId, const Request&, RequestEnd e) {
                                                                    end = e;
                                                                    ended = true;
                                                                    loop.quit();
                                                                });
    QTimer::singleShot(30s, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(connection);
    return ended;
}

void run(int rounds) {
    // Before any thread: the simulation's namespace belongs to the calling thread.
    SimulatedMonitors simulation({.drm_connectors = true, .transfer_delay = TRANSFER_DELAY});
    if (!simulation.unavailable_reason().empty()) throw std::runtime_error(simulation.unavailable_reason());
    std::vector<SimulatedMonitor*> monitors;
    for (int i = 0; i < MONITORS; ++i) {
        monitors.push_back(&simulation.plug_new(
            {"SIM", "SIM BENCH " + std::to_string(i), "S" + std::to_string(i), std::uint16_t(0x2500 + i)}));
    }
    // The schedules' times are UTC's.
    ::setenv("TZ", "UTC", 1);
    static int argc = 1;
    static char name[] = "schedule_bench";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    const std::filesystem::path directory = std::filesystem::path(SimulatedMonitors::work_dir()) / "settings";
    std::filesystem::create_directories(directory);
    set_config_directory(directory);
    std::ofstream(directory / "scenes.json") << SCENES;

    ChatSession session;
    const std::unique_ptr<MonitorFacility> facility = make_ddcutil_monitors();
    {
        Assistant assistant(session, *facility);
        assistant.load_scenes();
        if (assistant.scene_names().size() != 2) throw std::runtime_error("scenes.json was not read");
        facility->start_detection();
        QEventLoop loop;
        RequestEnd end;
        // Once before the rounds, so that the library is loaded and the monitors found. The monitors'
        // capabilities, read 5 s after the detection, then fall among the rounds, as for a schedule due soon
        // after the program's start: a scene due then waits behind them.
        assistant.submit_scene(QStringLiteral("night"), Origin::window);
        if (!wait_for_request(assistant, loop, end) || !end.ok)
            throw std::runtime_error("the first scene failed");

        MovableClock clock;
        ScheduleTimer timer(nullptr);
        timer.set_clock([&clock] { return clock.now(); });
        Steady::time_point started_at;
        QObject::connect(&assistant, &Assistant::started, [&] { started_at = Steady::now(); });
        // As the scene keeper runs a scheduled scene.
        QObject::connect(&timer, &ScheduleTimer::due,
                         [&](const QString& scene) { assistant.submit_scene(scene, Origin::schedule); });
        timer.set_schedules(assistant.scene_store().schedules());

        double worst_written = 0;
        double worst_started = 0;
        std::vector<double> written_ms;
        for (int round = 0; round < rounds; ++round) {
            const bool day = round % 2 == 0;
            const system_clock::time_point due =
                sys_days{year{2027} / March / 1} + days{round} + hours{day ? 12 : 13};
            clock.set(due - minutes{30});
            timer.reschedule();
            if (!timer.next_due() || timer.next_due()->at != system_clock::to_time_t(due) ||
                timer.next_due()->scenes != QStringList{QString::fromLatin1(day ? "day" : "night")})
                throw std::runtime_error("the timer is not armed for the schedule");
            for (SimulatedMonitor* monitor : monitors) monitor->forget_requests();

            clock.set(due - MOVED_TO);
            const Steady::time_point due_at = clock.when(due);
            timer.reschedule();
            if (!wait_for_request(assistant, loop, end) || !end.ok)
                throw std::runtime_error("round " + std::to_string(round) + ": the scene did not run");
            Steady::time_point written_at = due_at;
            for (SimulatedMonitor* monitor : monitors) {
                if (monitor->value(LUMINANCE) != (day ? 80 : 20))
                    throw std::runtime_error("round " + std::to_string(round) + ": a monitor was not set");
                for (const ReceivedSet& set : monitor->sets())
                    if (set.code == LUMINANCE) written_at = std::max(written_at, set.at);
            }
            const double written = ms_of(written_at - due_at);
            const double started = ms_of(started_at - due_at);
            // Diagnosis, for the log: messages a monitor was too busy to act on and replies read too early,
            // which libddcutil retries.
            std::size_t early = 0;
            for (const SimulatedMonitor* monitor : monitors)
                early += monitor->early_messages() + monitor->early_reads();
            std::cerr << "round " << round << ": started +" << format_number(started, 1) << " ms, written +"
                      << format_number(written, 1) << " ms, early messages and reads so far " << early
                      << "\n";
            if (started < 0) throw std::runtime_error("the scene started before its time");
            written_ms.push_back(written);
            worst_written = std::max(worst_written, written);
            worst_started = std::max(worst_started, started);
        }
        print_row(
            "12. a schedule's run against its due time, clock moved to " + std::to_string(MOVED_TO.count()) +
                " ms before it, " + std::to_string(MONITORS) + " simulated monitors (worst of " +
                std::to_string(rounds) + " rounds; median written " + format_ms(median(written_ms)) + ")",
            "written +" + format_ms(worst_written) + " (request started +" + format_ms(worst_started) + ")",
            "the due time", "-", "<= " + format_ms(TARGET.count()),
            met_text(worst_written <= TARGET.count()));
    }
    session.close();
}

}  // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (rounds < 1) {
        std::cerr << "usage: schedule_bench [rounds]\n";
        return 2;
    }
    try {
        run(rounds);
    } catch (const std::exception& failure) {
        std::cerr << "schedule_bench: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
