#include "app/command_line.h"

#include <QCommandLineParser>
#include <cstdlib>

#include "settings/version.h"

QStringList arguments_of(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

std::optional<int> answer_command_line(const QStringList& arguments, std::ostream& out, std::ostream& err) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Control a display in plain language."));
    // "-platform" is refused as one unknown option, not as eight unknown letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Not addHelpOption(): its --help-all lists Qt's own options, which this command line refuses.
    const QCommandLineOption help_option({QStringLiteral("h"), QStringLiteral("help")},
                                         QStringLiteral("Displays help on commandline options."));
    parser.addOption(help_option);
    const QCommandLineOption version_option = parser.addVersionOption();
    // The usage names the program as installed, whatever path it was started by.
    const std::string usage = parser.helpText()
                                  .replace(QStringLiteral("<executable_name>"), QLatin1String(PROGRAM_NAME))
                                  .toStdString();

    QString error;
    if (!parser.parse(arguments)) {
        error = parser.errorText();
    } else if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst());
    }
    if (!error.isEmpty()) {
        err << error.toStdString() << "\n\n" << usage << std::flush;
        return USAGE_ERROR_STATUS;
    }
    if (parser.isSet(help_option)) {
        out << usage << std::flush;
        return EXIT_SUCCESS;
    }
    if (parser.isSet(version_option)) {
        out << PROGRAM_NAME << ' ' << APP_VERSION << std::endl;
        return EXIT_SUCCESS;
    }
    return std::nullopt;
}
