// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/command_line.h"

#include <QCommandLineParser>
#include <cstdlib>
#include <string>

#include "base/console_text.h"
#include "display/ddcutil_library.h"
#include "settings/config_location.h"
#include "settings/setting_table.h"
#include "settings/version.h"

namespace {

// The options QGuiApplication and QApplication take out of the command line (the X11 ones only on
// xcb), and whether each one takes the next argument as its value. They are known here so that a
// command line carrying them is answered before any display is opened, and accepted afterwards where
// the platform in use left them unused.
struct QtOption {
    const char* name;
    bool takes_value;
};
constexpr QtOption QT_OPTIONS[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"reverse", false},
    {"session", true},
    {"testability", false},
    {"style", true},
    {"stylesheet", true},
    {"widgetcount", false},
    {"display", true},
    {"geometry", true},
    {"title", true},
    {"icon", true},
    {"name", true},
    {"visual", true},
    {"nograb", false},
    {"dograb", false},
};

// What a keyboard shortcut of the desktop can run.
constexpr const char* EXAMPLES =
    "\nExamples, to bind to desktop keyboard shortcuts:\n"
    "  ai-tl-controller --say \"brightness max\"   sets every monitor to full brightness\n"
    "  ai-tl-controller --scene movie             applies the saved scene \"movie\"\n"
    "  ai-tl-controller                           raises the window, or starts it\n"
    "\nFor an assistant (an MCP client), as the command of a stdio server:\n"
    "  ai-tl-controller --mcp\n";

// The settings file's keys, from the one table of settings.
std::string settings_help() {
    std::string text = "\nSettings, kept in app_config.json (the window and Preferences set them):\n";
    for (const SettingRow& row : SETTING_TABLE) {
        text += "  " + std::string(row.key);
        switch (row.kind) {
            case SettingKind::text:
                break;
            case SettingKind::opt_in:
                text += " (off unless true)";
                break;
            case SettingKind::opt_out:
                text += " (on unless false)";
                break;
            case SettingKind::number:
                text += " (default " + std::to_string(row.default_number) + ")";
                break;
            case SettingKind::decimal:
                text += " (" + QString::number(row.lowest).toStdString() + " to " +
                        QString::number(row.highest).toStdString() + ", unset unless given)";
                break;
        }
        text += ": " + std::string(row.description) + "\n";
    }
    return text;
}

class ProgramOptions {
public:
    ProgramOptions() {
        parser_.setApplicationDescription(
            QStringLiteral("Control a display in plain language.\n"
                           "Qt's standard options (-platform, -style, -reverse, -qwindowgeometry, ...) "
                           "are accepted too."));
        // "-platform" is one option, as Qt spells it, not eight letters.
        parser_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        // Not addHelpOption(): its --help-all would need the application object, which --help must not.
        parser_.addOption(help_);
        parser_.addOption(version_);
        parser_.addOption(settings_dir_);
        parser_.addOption(xdg_settings_);
        parser_.addOption(say_);
        parser_.addOption(rs232_);
        parser_.addOption(minimized_);
        parser_.addOption(scene_);
        parser_.addOption(mcp_);
        for (const QtOption& qt : QT_OPTIONS) {
            QCommandLineOption option(QLatin1String(qt.name));
            if (qt.takes_value) option.setValueName(QStringLiteral("value"));
            option.setFlags(QCommandLineOption::HiddenFromHelp);
            parser_.addOption(option);
        }
    }

    // The usage names the program as installed, whatever path it was started by.
    std::string usage() const {
        return parser_.helpText()
                   .replace(QStringLiteral("<executable_name>"), QLatin1String(PROGRAM_NAME))
                   .toStdString() +
               EXAMPLES + settings_help();
    }

    // The reason the command line cannot be used, or empty text.
    QString parse(const QStringList& arguments) {
        if (!parser_.parse(arguments)) return parser_.errorText();
        if (!parser_.positionalArguments().isEmpty())
            return QStringLiteral("Unexpected argument '%1'.")
                .arg(parser_.positionalArguments().constFirst());
        if (parser_.isSet(settings_dir_) && parser_.isSet(xdg_settings_))
            return QStringLiteral("The options --settings-dir and --xdg-settings exclude each other.");
        if (parser_.isSet(settings_dir_) && parser_.value(settings_dir_).isEmpty())
            return QStringLiteral("The option --settings-dir needs a directory.");
        if (parser_.isSet(rs232_) && !parser_.isSet(say_))
            return QStringLiteral("The option --rs232 goes with --say.");
        if (parser_.isSet(minimized_) && parser_.isSet(say_))
            return QStringLiteral("The options --minimized and --say exclude each other.");
        if (parser_.isSet(say_) && parser_.isSet(scene_))
            return QStringLiteral("The options --say and --scene exclude each other.");
        if (parser_.isSet(minimized_) && parser_.isSet(scene_))
            return QStringLiteral("The options --minimized and --scene exclude each other.");
        for (const QCommandLineOption* other : {&say_, &scene_, &minimized_, &rs232_}) {
            if (parser_.isSet(mcp_) && parser_.isSet(*other))
                return QStringLiteral("The options --mcp and --%1 exclude each other.")
                    .arg(other->names().constFirst());
        }
        return {};
    }

    int refuse(const QString& error, std::ostream& err) const {
        err << console_line(error.toStdString()) << "\n\n" << usage() << std::flush;
        return USAGE_ERROR_STATUS;
    }

    bool help() const { return parser_.isSet(help_); }
    bool version() const { return parser_.isSet(version_); }
    bool say() const { return parser_.isSet(say_) || parser_.isSet(scene_) || parser_.isSet(mcp_); }

    RunOptions run_options() const {
        RunOptions options;
        if (parser_.isSet(settings_dir_))
            options.settings_directory = std::filesystem::path(parser_.value(settings_dir_).toStdString());
        options.xdg_settings = parser_.isSet(xdg_settings_);
        if (parser_.isSet(say_)) options.say = parser_.value(say_).toStdString();
        options.rs232 = parser_.isSet(rs232_);
        options.minimized = parser_.isSet(minimized_);
        if (parser_.isSet(scene_)) options.scene = parser_.value(scene_).toStdString();
        options.mcp = parser_.isSet(mcp_);
        return options;
    }

private:
    QCommandLineParser parser_;
    const QCommandLineOption help_{{QStringLiteral("h"), QStringLiteral("help")},
                                   QStringLiteral("Displays help on commandline options.")};
    const QCommandLineOption version_{{QStringLiteral("v"), QStringLiteral("version")},
                                      QStringLiteral("Displays version information.")};
    const QCommandLineOption settings_dir_{
        QStringLiteral("settings-dir"),
        QStringLiteral("Keep app_config.json in <directory> (created when missing) instead of the working "
                       "directory."),
        QStringLiteral("directory")};
    const QCommandLineOption xdg_settings_{
        QStringLiteral("xdg-settings"),
        QStringLiteral(
            "Keep app_config.json where the desktop keeps settings: $XDG_CONFIG_HOME/%1, by default "
            "~/.config/%1 (created when missing). The menu entry starts the program so.")
            .arg(QLatin1String(CONFIG_DIRECTORY_NAME))};
    const QCommandLineOption say_{
        QStringLiteral("say"),
        QStringLiteral(
            "Carry out <sentence> as if typed in the window, print the response and exit: 0 when it "
            "succeeded, 1 when it failed. A running window does it and shows it; without one, it is "
            "done here with the settings the window would use, and needs no display. DDC/CI unless "
            "--rs232 is given."),
        QStringLiteral("sentence")};
    const QCommandLineOption rs232_{QStringLiteral("rs232"),
                                    QStringLiteral("With --say: carry the sentence out over RS232.")};
    const QCommandLineOption minimized_{
        QStringLiteral("minimized"),
        QStringLiteral("Start in the system tray, without showing the window; where the desktop has no tray, "
                       "the window shows as usual. Starting at login starts the program so.")};
    const QCommandLineOption scene_{
        QStringLiteral("scene"),
        QStringLiteral("Apply the saved scene <name> (scenes.json beside app_config.json) over DDC/CI, print "
                       "the response and exit: 0 when it succeeded, 1 when it failed or there is no such "
                       "scene. A running window does it and shows it; without one, it is done here, and "
                       "needs no display."),
        QStringLiteral("name")};
    const QCommandLineOption mcp_{
        QStringLiteral("mcp"),
        QStringLiteral(
            "Serve the Model Context Protocol on standard input and output, for an assistant to set "
            "the monitors through the tool functions, until the input ends. A running window "
            "carries each call out and shows it; without one, it is done here, and needs no "
            "display.")};
};

}  // namespace

QStringList arguments_of(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

std::optional<int> answer_command_line(const QStringList& arguments, std::ostream& out, std::ostream& err) {
    ProgramOptions options;
    if (const QString error = options.parse(arguments); !error.isEmpty()) return options.refuse(error, err);
    if (options.help()) {
        out << options.usage() << std::flush;
        return EXIT_SUCCESS;
    }
    if (options.version()) {
        // Which libddcutil DDC/CI would use, so that a user can tell without a monitor at hand.
        out << PROGRAM_NAME << ' ' << APP_VERSION << "\nDDC/CI: " << ddca::ddcutil_library_summary()
            << std::endl;
        return EXIT_SUCCESS;
    }
    return std::nullopt;
}

bool asks_to_say(const QStringList& arguments) {
    ProgramOptions options;
    return options.parse(arguments).isEmpty() && options.say();
}

std::variant<RunOptions, int> run_options(const QStringList& arguments, std::ostream& err) {
    ProgramOptions options;
    if (const QString error = options.parse(arguments); !error.isEmpty()) return options.refuse(error, err);
    return options.run_options();
}

std::optional<std::filesystem::path> settings_directory_of(const RunOptions& options,
                                                           const char* xdg_config_home, const char* home) {
    if (options.xdg_settings) return xdg_config_directory(xdg_config_home, home);
    return options.settings_directory;
}

std::optional<std::string> keep_settings_in(const std::filesystem::path& directory,
                                            const std::filesystem::path& home, std::ostream& out,
                                            std::ostream& err) {
    if (const std::optional<std::string> error = make_private_directory(directory)) {
        err << "[ERROR] Cannot create the settings directory: " << console_line(*error) << std::endl;
    }
    set_config_directory(directory);
    std::optional<std::string> note = earlier_settings_note(home, directory);
    if (note) out << console_line(*note) << std::endl;
    return note;
}
