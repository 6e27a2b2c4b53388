// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <filesystem>
#include <optional>
#include <string>

// The directory under $XDG_CONFIG_HOME that holds the settings when the program keeps them where the
// desktop does.
inline constexpr const char* CONFIG_DIRECTORY_NAME = "ai-tl-controller";

// Where the settings file is read and written from now on. An empty path restores the default:
// CONFIG_FILE as a relative name, found in the working directory at the time of each read and write.
// A relative directory is made absolute against the working directory at the time of the call.
void set_config_directory(const std::filesystem::path& directory);

// The settings file: CONFIG_FILE in the directory set above, or CONFIG_FILE alone when none is set.
std::filesystem::path config_file_path();
// The same, as Qt's file classes take it.
QString config_file_name();

// The directory desktop programs keep their settings in, following the XDG base-directory rules:
// $XDG_CONFIG_HOME/ai-tl-controller, or ~/.config/ai-tl-controller when the variable is unset, empty or
// not an absolute path (the rules say to ignore a relative one). Either argument may be null.
std::filesystem::path xdg_config_directory(const char* xdg_config_home, const char* home);

// Creates `directory` and any missing parent, each one readable by its owner alone (mode 0700), since
// the settings hold the API key. An existing directory is left as it is. Returns the reason for a failure.
std::optional<std::string> make_private_directory(const std::filesystem::path& directory);

// The console line telling the user that an earlier version's settings file is still in the home
// directory while the settings now live in `directory`, where no file is yet; nothing otherwise.
std::optional<std::string> earlier_settings_note(const std::filesystem::path& home,
                                                 const std::filesystem::path& directory);
