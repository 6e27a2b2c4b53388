// SPDX-License-Identifier: GPL-3.0-or-later
#include "first_paint_hook.h"

#include <QCoreApplication>
#include <QEvent>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench_util.h"

namespace {

std::int64_t exec_time_ns = -1;
std::int64_t main_time_ns = -1;

bool mapped(const std::string& maps, const char* library) { return maps.find(library) != std::string::npos; }

// Sees every event of the application before it is delivered. A window's first frame is painted and
// flushed while its Expose (or UpdateRequest) event is handled, so that event is delivered here, and
// when painting happened during it, the frame is on screen when it returns.
class FirstPaintWatch : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (reported_) return false;
        if (event->type() == QEvent::Paint) {
            ++paints_;
            return false;
        }
        const bool frame_event = event->type() == QEvent::Expose || event->type() == QEvent::UpdateRequest;
        if (!frame_event || !watched->isWindowType()) return false;
        const int paints_before = paints_;
        watched->event(event);
        if (paints_ > paints_before) report();
        return true;  // delivered above
    }

private:
    void report() {
        reported_ = true;
        const std::int64_t elapsed = monotonic_ns() - exec_time_ns;
        std::ifstream maps_file("/proc/self/maps");
        const std::string maps((std::istreambuf_iterator<char>(maps_file)), std::istreambuf_iterator<char>());
        std::printf("PROBE first_paint_ns=%lld ddcutil=%d curl=%d main_ns=%lld\n",
                    static_cast<long long>(elapsed), mapped(maps, "libddcutil") ? 1 : 0,
                    mapped(maps, "libcurl") ? 1 : 0, static_cast<long long>(main_time_ns - exec_time_ns));
        std::fflush(stdout);
        QCoreApplication::exit(0);
    }

    int paints_ = 0;
    bool reported_ = false;
};

// Runs inside the QApplication constructor, so the watch is in place before any window exists.
void install_watch() {
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new FirstPaintWatch(app));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(install_watch)

std::int64_t probe_exec_time_ns() { return exec_time_ns; }

int run_probe(int argc, char* argv[], int (*entry)(int, char*[])) {
    main_time_ns = monotonic_ns();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <CLOCK_MONOTONIC ns taken just before exec>\n", argv[0]);
        return 2;
    }
    exec_time_ns = std::stoll(argv[1]);
    // The program takes no arguments; it gets its name alone.
    argv[1] = nullptr;
    return entry(1, argv);
}
