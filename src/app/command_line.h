// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "settings/version.h"

// Exit status of a command line the program does not understand.
inline constexpr int USAGE_ERROR_STATUS = 2;

QStringList arguments_of(int argc, char* argv[]);

// Answers --help and --version on `out`, and an unknown option or a stray argument with the usage on
// `err`. Returns the exit status when the command line has been answered, or nothing when the window
// should start. Needs no application object, so it runs before any window or settings file exists:
// Qt's own options (-platform, -style, ...) are known to it and pass, for QApplication to take.
std::optional<int> answer_command_line(const QStringList& arguments, std::ostream& out, std::ostream& err);

// What a run does, as the command line asks: where it keeps its settings and, with --say, the sentence it
// carries out without a window.
struct RunOptions {
    // --settings-dir DIR
    std::optional<std::filesystem::path> settings_directory;
    // --xdg-settings: the desktop's settings directory, resolved from the environment at start.
    bool xdg_settings = false;
    // --say SENTENCE
    std::optional<std::string> say;
    // --rs232: the sentence is carried out over RS232 rather than DDC/CI.
    bool rs232 = false;
    // --minimized: the window stays hidden when the desktop has a tray to show it from.
    bool minimized = false;
    // --scene NAME: the saved scene run without a window.
    std::optional<std::string> scene;
    // --mcp: a Model Context Protocol server on standard input and output.
    bool mcp = false;

    bool operator==(const RunOptions&) const = default;
};

// Whether the command line asks for a sentence to be carried out (--say), a scene to be run (--scene) or
// tool calls to be served (--mcp), which need no display. Only for a command line answer_command_line() has
// accepted.
bool asks_to_say(const QStringList& arguments);

// Reads the run's options from what the application object left of the command line once it has taken
// and applied its own. A command line it cannot use is answered with the usage on `err`, and its exit
// status returned instead.
std::variant<RunOptions, int> run_options(const QStringList& arguments, std::ostream& err);

// The settings directory the options name, the desktop's one resolved with xdg_config_directory();
// nothing when the settings stay in the working directory.
std::optional<std::filesystem::path> settings_directory_of(const RunOptions& options,
                                                           const char* xdg_config_home, const char* home);

// Keeps the settings file in `directory` from now on: creates it (mode 0700) when missing, and says
// on `out` when an earlier version left its file in `home`, giving that note for the window too. A
// directory that cannot be created is reported on `err`; saves then fail with the usual warning.
std::optional<std::string> keep_settings_in(const std::filesystem::path& directory,
                                            const std::filesystem::path& home, std::ostream& out,
                                            std::ostream& err);
