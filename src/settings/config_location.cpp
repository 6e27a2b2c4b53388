// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/config_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

fs::path& config_directory() {
    static fs::path directory;
    return directory;
}

}  // namespace

void set_config_directory(const fs::path& directory) {
    config_directory() = directory.empty() ? fs::path() : fs::absolute(directory).lexically_normal();
}

fs::path config_file_path() {
    const fs::path& directory = config_directory();
    return directory.empty() ? fs::path(CONFIG_FILE) : directory / CONFIG_FILE;
}

QString config_file_name() { return QFile::decodeName(config_file_path().c_str()); }

fs::path home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    const passwd* user = ::getpwuid(::getuid());
    return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

fs::path xdg_program_directory(const char* xdg_value, const char* home, const char* fallback) {
    if (xdg_value != nullptr && fs::path(xdg_value).is_absolute())
        return fs::path(xdg_value) / CONFIG_DIRECTORY_NAME;
    if (home != nullptr && fs::path(home).is_absolute())
        return fs::path(home) / fallback / CONFIG_DIRECTORY_NAME;
    return {};
}

fs::path xdg_config_directory(const char* xdg_config_home, const char* home) {
    return xdg_program_directory(xdg_config_home, home, ".config");
}

std::optional<std::string> make_private_directory(const fs::path& directory) {
    if (directory.empty()) {
        return "no directory given";
    }
    fs::path partial;
    for (const fs::path& part : directory) {
        partial /= part;
        // mkdir, not create_directories: each directory created here must get 0700 whatever the umask
        // allows others, and one that exists already keeps its mode.
        if (::mkdir(partial.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            return partial.string() + ": " + std::strerror(errno);
        }
    }
    std::error_code error;
    if (!fs::is_directory(directory, error)) {
        return directory.string() + ": " + (error ? error.message() : "not a directory");
    }
    return std::nullopt;
}

std::optional<std::string> earlier_settings_note(const fs::path& home, const fs::path& directory) {
    const fs::path old_file = home / CONFIG_FILE;
    const fs::path new_file = directory / CONFIG_FILE;
    std::error_code error;
    if (home.empty() || fs::equivalent(home, directory, error) || !fs::exists(old_file, error) ||
        fs::exists(new_file, error)) {
        return std::nullopt;
    }
    return "[INFO] " + old_file.string() +
           " holds the settings of an earlier version; this program now keeps " + "them in " +
           new_file.string() + ". To go on using them, close the program and move the file: mv " +
           old_file.string() + " " + new_file.string();
}
