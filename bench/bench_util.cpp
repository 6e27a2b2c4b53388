// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench_util.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <regex>
#include <stdexcept>

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string format_number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string format_ms(double ms) { return format_number(ms, ms < 10 ? 2 : 1) + " ms"; }

void print_row(const std::string& figure, const std::string& program, const std::string& reference,
               const std::string& ratio, const std::string& target, const std::string& met) {
    std::cout << "ROW\t" << figure << '\t' << program << '\t' << reference << '\t' << ratio << '\t' << target
              << '\t' << met << std::endl;
}

void enter_private_mount_namespace() {
    if (unshare(CLONE_NEWNS) != 0) {
        throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno) +
                                 " (the benchmarks need root for a private mount namespace)");
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error(std::string("making / private: ") + std::strerror(errno));
    }
}

void bind_mount(const std::string& source, const std::string& target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("bind mount " + source + " over " + target + ": " + std::strerror(errno));
    }
}

std::vector<std::string> mask_device_nodes() {
    static const std::regex DEVICE(
        "tty(S|O|USB|ACM|GS|MI|mxc|AMA|XRUSB|AP)[0-9]+|rfcomm[0-9]+|ircomm[0-9]+|tnt[0-9]+|i2c-[0-9]+");
    struct stat null_stat {};
    if (stat("/dev/null", &null_stat) != 0) throw std::runtime_error("stat /dev/null failed");
    std::vector<std::string> masked;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/dev")) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_character_file() || entry.is_symlink() || !std::regex_match(name, DEVICE)) continue;
        bind_mount("/dev/null", entry.path().string());
        struct stat masked_stat {};
        if (stat(entry.path().c_str(), &masked_stat) != 0 || masked_stat.st_rdev != null_stat.st_rdev) {
            throw std::runtime_error("could not mask " + entry.path().string());
        }
        masked.push_back(entry.path().string());
    }
    return masked;
}
