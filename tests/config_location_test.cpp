// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/config_location.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "settings/settings.h"
#include "support/settings_record.h"
#include "support/working_directory.h"

namespace fs = std::filesystem;

namespace {

using testing::HasSubstr;

// The mask 07777 drops the file-type bits that st_mode also carries, so a regular file of mode
// 0600 gives 0600 and not 0100600. A path that stat cannot read gives 0, which none of the
// expected modes equals, so a missing file fails its test.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Captures what the code under test writes on standard output.
class CapturedOutput {
public:
    // One call does both halves: rdbuf installs text_'s buffer in std::cout and returns the old
    // one for previous_. Members are initialised in declaration order, so text_ has to stay
    // declared ahead of previous_.
    CapturedOutput() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
    // The body runs before text_ is destroyed, so std::cout never points at a dead buffer.
    ~CapturedOutput() { std::cout.rdbuf(previous_); }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* previous_;
};

class ConfigLocationTest : public testing::Test {
protected:
    // The directory set outlives a test, so it is cleared here; otherwise the next test would look
    // for its settings in this one's directory. An empty path brings back the lookup in the
    // working directory.
    void TearDown() override { set_config_directory({}); }
    const TemporaryWorkingDirectory work_dir_;
};

TEST_F(ConfigLocationTest, WithoutADirectoryTheFileIsFoundInTheWorkingDirectory) {
    EXPECT_EQ(config_file_path(), fs::path("app_config.json"));
    EXPECT_EQ(config_file_name(), QStringLiteral("app_config.json"));
    set_config_directory("/somewhere/else");
    EXPECT_EQ(config_file_path(), fs::path("/somewhere/else/app_config.json"));
    set_config_directory({});
    EXPECT_EQ(config_file_path(), fs::path("app_config.json"));
}

TEST_F(ConfigLocationTest, ARelativeDirectoryIsTakenFromTheWorkingDirectoryOfTheCall) {
    set_config_directory("settings/./here");
    // Moving away after the call tells early from late resolution: a path resolved only on lookup
    // would come out as /settings/here/app_config.json. The expected path also shows the "." step
    // removed.
    fs::current_path("/");
    EXPECT_EQ(config_file_path(), work_dir_.path() / "settings/here/app_config.json");
}

TEST_F(ConfigLocationTest, SettingsAreLoadedAndSavedInTheDirectorySet) {
    const fs::path directory = work_dir_.path() / "settings";
    fs::create_directory(directory);
    // The two files differ in the bot's name, so the name loaded tells which file was read.
    std::ofstream(CONFIG_FILE) << R"({"LLM_BOT": "in the working directory"})";
    std::ofstream(directory / CONFIG_FILE) << R"({"LLM_BOT": "in the settings directory"})";

    set_config_directory(directory);
    Settings settings = load_config();
    EXPECT_EQ(settings.llm_bot(), "in the settings directory");

    // The working directory still has its file here, so getting the defaults proves that there is
    // no falling back to it.
    fs::remove(directory / CONFIG_FILE);
    EXPECT_EQ(load_config().llm_bot(), DEFAULTS.llm_bot()) << "no file there: the defaults";
    settings.set_llm_bot("saved");
    CapturedOutput output;
    ASSERT_TRUE(save_config(settings));
    // The console line names the file as it always has.
    EXPECT_EQ(output.text(), "Settings saved to app_config.json\n");
    // The file was removed above, so this is the mode save_config gives a new file, not one kept
    // from before.
    EXPECT_EQ(mode_of(directory / CONFIG_FILE), 0600u);
    EXPECT_EQ(SettingsRecord::parse(std::ifstream(directory / CONFIG_FILE))[key::LLM_BOT], "saved");
    EXPECT_EQ(SettingsRecord::parse(std::ifstream(CONFIG_FILE))[key::LLM_BOT], "in the working directory")
        << "the working directory's file is left alone";
}

TEST(XdgConfigDirectory, FollowsTheBaseDirectoryRules) {
    struct Case {
        const char* xdg_config_home;
        const char* home;
        const char* expected;
    };
    // Null and empty both count as unset and lead to .config under the home directory. The last
    // row has no home at all, which is fine as long as the first value is absolute.
    const Case cases[] = {
        {"/home/ann/.cfg", "/home/ann", "/home/ann/.cfg/ai-tl-controller"},
        {nullptr, "/home/ann", "/home/ann/.config/ai-tl-controller"},
        {"", "/home/ann", "/home/ann/.config/ai-tl-controller"},
        // A relative value is ignored, as the rules say.
        {"relative/cfg", "/home/ann", "/home/ann/.config/ai-tl-controller"},
        {"/cfg", nullptr, "/cfg/ai-tl-controller"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xdg_config_home ? c.xdg_config_home : "(unset)");
        EXPECT_EQ(xdg_config_directory(c.xdg_config_home, c.home), fs::path(c.expected));
    }
}

TEST_F(ConfigLocationTest, MissingDirectoriesAreCreatedForTheOwnerAlone) {
    // With 022 an ordinary new directory would come out as 0755, so the 0700 expected below can
    // only come from make_private_directory itself.
    const mode_t previous_umask = ::umask(022);
    fs::create_directory(work_dir_.path() / "existing");
    fs::permissions(work_dir_.path() / "existing", fs::perms::owner_all | fs::perms::group_read |
                                                       fs::perms::group_exec | fs::perms::others_read |
                                                       fs::perms::others_exec);
    const fs::path directory = work_dir_.path() / "existing/.config/ai-tl-controller";
    EXPECT_EQ(make_private_directory(directory), std::nullopt);
    EXPECT_EQ(mode_of(work_dir_.path() / "existing"), 0755u) << "an existing directory keeps its mode";
    EXPECT_EQ(mode_of(work_dir_.path() / "existing/.config"), 0700u);
    EXPECT_EQ(mode_of(directory), 0700u);
    EXPECT_EQ(make_private_directory(directory), std::nullopt) << "already there";

    // A regular file in the middle of the path makes creation fail whatever the user's rights, so
    // this also holds for root.
    std::ofstream(work_dir_.path() / "a file") << "";
    const std::optional<std::string> error = make_private_directory(work_dir_.path() / "a file/below");
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, HasSubstr("a file"));
    ::umask(previous_umask);
}

TEST_F(ConfigLocationTest, AnEarlierVersionsFileInTheHomeDirectoryIsPointedOut) {
    const fs::path home = work_dir_.path() / "home";
    const fs::path directory = home / ".config/ai-tl-controller";
    fs::create_directories(directory);
    EXPECT_EQ(earlier_settings_note(home, directory), std::nullopt) << "no earlier file";

    std::ofstream(home / CONFIG_FILE) << "{}";
    const std::optional<std::string> note = earlier_settings_note(home, directory);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(*note, "[INFO] " + (home / CONFIG_FILE).string() +
                         " holds the settings of an earlier version; this program now keeps them in " +
                         (directory / CONFIG_FILE).string() +
                         ". To go on using them, close the program and move the file: mv " +
                         (home / CONFIG_FILE).string() + " " + (directory / CONFIG_FILE).string());

    // Here the file found is the one in use, so there is nothing to move.
    EXPECT_EQ(earlier_settings_note(home, home), std::nullopt)
        << "the settings directory is the home directory";
    std::ofstream(directory / CONFIG_FILE) << "{}";
    EXPECT_EQ(earlier_settings_note(home, directory), std::nullopt) << "the new place has its own file";
}

}  // namespace
