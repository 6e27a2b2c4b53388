#pragma once

#include <QStringList>
#include <optional>
#include <ostream>

// The program's name on the command line, in the version line and as its application name.
inline constexpr const char* PROGRAM_NAME = "ai-tl-controller";
// Exit status of a command line the program does not understand.
inline constexpr int USAGE_ERROR_STATUS = 2;

QStringList arguments_of(int argc, char* argv[]);

// Answers --help and --version on `out`, and an unknown option or a stray argument with the usage on
// `err`. Returns the exit status when the command line has been answered, or nothing when the window
// should start. Needs no application object, so it runs before any window or settings file exists.
std::optional<int> answer_command_line(const QStringList& arguments, std::ostream& out, std::ostream& err);
