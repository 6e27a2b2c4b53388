#include "display/ddcutil_monitors.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

// These run on machines without monitors (and often without /sys/class/drm, where libddcutil prints
// from its load-time constructor): the facility must find nothing, cleanly and silently.
namespace {

bool ddcutil_loaded() {
    void* library = ::dlopen("libddcutil.so.4", RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return false;
    ::dlclose(library);  // drops only the reference RTLD_NOLOAD just took
    return true;
}

// Everything written to a file descriptor while it lives, caught below stdio, where the library's printf
// and raw writes end up too.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd), file_(std::tmpfile()) {
        if (!file_) throw std::runtime_error("no temporary file");
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        ::dup2(::fileno(file_), fd_);
    }
    ~FdCapture() {
        restore();
        std::fclose(file_);
    }

    std::string finish() {
        restore();
        std::string text;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

    int fd_;
    std::FILE* file_;
    int saved_ = -1;
};

// Runs `action` with fd 1 and 2 captured; returns what was written to each.
template <typename Action>
std::pair<std::string, std::string> captured_output(Action action) {
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    action();
    std::string err_text = err.finish();
    return {out.finish(), err_text};
}

TEST(DdcutilMonitorsTest, LibraryIsLoadedOnFirstEnumerationAndPrintsNothing) {
    // Meaningful only while nothing in this process has loaded the library yet, which holds when this
    // test runs first or alone.
    if (ddcutil_loaded()) GTEST_SKIP() << "libddcutil was loaded before this test";

    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();
    EXPECT_FALSE(ddcutil_loaded()) << "constructing the facility loaded the library";

    std::vector<std::string> descriptions;
    std::string failure;
    const auto [out, err] = captured_output([&] {
        try {
            descriptions = monitors->enumerate();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });

    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_EQ(descriptions, std::vector<std::string>{});
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(ddcutil_loaded());
}

TEST(DdcutilMonitorsTest, RepeatedScansFindNoMonitorAndPrintNothing) {
    const std::unique_ptr<MonitorFacility> first = make_ddcutil_monitors();
    const std::unique_ptr<MonitorFacility> second = make_ddcutil_monitors();
    std::vector<std::vector<std::string>> scans;
    const auto [out, err] = captured_output([&] {
        for (int scan = 0; scan < 3; ++scan) {
            scans.push_back(first->enumerate());
            scans.push_back(second->enumerate());
        }
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    for (const std::vector<std::string>& scan : scans) EXPECT_TRUE(scan.empty());
}

TEST(DdcutilMonitorsTest, OpeningAMonitorNotInTheListFailsCleanly) {
    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();
    EXPECT_THROW(monitors->open(0), std::out_of_range);  // before any scan
    ASSERT_TRUE(monitors->enumerate().empty());
    EXPECT_THROW(monitors->open(0), std::out_of_range);
}

TEST(DdcutilMonitorsTest, OperationsWithoutMonitorsWriteNothing) {
    const std::unique_ptr<MonitorFacility> monitors = make_ddcutil_monitors();
    MonitorReport report;
    report.any_monitor = true;
    const auto [out, err] = captured_output([&] {
        set_monitor_brightness(*monitors, 50, &report);
        set_monitor_power(*monitors, false);
        set_monitor_color_temperature(*monitors, "purple");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(report.any_monitor);
}

}  // namespace
