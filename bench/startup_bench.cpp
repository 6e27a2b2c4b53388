// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up: exec to first paint and peak RSS of the program's probe next to two references, run in
// turn in fresh empty working directories, on the platform the environment selects: the same window
// with the port lister and the service session as no-ops (the figure), and a bare Qt window (for
// information).
//
// usage: startup_bench <platform label> <runs> <program probe> <reference probe|-> <bare probe>
//        [phases probe]
//
// With a phases probe, its median time per start-up step is written to standard error as well.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

namespace fs = std::filesystem;

// Against the same window with no-op port lister and session.
constexpr double REFERENCE_PAINT_TARGET = 1.10;
constexpr double REFERENCE_RSS_TARGET = 1.10;
// Against a bare window, for information.
constexpr double BARE_PAINT_TARGET = 1.5;
constexpr double BARE_RSS_TARGET = 1.3;
constexpr int WARM_UP_RUNS = 2;
constexpr int PROBE_DEADLINE_MS = 30000;

struct Sample {
    double first_paint_ms = 0;
    double peak_rss_mb = 0;
    double exec_to_main_ms = 0;
    bool ddcutil_loaded = false;
    bool curl_loaded = false;
    std::string output;
};

// Runs `probe` once in a new empty working directory; the clock is read just before exec.
Sample run_probe_once(const std::string& probe) {
    char dir_template[] = "/tmp/aitl-startup-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    std::array<int, 2> out{};
    if (pipe2(out.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        if (chdir(dir) != 0 || null_in < 0 || dup2(null_in, STDIN_FILENO) < 0 ||
            dup2(out[1], STDOUT_FILENO) < 0) {
            _exit(126);
        }
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%lld", static_cast<long long>(monotonic_ns()));
        char* const args[] = {const_cast<char*>(probe.c_str()), stamp, nullptr};
        execv(args[0], args);
        _exit(127);
    }
    close(out[1]);

    std::string output;
    pollfd readable{out[0], POLLIN, 0};
    const std::int64_t deadline = monotonic_ns() + std::int64_t{PROBE_DEADLINE_MS} * 1'000'000;
    bool timed_out = false;
    for (;;) {
        const auto left_ms = static_cast<int>((deadline - monotonic_ns()) / 1'000'000);
        if (left_ms <= 0 || poll(&readable, 1, left_ms) == 0) {
            timed_out = true;
            kill(child, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);

    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);

    const std::regex RESULT("PROBE first_paint_ns=([0-9]+) ddcutil=([01]) curl=([01]) main_ns=([0-9]+)");
    std::smatch match;
    if (timed_out || !std::regex_search(output, match, RESULT)) {
        throw std::runtime_error(probe + (timed_out ? " timed out" : " gave no result") + " (exit status " +
                                 std::to_string(status) + "), output: " + output);
    }
    Sample sample;
    sample.first_paint_ms = std::stod(match[1]) / 1e6;
    sample.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    sample.ddcutil_loaded = match[2] == "1";
    sample.curl_loaded = match[3] == "1";
    sample.exec_to_main_ms = std::stod(match[4]) / 1e6;
    sample.output = output;
    return sample;
}

std::vector<double> field(const std::vector<Sample>& samples, double Sample::*member) {
    std::vector<double> values;
    for (const Sample& sample : samples) values.push_back(sample.*member);
    return values;
}

// Median milliseconds of each "name=ns" of the probes' PHASES lines, in the order they come.
void report_phases(const std::string& label, const std::vector<Sample>& samples) {
    std::vector<std::pair<std::string, std::vector<double>>> phases;
    for (const Sample& sample : samples) {
        const std::size_t line = sample.output.find("PHASES");
        if (line == std::string::npos) continue;
        std::istringstream fields(sample.output.substr(line + 6, sample.output.find('\n', line) - line - 6));
        std::string field;
        double sum_ms = 0;
        auto add = [&phases](const std::string& name, double ms) {
            auto known =
                std::find_if(phases.begin(), phases.end(), [&](const auto& p) { return p.first == name; });
            if (known == phases.end()) known = phases.insert(phases.end(), {name, {}});
            known->second.push_back(ms);
        };
        while (fields >> field) {
            const std::size_t equals = field.find('=');
            const double ms = std::stod(field.substr(equals + 1)) / 1e6;
            const std::string name = field.substr(0, equals);
            if (name.rfind("of_which", 0) != 0) sum_ms += ms;
            add(name, ms);
        }
        add("show_to_first_paint", sample.first_paint_ms - sum_ms);
        add("total_to_first_paint", sample.first_paint_ms);
    }
    std::cerr << "start-up steps, " << label << " (median ms of " << samples.size() << " runs):";
    for (const auto& [name, values] : phases)
        std::cerr << ' ' << name << ' ' << format_number(median(values), 2);
    std::cerr << "\n";
}

int count(const std::vector<Sample>& samples, bool Sample::*member) {
    int n = 0;
    for (const Sample& sample : samples) n += sample.*member ? 1 : 0;
    return n;
}

// The first paint and peak RSS rows of the program against one reference.
void print_comparison(const std::string& label, const std::string& runs_text,
                      const std::vector<Sample>& program, const std::vector<Sample>& reference,
                      const std::string& reference_name, double paint_target, double rss_target) {
    const double paint = median(field(program, &Sample::first_paint_ms));
    const double reference_paint = median(field(reference, &Sample::first_paint_ms));
    const double rss = median(field(program, &Sample::peak_rss_mb));
    const double reference_rss = median(field(reference, &Sample::peak_rss_mb));
    print_row("1. exec to first paint vs " + reference_name + ", " + label + runs_text, format_ms(paint),
              reference_name + " " + format_ms(reference_paint),
              format_number(paint / reference_paint, 2) + "x", "<= " + format_number(paint_target, 2) + "x",
              met_text(paint / reference_paint <= paint_target));
    print_row("1. peak RSS vs " + reference_name + ", " + label + runs_text, format_number(rss, 1) + " MiB",
              reference_name + " " + format_number(reference_rss, 1) + " MiB",
              format_number(rss / reference_rss, 2) + "x", "<= " + format_number(rss_target, 2) + "x",
              met_text(rss / reference_rss <= rss_target));
}

void print_times(const std::string& label, const std::string& name, const std::vector<Sample>& samples) {
    std::cerr << label << " first paint ms, " << name << ":";
    for (double ms : field(samples, &Sample::first_paint_ms)) std::cerr << ' ' << format_number(ms, 1);
    std::cerr << "\n" << label << " peak RSS MiB, " << name << ":";
    for (double mb : field(samples, &Sample::peak_rss_mb)) std::cerr << ' ' << format_number(mb, 1);
    std::cerr << "\n";
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 6 && argc != 7) {
        std::cerr
            << "usage: " << argv[0]
            << " <platform label> <runs> <program probe> <reference probe> <bare probe> [phases probe]\n";
        return 2;
    }
    const std::string label = argv[1];
    const int runs = std::atoi(argv[2]);
    // Absolute: each probe runs in a working directory of its own.
    // "-" for the reference probe leaves it out: the diagnosis runs compare with the bare window only.
    const bool with_reference = std::string(argv[4]) != "-";
    std::vector<std::string> probes = {fs::absolute(argv[3]).string()};
    if (with_reference) probes.push_back(fs::absolute(argv[4]).string());
    probes.push_back(fs::absolute(argv[5]).string());

    try {
        enter_private_mount_namespace();
        for (const std::string& path : mask_device_nodes())
            std::cerr << "masked " << path << " for the probes\n";

        for (int i = 0; i < WARM_UP_RUNS; ++i) {
            for (const std::string& probe : probes) run_probe_once(probe);
        }
        // program, [reference,] bare
        std::vector<std::vector<Sample>> samples(probes.size());
        for (int i = 0; i < runs; ++i) {
            // Rotating which goes first spreads any drift of the machine over all of them.
            for (std::size_t k = 0; k < probes.size(); ++k) {
                const std::size_t which = (k + static_cast<std::size_t>(i)) % probes.size();
                samples[which].push_back(run_probe_once(probes[which]));
            }
        }
        const std::vector<Sample>& program = samples.front();
        const std::vector<Sample>& bare = samples.back();

        const std::string runs_text = " (median of " + std::to_string(runs) + ")";
        if (with_reference) {
            print_comparison(label, runs_text, program, samples[1], "same window, no-op ports and session",
                             REFERENCE_PAINT_TARGET, REFERENCE_RSS_TARGET);
        }
        print_comparison(label, runs_text, program, bare, "bare window (information)", BARE_PAINT_TARGET,
                         BARE_RSS_TARGET);
        const int ddcutil = count(program, &Sample::ddcutil_loaded);
        print_row("1. libddcutil mapped at first paint, " + label,
                  std::to_string(ddcutil) + " of " + std::to_string(runs) + " runs", "-", "-", "0 runs",
                  met_text(ddcutil == 0));
        const int curl = count(program, &Sample::curl_loaded);
        print_row("1. libcurl mapped at first paint, " + label,
                  std::to_string(curl) + " of " + std::to_string(runs) + " runs", "-", "-", "0 runs",
                  met_text(curl == 0));
        print_times(label, "program", program);
        if (with_reference) {
            print_times(label, "reference", samples[1]);
            // On a shared machine a run is now and then slowed by a burst of other work, which moves the
            // medians; the fastest quarter of each shows the two starts undisturbed.
            const double quick = percentile(field(program, &Sample::first_paint_ms), 0.25);
            const double quick_reference = percentile(field(samples[1], &Sample::first_paint_ms), 0.25);
            std::cerr << label << " first paint, lower quartile: program " << format_ms(quick)
                      << ", reference " << format_ms(quick_reference) << ", ratio "
                      << format_number(quick / quick_reference, 2) << "\n";
        }
        print_times(label, "bare", bare);
        std::cerr << label << " exec to main (dynamic loading and static initialisers), median: program "
                  << format_ms(median(field(program, &Sample::exec_to_main_ms))) << ", bare "
                  << format_ms(median(field(bare, &Sample::exec_to_main_ms))) << "\n";
        if (with_reference) {
            std::cerr << label << " exec to main, median: reference "
                      << format_ms(median(field(samples[1], &Sample::exec_to_main_ms)))
                      << "; libcurl mapped at first paint in the reference: "
                      << count(samples[1], &Sample::curl_loaded) << " of " << runs << " runs\n";
        }

        if (argc == 7) {
            const std::string phases_probe = fs::absolute(argv[6]).string();
            std::vector<Sample> phases;
            for (int i = 0; i < runs; ++i) phases.push_back(run_probe_once(phases_probe));
            report_phases(label, phases);
        }
    } catch (const std::exception& failure) {
        std::cerr << "startup_bench: " << failure.what() << "\n";
        return 1;
    }
    return 0;
}
