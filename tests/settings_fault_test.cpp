// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "settings/settings.h"
#include "support/settings_record.h"
#include "support/working_directory.h"

namespace fs = std::filesystem;

namespace {

constexpr int KILLS = 200;
// The kills fall within this time after the child starts saving, or within three saves where a save
// takes longer (an instrumented build): kills must land both before and after a save is complete.
constexpr std::chrono::microseconds LONGEST_DELAY{20000};
// Big enough that a save writes many pages, so kills land inside a write as well as between its steps.
constexpr std::size_t PAYLOAD_SIZE = 200 * 1024;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// QSaveFile's temporary name: the file's name, a dot and six letters or digits.
bool is_temporary_name(const std::string& name) {
    const std::string prefix = std::string(CONFIG_FILE) + ".";
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

int thread_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

Settings record(const std::string& port, char fill) {
    SettingsRecord settings = record_of(DEFAULTS);
    settings["LLM_API_KEY"] = std::string("key-") + fill;
    settings["SERIAL_PORT"] = port;
    settings["HISTORY"] = std::string(PAYLOAD_SIZE, fill);
    return settings_from(settings);
}

// A forked copy of this process that saves `first` and `second` in turn until it is killed. It is
// killed at the latest when this object goes, or when the test process dies.
class SavingChild {
public:
    SavingChild(const Settings& first, const Settings& second) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ready[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            [[maybe_unused]] const ssize_t said = ::write(ready[1], "r", 1);
            for (bool flip = false;; flip = !flip) save_config(flip ? second : first);
        }
        ::close(ready[1]);
        char said = 0;
        saving_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1;
        ::close(ready[0]);
    }
    ~SavingChild() {
        if (pid_ > 0) kill();
    }
    SavingChild(const SavingChild&) = delete;
    SavingChild& operator=(const SavingChild&) = delete;

    // Whether the child runs and is about to start its first save.
    bool saving() const { return saving_; }

    // Kills the child and says whether it died of that kill, and not of anything else before it.
    bool kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

private:
    pid_t pid_ = -1;
    bool saving_ = false;
};

// Saving runs in a fresh working directory; whatever a killed save leaves there stays for the checks.
class KilledSaveTest : public testing::Test {
protected:
    const TemporaryWorkingDirectory dir_;
};

TEST_F(KilledSaveTest, FileIsAlwaysTheOldOrTheNewSettingsWhole) {
    // fork() without exec is sound only in a process with one thread.
    ASSERT_EQ(thread_count(), 1);

    const Settings old_settings = record("/dev/ttyUSB0", 'o');
    const Settings new_settings = record("/dev/ttyUSB1", 'n');
    testing::internal::CaptureStdout();
    ASSERT_TRUE(save_config(new_settings));
    const std::string new_text = read_file(CONFIG_FILE);
    const auto save_started = std::chrono::steady_clock::now();
    ASSERT_TRUE(save_config(old_settings));
    const auto one_save = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - save_started);
    const std::string old_text = read_file(CONFIG_FILE);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(old_text, new_text);
    const auto mode = fs::status(CONFIG_FILE).permissions();

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto longest_delay = std::max(LONGEST_DELAY, 3 * one_save);
    std::uniform_int_distribution<long> delay_us(0, longest_delay.count());

    int found_old = 0;
    int found_new = 0;
    int leftovers = 0;
    for (int kill = 0; kill < KILLS; ++kill) {
        // The new settings go first, so even the earliest kill meets a save in progress.
        SavingChild child(new_settings, old_settings);
        ASSERT_TRUE(child.saving());
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ASSERT_TRUE(child.kill()) << "kill " << kill;

        const std::string text = read_file(CONFIG_FILE);
        ASSERT_TRUE(text == old_text || text == new_text)
            << "kill " << kill << ": " << text.size() << " bytes that are neither settings";
        const Settings loaded = load_config();
        EXPECT_EQ(loaded, text == old_text ? old_settings : new_settings) << "kill " << kill;
        ++(text == old_text ? found_old : found_new);
        EXPECT_EQ(fs::status(CONFIG_FILE).permissions(), mode) << "kill " << kill;

        // A killed save may leave its one temporary file behind, never anything else.
        int left_now = 0;
        for (const auto& entry : fs::directory_iterator(fs::current_path())) {
            const std::string name = entry.path().filename().string();
            if (name == CONFIG_FILE) continue;
            EXPECT_TRUE(is_temporary_name(name)) << "kill " << kill << " left " << name;
            ++left_now;
            fs::remove(entry.path());
        }
        EXPECT_LE(left_now, 1) << "kill " << kill;
        leftovers += left_now;
    }

    // Kills fell on both sides of finished saves, so the replacement itself was under fire.
    EXPECT_GT(found_old, 0);
    EXPECT_GT(found_new, 0);
    std::cout << KILLS << " kills: old settings " << found_old << " times, new " << found_new
              << " times; temporary files left by killed saves: " << leftovers << "; kills within "
              << longest_delay.count() << " us" << std::endl;
}

}  // namespace
