#include <gmock/gmock.h>
#include <sys/stat.h>

#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include "app/program_identity.h"
#include "settings/version.h"

namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

constexpr int FINISH_LIMIT_MS = 30000;

struct CommandLineCase {
    const char* name;
    QStringList arguments;
    int status;
    testing::Matcher<std::string> out;
    testing::Matcher<std::string> err;
};

const testing::Matcher<std::string> USAGE = AllOf(HasSubstr("Usage: ai-tl-controller [options]"),
                                                  HasSubstr("-h, --help"), HasSubstr("-v, --version"));
const std::string VERSION_LINE = std::string("ai-tl-controller ") + APP_VERSION + "\n";

void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public testing::TestWithParam<CommandLineCase> {};

// The built program runs in an empty directory with no display: starting the window there would fail,
// and app_config.json is a FIFO, so opening the settings file would hang instead of passing unseen.
TEST_P(CommandLineTest, AnswersWithoutWindowOrSettingsFile) {
    const CommandLineCase& c = GetParam();
    QTemporaryDir work_dir;
    ASSERT_TRUE(work_dir.isValid());
    const QString settings_file = work_dir.filePath(QStringLiteral("app_config.json"));
    ASSERT_EQ(::mkfifo(settings_file.toLocal8Bit().constData(), 0600), 0);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(work_dir.path());
    program.start(QStringLiteral(AITL_PROGRAM_PATH), c.arguments);
    ASSERT_TRUE(program.waitForStarted()) << program.errorString().toStdString();
    if (!program.waitForFinished(FINISH_LIMIT_MS)) {
        program.kill();
        program.waitForFinished();
        FAIL() << "still running: it opened the settings file or is waiting for a window";
    }

    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), c.status);
    EXPECT_THAT(program.readAllStandardOutput().toStdString(), c.out);
    EXPECT_THAT(program.readAllStandardError().toStdString(), c.err);
    EXPECT_EQ(QDir(work_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
              QStringList{QStringLiteral("app_config.json")});
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    testing::Values(CommandLineCase{"version", {"--version"}, 0, VERSION_LINE, IsEmpty()},
                    CommandLineCase{"short_version", {"-v"}, 0, VERSION_LINE, IsEmpty()},
                    CommandLineCase{
                        "help", {"--help"}, 0, AllOf(USAGE, HasSubstr("Control a display")), IsEmpty()},
                    CommandLineCase{"short_help", {"-h"}, 0, USAGE, IsEmpty()},
                    CommandLineCase{"help_wins_over_version", {"--version", "--help"}, 0, USAGE, IsEmpty()},
                    CommandLineCase{"unknown_option",
                                    {"--bogus"},
                                    2,
                                    IsEmpty(),
                                    AllOf(StartsWith("Unknown option 'bogus'.\n"), USAGE)},
                    CommandLineCase{"qt_option",
                                    {"-platform", "offscreen"},
                                    2,
                                    IsEmpty(),
                                    AllOf(StartsWith("Unknown option 'platform'.\n"), USAGE)},
                    CommandLineCase{"stray_argument",
                                    {"notes.txt"},
                                    2,
                                    IsEmpty(),
                                    AllOf(StartsWith("Unexpected argument 'notes.txt'.\n"), USAGE)},
                    CommandLineCase{"unknown_beside_version", {"--version", "--bogus"}, 2, IsEmpty(), USAGE}),
    [](const testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

// The icon reaches the window only through the program's resources: a size missing from them would
// leave that size blurred or the window without an icon.
TEST(ProgramIcon, HoldsEveryDesktopSize) {
    static int argc = 1;
    static char name[] = "program_test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    const QIcon icon = program_icon();
    const QList<QSize> expected{{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
    EXPECT_EQ(icon.availableSizes(), expected);
    EXPECT_FALSE(icon.pixmap(QSize(16, 16)).isNull());
}

}  // namespace
