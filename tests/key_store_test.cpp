// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/key_store.h"

#include <gmock/gmock.h>

#include <QFile>
#include <QTest>
#include <QTimer>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/secret_service.h"
#include "support/settings_record.h"
#include "support/window_fixture.h"

namespace {

using testing::AllOf;
using testing::HasSubstr;

// Tests where the API key is kept: in app_config.json, or in the desktop's keyring when the record
// asks for it. The record is checked alone first, then windows run against a scripted keyring that
// the test shares with the installed store, and the last groups use a Secret Service on a private
// bus. Keyring answers come through the event loop, so a test has to run the loop before it looks
// at an outcome. The window fixtures replace the program's key store in SetUp and put the previous
// one back in TearDown.
constexpr int KEYRING_LIMIT_MS = 30000;
constexpr const char* KEYRING_ERROR_TITLE = "Keyring Error";

// Parses the file anew at each call, so it shows the latest write. The path is relative to the
// current folder, and a file that cannot be opened gives a default record instead of a failure
// here.
SettingsRecord read_file() {
    QFile file(QStringLiteral("app_config.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return SettingsRecord::parse(file.readAll().toStdString());
}

// The real keyring's answers, waited for on the event loop.
std::string store_and_wait(KeyStore& store, const std::string& key) {
    // Stays without a value until the callback runs, which tells success, an empty error text,
    // apart from no answer at all.
    std::optional<std::string> outcome;
    store.store_key(key, [&](const std::string& error) { outcome = error; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, KEYRING_LIMIT_MS));
    return outcome.value_or("no answer");
}

// The result has three forms: a key; no key and an empty error, for a keyring that holds none; no
// key and an error text, for a failure or a timeout.
KeyReadResult read_and_wait(KeyStore& store) {
    std::optional<KeyReadResult> outcome;
    store.read_key([&](const KeyReadResult& result) { outcome = result; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, KEYRING_LIMIT_MS));
    return outcome.value_or(KeyReadResult{std::nullopt, "no answer"});
}

TEST(KeyInKeyring, OnlyTheJsonValueTrueKeepsTheKeyInTheKeyring) {
    struct Case {
        const char* file;
        bool in_keyring;
    };
    // The text "true" and the number 1 are other JSON types than the value true, so with them the
    // key stays in the file, as it does with null or no member.
    const Case cases[] = {
        {R"({"KEY_IN_KEYRING": true})", true},    {R"({"KEY_IN_KEYRING": false})", false},
        {R"({"KEY_IN_KEYRING": "true"})", false}, {R"({"KEY_IN_KEYRING": 1})", false},
        {R"({"KEY_IN_KEYRING": null})", false},   {R"({})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Settings settings = settings_from(SettingsRecord::parse(c.file));
        settings.set_llm_api_key("sk-secret");
        EXPECT_EQ(key_in_keyring(settings), c.in_keyring);
        const Settings record = record_for_file(settings);
        EXPECT_EQ(record.llm_api_key(), c.in_keyring ? "" : "sk-secret");
        // Everything else is written as it stands, in the same order.
        Settings expected = settings;
        // Takes over the one member that may differ, so comparing the whole texts covers all the
        // others.
        expected.set_llm_api_key(record.llm_api_key());
        EXPECT_EQ(record.file_text(), expected.file_text());
        EXPECT_EQ(settings.llm_api_key(), "sk-secret") << "the record in memory keeps the key";
    }
}

// A keyring that answers as the test scripts it, through the event loop as the real one does.
struct ScriptedKeyring {
    // Holds the keys in the order of the calls, refused ones included, because store_key records a
    // key before it answers.
    std::vector<std::string> stored;
    // Empty means that the store succeeds.
    std::string store_error;
    KeyReadResult read_result;
    // Counts the requests, not the answers: it goes up before the callback has run.
    int reads = 0;
};

// Shares the script with the test, which can still change the answers and read the counts after
// the store itself has been handed to set_key_store.
class ScriptedKeyStore : public KeyStore {
public:
    explicit ScriptedKeyStore(std::shared_ptr<ScriptedKeyring> keyring) : keyring_(std::move(keyring)) {}

    void store_key(const std::string& key, KeyStoredCallback done) override {
        keyring_->stored.push_back(key);
        // The zero timer runs the callback from the event loop, never inside store_key. The error
        // is copied now, so a later change to the script does not alter an answer already on its
        // way.
        QTimer::singleShot(0, [done = std::move(done), error = keyring_->store_error] { done(error); });
    }

    void read_key(KeyReadCallback done) override {
        ++keyring_->reads;
        // The lambda holds copies and no pointer to the store, so the answer does not depend on
        // the store still being there.
        QTimer::singleShot(0, [done = std::move(done), result = keyring_->read_result] { done(result); });
    }

private:
    std::shared_ptr<ScriptedKeyring> keyring_;
};

// The window's keyring use: a scripted keyring, or (KeyringWindowOnSecretServiceTest) the real one.
class KeyringWindowTest : public WindowTest {
protected:
    void SetUp() override {
        // First, so that nothing in the process reaches a D-Bus session bus other than the private one.
        secret_service();
        WindowTest::SetUp();
        previous_ = set_key_store(std::make_unique<ScriptedKeyStore>(keyring_));
    }

    // The base fixture is torn down while the test's own store is still installed; the previous
    // store comes back only afterwards.
    void TearDown() override {
        WindowTest::TearDown();
        set_key_store(std::move(previous_));
    }

    // Types `key` into the key entry and presses Save API Settings.
    void save_key(Main_GUI& window, const std::string& key) {
        ui(window).key_entry->setText(QString::fromStdString(key));
        ui(window).save_api_button->click();
    }

    // Shows the window and lets it paint, as at start.
    static void show_and_paint(Main_GUI& window) {
        window.show();
        // ASSERT_TRUE returns from this helper only, so the calling test goes on after a failure
        // here.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // An exposed window may not have painted yet; this runs the event loop long enough for the
        // paint and for what it sets off.
        QTest::qWait(50);
    }

    std::shared_ptr<ScriptedKeyring> keyring_ = std::make_shared<ScriptedKeyring>();
    std::unique_ptr<KeyStore> previous_;
};

TEST_F(KeyringWindowTest, SaveWritesAnEmptyKeyAndStoresTheTypedOneInTheKeyring) {
    write_config(R"({"KEY_IN_KEYRING": true})");
    Main_GUI& window = make_window();
    save_key(window, "sk-typed");
    // Nothing has run the event loop since the click, so the file is written and the key handed
    // over before the keyring answers.
    EXPECT_EQ(read_file()[key::LLM_API_KEY], "");
    EXPECT_EQ(read_file()[key::KEY_IN_KEYRING], true);
    EXPECT_EQ(keyring_->stored, std::vector<std::string>{"sk-typed"});
    EXPECT_EQ(window.config_data().llm_api_key(), "sk-typed") << "requests of this run use the key";
    // Saved once the keyring has taken the key, not before.
    EXPECT_EQ(status(window), "Saving the API key in the keyring...");
    EXPECT_TRUE(QTest::qWaitFor([&] { return status(window) == "LLM setting saved"; }, KEYRING_LIMIT_MS));

    // Set Port writes the whole record too: the key stays out of it.
    ports_ = {"/dev/ttyUSB0"};
    window.refresh_ports();
    ui(window).port_combobox->setCurrentText(QStringLiteral("/dev/ttyUSB0"));
    window.set_serial_port();
    EXPECT_EQ(read_file()[key::SERIAL_PORT], "/dev/ttyUSB0");
    EXPECT_EQ(read_file()[key::LLM_API_KEY], "");
    // Gives a late warning time to arrive before the check that there is none.
    QTest::qWait(20);
    EXPECT_THAT(warnings_.warnings(), testing::IsEmpty());
}

TEST_F(KeyringWindowTest, WithoutTheSettingTheKeyGoesToTheFileAndNothingToTheKeyring) {
    for (const char* file : {R"({})", R"({"KEY_IN_KEYRING": false})", R"({"KEY_IN_KEYRING": "true"})"}) {
        SCOPED_TRACE(file);
        write_config(file);
        Main_GUI& window = make_window();
        // The keyring is read at start only after the first paint, so the zero count below proves
        // something only for a window that has been shown.
        show_and_paint(window);
        save_key(window, "sk-typed");
        QTest::qWait(20);
        EXPECT_EQ(read_file()[key::LLM_API_KEY], "sk-typed");
        EXPECT_THAT(keyring_->stored, testing::IsEmpty());
        EXPECT_EQ(keyring_->reads, 0) << "the keyring is not asked at start";
    }
}

TEST_F(KeyringWindowTest, AKeyringThatRefusesIsShownAndTheKeyStaysOutOfTheFile) {
    // This text has to turn up in both the warning and the status line.
    keyring_->store_error = "Cannot create an item in a locked collection";
    // The file starts with a key of its own, to show that a save clears it even when the keyring
    // refuses the new one.
    write_config(R"({"KEY_IN_KEYRING": true, "LLM_API_KEY": "sk-old"})");
    Main_GUI& window = make_window();
    save_key(window, "sk-typed");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !warnings_.warnings().empty(); }, KEYRING_LIMIT_MS));
    ASSERT_EQ(warnings_.warnings().size(), 1u);
    EXPECT_EQ(warnings_.warnings()[0].title, KEYRING_ERROR_TITLE);
    EXPECT_THAT(warnings_.warnings()[0].text, AllOf(HasSubstr("could not be stored in the desktop's keyring: "
                                                              "Cannot create an item in a locked collection"),
                                                    HasSubstr("not written to app_config.json either")));
    EXPECT_EQ(read_file()[key::LLM_API_KEY], "") << "the old key in the clear is gone too";
    // Never "saved" when the keyring refused.
    EXPECT_EQ(status(window),
              "Error saving LLM settings\nError: The keyring did not take the API key: Cannot "
              "create an item in a locked collection");
}

TEST_F(KeyringWindowTest, AtStartTheKeyIsReadOnlyAfterTheFirstPaint) {
    keyring_->read_result = {"sk-from-keyring", ""};
    write_config(R"({"KEY_IN_KEYRING": true})");
    Main_GUI& window = make_window();
    // Runs pending events while the window is still hidden, so a read queued by its construction
    // would already be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(keyring_->reads, 0) << "nothing waits for the keyring before the window is painted";
    EXPECT_TRUE(ui(window).key_entry->text().isEmpty());
    show_and_paint(window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui(window).key_entry->text().isEmpty(); }, KEYRING_LIMIT_MS));
    EXPECT_EQ(ui(window).key_entry->text(), QStringLiteral("sk-from-keyring"));
    EXPECT_EQ(window.config_data().llm_api_key(), "sk-from-keyring");
    EXPECT_EQ(keyring_->reads, 1);
    // Asks for one more paint: a read tied to each paint would bring the count to 2.
    window.update();
    QTest::qWait(50);
    EXPECT_EQ(keyring_->reads, 1) << "read once, not at every paint";
    EXPECT_THAT(warnings_.warnings(), testing::IsEmpty());
}

TEST_F(KeyringWindowTest, AtStartAKeyInTheFileOrAnEmptyKeyringLeavesTheEntryAsItIs) {
    struct Case {
        const char* file;
        KeyReadResult read;
        const char* entry;
    };
    const Case cases[] = {
        // Turning the setting on with the key still in the file: the file's key shows until the next save.
        {R"({"KEY_IN_KEYRING": true, "LLM_API_KEY": "sk-file"})", {"sk-from-keyring", ""}, "sk-file"},
        {R"({"KEY_IN_KEYRING": true})", {std::nullopt, ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        keyring_->read_result = c.read;
        // Both cases share one scripted keyring, so the count has to start from zero for each
        // window.
        keyring_->reads = 0;
        write_config(c.file);
        Main_GUI& window = make_window();
        show_and_paint(window);
        ASSERT_TRUE(QTest::qWaitFor([&] { return keyring_->reads == 1; }, KEYRING_LIMIT_MS));
        // The count reaches 1 when the key is asked for. The answer comes in a later turn of the
        // loop, and in the first case it must not replace "sk-file".
        QTest::qWait(50);
        EXPECT_EQ(ui(window).key_entry->text().toStdString(), c.entry);
        EXPECT_THAT(warnings_.warnings(), testing::IsEmpty());
    }
}

TEST_F(KeyringWindowTest, AtStartAKeyringThatFailsIsShown) {
    // An error text marks a failure; the same missing key with an empty error means an empty
    // keyring and shows no warning.
    keyring_->read_result = {std::nullopt,
                             "The name org.freedesktop.secrets was not provided by any .service files"};
    write_config(R"({"KEY_IN_KEYRING": true})");
    Main_GUI& window = make_window();
    show_and_paint(window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !warnings_.warnings().empty(); }, KEYRING_LIMIT_MS));
    EXPECT_EQ(warnings_.warnings()[0].title, KEYRING_ERROR_TITLE);
    EXPECT_THAT(warnings_.warnings()[0].text,
                HasSubstr("could not be read from the desktop's keyring: The name org.freedesktop.secrets"));
    EXPECT_TRUE(ui(window).key_entry->text().isEmpty());
}

// Against gnome-keyring-daemon on a private bus. Skipped, with the reason, where it cannot run.
class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp returns at once and keeps the test body from running.
        if (!secret_service().running())
            GTEST_SKIP() << "no Secret Service here: " << secret_service().failure();
        test_application();
    }
};

TEST_F(SecretServiceTest, StoresTheKeyAndReadsItBack) {
    // The two tests on the bare store use different names, so a key stored by the other one cannot
    // break the check that nothing is stored yet.
    const std::unique_ptr<KeyStore> store = make_keyring_store(QStringLiteral("ai-tl-controller-test-a"));
    EXPECT_EQ(read_and_wait(*store).key, std::nullopt) << "nothing stored yet";
    EXPECT_EQ(read_and_wait(*store).error, "") << "an empty keyring is no failure";
    // The second key has a space and multi-byte UTF-8 characters, which must come back byte for
    // byte.
    for (const std::string key : {"sk-first", "sk-second \xc3\xa9\xe2\x82\xac"}) {
        EXPECT_EQ(store_and_wait(*store, key), "");
        const KeyReadResult read = read_and_wait(*store);
        EXPECT_EQ(read.error, "");
        EXPECT_EQ(read.key, key) << "a second store replaces the first";
    }
}

TEST_F(SecretServiceTest, ALockedKeyringRefusesBothWaysAndWorksOnceUnlocked) {
    const std::unique_ptr<KeyStore> store = make_keyring_store(QStringLiteral("ai-tl-controller-test-b"));
    // Stored while the keyring is open, so the last read can show that the refused store did not
    // replace it.
    ASSERT_EQ(store_and_wait(*store, "sk-before-lock"), "");
    ASSERT_EQ(secret_service().lock(), "");
    EXPECT_NE(store_and_wait(*store, "sk-while-locked"), "");
    const KeyReadResult locked = read_and_wait(*store);
    EXPECT_EQ(locked.error, "The keyring is locked.") << "a locked keyring is not an empty one";
    EXPECT_EQ(locked.key, std::nullopt);
    // The checks made while locked are EXPECT, not ASSERT, so a failure among them still reaches
    // this unlock.
    ASSERT_EQ(secret_service().unlock(), "");
    EXPECT_EQ(read_and_wait(*store).key, "sk-before-lock");
}

class KeyringWindowOnSecretServiceTest : public KeyringWindowTest {
protected:
    void SetUp() override {
        KeyringWindowTest::SetUp();
        if (!secret_service().running())
            GTEST_SKIP() << "no Secret Service here: " << secret_service().failure();
        // This drops the scripted store that the base SetUp installed. The store from before the
        // fixture stays in previous_, so the inherited TearDown still restores it.
        set_key_store(nullptr);  // the program's own: the desktop's keyring
    }
};

TEST_F(KeyringWindowOnSecretServiceTest, SavedKeyIsInTheKeyringAndFillsTheWindowAtTheNextStart) {
    write_config(R"({"KEY_IN_KEYRING": true})");
    {
        Main_GUI& window = make_window();
        save_key(window, "sk-real-keyring");
        EXPECT_EQ(read_file()[key::LLM_API_KEY], "");
        // Asks through a separate store, so the key comes from the keyring and not from the
        // window's memory.
        EXPECT_EQ(read_and_wait(*make_keyring_store()).key, "sk-real-keyring");
    }
    // The file now holds an empty key, so the text in this second window can come only from the
    // keyring.
    Main_GUI& next = make_window();
    show_and_paint(next);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ui(next).key_entry->text().isEmpty(); }, KEYRING_LIMIT_MS));
    EXPECT_EQ(ui(next).key_entry->text(), QStringLiteral("sk-real-keyring"));
    EXPECT_EQ(next.config_data().llm_api_key(), "sk-real-keyring");
    EXPECT_THAT(warnings_.warnings(), testing::IsEmpty());
}

TEST_F(KeyringWindowOnSecretServiceTest, ALockedKeyringIsShownAtSaveAndAtStart) {
    write_config(R"({"KEY_IN_KEYRING": true})");
    ASSERT_EQ(secret_service().lock(), "");
    // This window is never shown, so it does not read the keyring at start and the first warning
    // is the one from the save.
    Main_GUI& window = make_window();
    save_key(window, "sk-while-locked");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !warnings_.warnings().empty(); }, KEYRING_LIMIT_MS));
    EXPECT_EQ(warnings_.warnings()[0].title, KEYRING_ERROR_TITLE);
    EXPECT_EQ(read_file()[key::LLM_API_KEY], "");
    // Without this the next wait would end at once on the warning from the save.
    warnings_.clear();

    Main_GUI& next = make_window();
    show_and_paint(next);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !warnings_.warnings().empty(); }, KEYRING_LIMIT_MS));
    EXPECT_EQ(warnings_.warnings()[0].title, KEYRING_ERROR_TITLE);
    EXPECT_THAT(warnings_.warnings()[0].text, HasSubstr("could not be read"));
    // Opens the keyring again for other tests that use the same service.
    EXPECT_EQ(secret_service().unlock(), "");
}

}  // namespace
