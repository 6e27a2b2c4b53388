// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/version.h"

// The directory under $XDG_CONFIG_HOME that holds the settings when the program keeps them where the
// desktop does.
inline constexpr const char* CONFIG_DIRECTORY_NAME = PROGRAM_NAME;

// Where the settings file is read and written from now on. An empty path restores the default:
// CONFIG_FILE as a relative name, found in the working directory at the time of each read and write.
// A relative directory is made absolute against the working directory at the time of the call.
void set_config_directory(const std::filesystem::path& directory);

// The settings file: CONFIG_FILE in the directory set above, or CONFIG_FILE alone when none is set.
std::filesystem::path config_file_path();
// The same, as Qt's file classes take it.
QString config_file_name();

// The user's home directory: $HOME, or the password database's entry when it is unset or empty.
std::filesystem::path home_directory();

// The program's own directory under an XDG base directory, the one rule for settings and caches alike:
// `xdg_value`/ai-tl-controller, or `home`/`fallback`/ai-tl-controller when the variable is unset, empty
// or not an absolute path (the rules say to ignore a relative one). Empty when neither is absolute. Either
// value may be null.
std::filesystem::path xdg_program_directory(const char* xdg_value, const char* home, const char* fallback);

// The directory desktop programs keep their settings in: $XDG_CONFIG_HOME/ai-tl-controller, or
// ~/.config/ai-tl-controller.
std::filesystem::path xdg_config_directory(const char* xdg_config_home, const char* home);

// Creates `directory` and any missing parent, each one readable by its owner alone (mode 0700), since
// the settings hold the API key. An existing directory is left as it is. Returns the reason for a failure.
std::optional<std::string> make_private_directory(const std::filesystem::path& directory);

// The console line telling the user that an earlier version's settings file is still in the home
// directory while the settings now live in `directory`, where no file is yet; nothing otherwise.
std::optional<std::string> earlier_settings_note(const std::filesystem::path& home,
                                                 const std::filesystem::path& directory);
