// SPDX-License-Identifier: GPL-3.0-or-later
// Any bytes as the settings file: loading never fails, keeps the four known keys first, and what it
// gives survives a save and a second load unchanged.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "base/outside_json.h"
#include "quiet_console.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

fs::path working_dir;

void remove_working_dir() {
    std::error_code ignored;
    fs::remove_all(working_dir, ignored);
}

[[noreturn]] void fail(const char* what, const Settings& settings) {
    std::fprintf(stderr, "%s\nrecord: %s\n", what, settings.file_text().c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The file is written, saved and synced to disk on every run: memory-backed storage keeps that cheap.
    std::error_code error;
    const fs::path shm = "/dev/shm";
    const fs::path base =
        fs::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0 ? shm : fs::temp_directory_path();
    std::string pattern = (base / "fuzz_settings_loader.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    working_dir = pattern;
    fs::current_path(working_dir);
    std::atexit(remove_working_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QuietConsole quiet;
    {
        std::ofstream file(CONFIG_FILE, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file) std::abort();
    }

    const Settings loaded = load_config();
    static constexpr std::array<const char*, 4> FIRST_KEYS{"LLM_URL", "LLM_API_KEY", "LLM_BOT",
                                                           "SERIAL_PORT"};
    // Nothing deeper than the settings' limit is ever loaded: the record is written out recursively.
    if (check_outside_json(loaded.file_text(), 2 * MAX_JSON_DEPTH).kind != JsonProblem::Kind::none)
        fail("the record is nested past the limit", loaded);
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(loaded.file_text());
    if (!record.is_object() || record.size() < FIRST_KEYS.size())
        fail("not a record of four keys or more", loaded);
    auto item = record.items().begin();
    for (const char* key : FIRST_KEYS) {
        if (item.key() != key) fail("the four known keys are not first and in order", loaded);
        ++item;
    }

    if (!save_config(loaded)) fail("saving the loaded record failed", loaded);
    // A content that is not settings is kept by the save; the copies would pile up run after run.
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::current_path())) {
        if (entry.path().filename().string().starts_with(std::string(CONFIG_FILE) + ".unreadable-"))
            fs::remove(entry.path());
    }
    const Settings reloaded = load_config();
    // Records compare member by member in order, so this also checks the key order.
    if (reloaded != loaded) fail("the record changed through a save and a load", loaded);
    return 0;
}
