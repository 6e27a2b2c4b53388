// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QSaveFile>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "base/console_text.h"
#include "base/outside_json.h"
#include "base/warning_dialog.h"
#include "settings/config_location.h"

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

struct Settings::Record {
    Json json;
};

namespace {

// The four texts of the table, in its order; the other settings are written only once the user sets them.
Json default_record() {
    Json record = Json::object();
    for (const SettingRow& row : SETTING_TABLE) {
        if (row.kind == SettingKind::text) record[std::string(row.key)] = std::string(row.default_text);
    }
    return record;
}

const Json DEFAULT_RECORD = default_record();

// Deeper than replies may nest (MAX_JSON_DEPTH): a key another program keeps here is kept as written, and
// this is still far from what copying or writing the record out recursively could not take.
constexpr int MAX_NESTING = 2 * MAX_JSON_DEPTH;

// The top-level object of `content`, or nullopt with `why` saying what it holds instead (including text
// that is not valid UTF-8, which the parser rejects, and nesting beyond MAX_NESTING).
std::optional<Json> parse_object(std::string_view content, std::string* why = nullptr) {
    JsonProblem problem;
    Json parsed = parse_outside_json<Json>(content, &problem, MAX_NESTING);
    std::string reason;
    if (problem.kind == JsonProblem::Kind::too_deep) {
        reason = "is " + problem.text;
    } else if (problem.kind == JsonProblem::Kind::syntax) {
        // The parser quotes what it read, which can be most of the file.
        constexpr std::size_t MAX_SHOWN = 200;
        std::string shown =
            problem.text.size() > MAX_SHOWN ? problem.text.substr(0, MAX_SHOWN) + "..." : problem.text;
        reason = content.empty() ? "is empty" : "is not JSON: " + console_line(shown);
    } else if (!parsed.is_object()) {
        reason = std::string("holds a JSON ") + parsed.type_name() + ", not an object";
    }
    if (reason.empty()) return parsed;
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
}

// What is in the settings file, as far as loading and saving need to know.
struct ConfigFile {
    enum class State {
        missing,       // no file: the defaults, and nothing to keep
        settings,      // `settings` holds what it says
        not_readable,  // it cannot be opened or read (no permission, not a regular file)
        too_large,     // more than MAX_CONFIG_FILE_BYTES: not read at all
        not_settings,  // read, but not a JSON object (an empty file among these)
    };
    State state = State::missing;
    std::optional<Settings> settings;
    bool empty = false;
    // Why it could not be used, as in "app_config.json is a FIFO, not a regular file".
    std::string reason;
};

std::string system_error_text(int error) { return std::system_category().message(error); }

// What a file that is no regular file is, for the reason it is not read.
std::string kind_of_file(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "a special file";
}

std::string not_regular_reason(mode_t mode) {
    return std::string(CONFIG_FILE) + " is " + kind_of_file(mode) + ", not a regular file";
}

ConfigFile unreadable(std::string reason) {
    ConfigFile file;
    file.state = ConfigFile::State::not_readable;
    file.reason = std::move(reason);
    return file;
}

// Closes the descriptor on every way out.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Only a regular file is opened: opening a FIFO waits for a writer, a device may act on being opened,
// and neither holds settings. The type is looked at before the open, and again on the descriptor, which
// is opened without waiting in case something else took the name's place in between.
ConfigFile read_config_file() {
    const QByteArray path = QFile::encodeName(config_file_name());
    struct stat status {};
    if (::stat(path.constData(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return unreadable(std::string(CONFIG_FILE) + " cannot be read: " + system_error_text(errno));
    }
    if (!S_ISREG(status.st_mode)) return unreadable(not_regular_reason(status.st_mode));
    const FileDescriptor file{::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0)
        return unreadable(std::string(CONFIG_FILE) + " cannot be opened: " + system_error_text(errno));
    if (::fstat(file.fd, &status) != 0)
        return unreadable(std::string(CONFIG_FILE) + " cannot be read: " + system_error_text(errno));
    if (!S_ISREG(status.st_mode)) return unreadable(not_regular_reason(status.st_mode));

    // One byte past the limit tells a file at the limit from a larger one, without reading the rest.
    std::string content;
    content.resize(MAX_CONFIG_FILE_BYTES + 1);
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t got = ::read(file.fd, content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return unreadable(std::string(CONFIG_FILE) + " cannot be read: " + system_error_text(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    if (content.size() > MAX_CONFIG_FILE_BYTES) {
        ConfigFile large;
        large.state = ConfigFile::State::too_large;
        return large;
    }
    std::string why;
    ConfigFile read;
    if (!parse_object(content, &why)) {
        read.state = ConfigFile::State::not_settings;
        read.empty = content.empty();
        read.reason = std::string(CONFIG_FILE) + " " + why;
        return read;
    }
    read.state = ConfigFile::State::settings;
    read.settings = Settings::from_file_text(content);
    return read;
}

// Whether the file holds something a save must not destroy without keeping it first.
bool must_be_kept(const ConfigFile& file) {
    return file.state == ConfigFile::State::too_large ||
           (file.state == ConfigFile::State::not_settings && !file.empty);
}

// Where a save writes: the settings file itself, or the file it links to when that is a regular file of
// the user's own (dotfile managers link it on purpose). The reason for refusing otherwise.
struct SaveTarget {
    QString path;
    std::string refusal;
};

SaveTarget save_target() {
    const fs::path link = config_file_path();
    const std::string name = CONFIG_FILE;
    struct stat link_status {};
    if (::lstat(link.c_str(), &link_status) != 0 || !S_ISLNK(link_status.st_mode)) {
        return {config_file_name(), {}};
    }
    std::error_code error;
    const fs::path pointed = fs::read_symlink(link, error);
    const fs::path target = fs::canonical(link, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) {
            return {{}, name + " is a link to " + pointed.string() + ", which does not exist"};
        }
        return {{}, name + " is a link that cannot be followed: " + error.message()};
    }
    struct stat target_status {};
    if (::stat(target.c_str(), &target_status) != 0) {
        return {{}, name + " is a link to " + target.string() + ": " + system_error_text(errno)};
    }
    if (!S_ISREG(target_status.st_mode)) {
        return {{}, name + " is a link to " + target.string() + ", which is not a regular file"};
    }
    if (target_status.st_uid != ::geteuid()) {
        return {{}, name + " is a link to " + target.string() + ", which belongs to another user"};
    }
    return {QFile::decodeName(target.c_str()), {}};
}

// Copies the settings file as it stands to CONFIG_FILE.unreadable-{date-time} beside it, readable by the
// user alone, since it may hold the key. Gives the copy's name, or throws the reason it could not be made.
std::string keep_unreadable_file() {
    const QString source_name = config_file_name();
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QFile source(source_name);
    if (!source.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(std::string(CONFIG_FILE) + ": " + source.errorString().toStdString());
    }
    // Two saves within a second, or a copy left by another run at the same second, get a number too.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString suffix = QStringLiteral(".unreadable-") + stamp +
                               (attempt == 1 ? QString() : QStringLiteral("-") + QString::number(attempt));
        QFile copy(source_name + suffix);
        if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
            if (copy.exists()) continue;
            throw std::runtime_error(std::string(CONFIG_FILE) + " could not be kept as " + CONFIG_FILE +
                                     suffix.toStdString() + ": " + copy.errorString().toStdString());
        }
        bool copied = true;
        while (copied && !source.atEnd()) {
            const QByteArray chunk = source.read(64 * 1024);
            copied = source.error() == QFileDevice::NoError && copy.write(chunk) == chunk.size();
        }
        copied = copied && copy.flush();
        if (!copied) {
            const QString reason =
                source.error() != QFileDevice::NoError ? source.errorString() : copy.errorString();
            copy.remove();
            throw std::runtime_error(std::string(CONFIG_FILE) + " could not be kept as " + CONFIG_FILE +
                                     suffix.toStdString() + ": " + reason.toStdString());
        }
        return std::string(CONFIG_FILE) + suffix.toStdString();
    }
    throw std::runtime_error(std::string(CONFIG_FILE) + " could not be kept: too many copies at " +
                             stamp.toStdString());
}

// A short write is no error to QFile; writing the rest brings out the system's reason for it.
bool write_all(QSaveFile& file, std::string_view data) {
    while (!data.empty()) {
        const qint64 written = file.write(data.data(), static_cast<qint64>(data.size()));
        if (written <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

Settings::Settings() : record_(std::make_unique<Record>(Record{DEFAULT_RECORD})) {}
Settings::~Settings() = default;
Settings::Settings(const Settings& other) : record_(std::make_unique<Record>(*other.record_)) {}
Settings& Settings::operator=(const Settings& other) {
    if (this != &other) *record_ = *other.record_;
    return *this;
}

bool Settings::operator==(const Settings& other) const { return record_->json == other.record_->json; }

std::string Settings::text_of(std::string_view key) const {
    const auto found = record_->json.find(key);
    if (found == record_->json.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    return found->dump();
}

bool Settings::is_on(std::string_view key) const {
    const auto found = record_->json.find(key);
    return found != record_->json.end() && found->is_boolean() && found->get<bool>();
}

bool Settings::is_on(Setting setting) const {
    const SettingRow& row = row_of(setting);
    const auto found = record_->json.find(row.key);
    const bool given = found != record_->json.end() && found->is_boolean();
    if (row.kind == SettingKind::opt_out) return !given || found->get<bool>();
    return given && found->get<bool>();
}

std::int64_t Settings::number(Setting setting) const {
    const SettingRow& row = row_of(setting);
    const auto found = record_->json.find(row.key);
    if (found != record_->json.end() && found->is_number_integer() && !found->is_number_unsigned()) {
        if (const auto value = found->get<std::int64_t>(); value > 0) return value;
    }
    if (found != record_->json.end() && found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > 0 && value <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(value);
    }
    return row.default_number;
}

void Settings::set_on(Setting setting, bool on) { record_->json[std::string(row_of(setting).key)] = on; }

std::string Settings::llm_bot_json() const {
    const auto found = record_->json.find(key::LLM_BOT);
    return found == record_->json.end() ? Json().dump() : found->dump();
}

void Settings::set_text(const char* key, std::string_view text) { record_->json[key] = std::string(text); }

std::string Settings::file_text() const { return record_->json.dump(4, ' ', true); }

std::optional<Settings> Settings::from_file_text(std::string_view json) {
    const std::optional<Json> file_settings = parse_object(json);
    if (!file_settings) return std::nullopt;
    // Known keys keep their place in the defaults' order; any other key follows them in file order.
    Settings settings;
    for (const auto& [key, value] : file_settings->items()) {
        settings.record_->json[key] = value;
    }
    return settings;
}

const Settings DEFAULTS;

LoadedSettings load_config_with_notes() {
    const ConfigFile file = read_config_file();
    if (file.state == ConfigFile::State::missing) return {DEFAULTS, std::nullopt};
    if (file.state == ConfigFile::State::settings) return {*file.settings, std::nullopt};

    std::string notice = "Error reading " + std::string(CONFIG_FILE) + ". Using default settings.";
    if (file.state == ConfigFile::State::too_large) {
        notice = "Error reading " + std::string(CONFIG_FILE) +
                 ": the file is larger than 1 MiB. Using default settings.";
    }
    std::cout << notice << std::endl;
    // Apart from the line above, which scripts may look for as it stands.
    std::optional<std::string> reason;
    if (!file.reason.empty()) {
        reason = file.reason + ".";
        std::cerr << "[ERROR] " << *reason << std::endl;
    }
    if (must_be_kept(file)) {
        const std::string kept = std::string(CONFIG_FILE) +
                                 " stays as it is until the next save, which first keeps it as " +
                                 CONFIG_FILE + ".unreadable-YYYYMMDD-HHMMSS.";
        std::cout << "[INFO] " << kept << std::endl;
        notice += "\n" + kept;
    }
    return {DEFAULTS, std::move(notice), std::move(reason)};
}

Settings load_config() { return load_config_with_notes().settings; }

std::optional<Settings> read_settings_file() { return read_config_file().settings; }

Settings Settings::merged(const Settings& ours, const Settings& as_read, const Settings& on_disk,
                          std::vector<std::string>* both_changed) {
    const Json& mine = ours.record_->json;
    const Json& before = as_read.record_->json;
    const Json& now = on_disk.record_->json;
    const auto value_in = [](const Json& record, const std::string& key) -> const Json* {
        const auto found = record.find(key);
        return found == record.end() ? nullptr : &*found;
    };
    const auto same = [](const Json* one, const Json* other) {
        return one == other || (one != nullptr && other != nullptr && *one == *other);
    };
    Settings result;
    Json& merged = result.record_->json;
    merged = Json::object();
    // Our keys in our order, then the keys only the file has, in its order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : mine.items()) keys.push_back(key);
    for (const auto& [key, value] : now.items()) {
        if (!mine.contains(key)) keys.push_back(key);
    }
    for (const std::string& key : keys) {
        const Json* our_value = value_in(mine, key);
        const Json* read_value = value_in(before, key);
        const Json* disk_value = value_in(now, key);
        const bool we_changed = !same(our_value, read_value);
        const bool they_changed = !same(disk_value, read_value);
        const Json* kept = our_value;
        if (they_changed && !we_changed) {
            kept = disk_value;
        } else if (they_changed && we_changed && !same(our_value, disk_value) && both_changed != nullptr) {
            both_changed->push_back(key);
        }
        if (kept != nullptr) merged[key] = *kept;
    }
    return result;
}

bool save_config(const Settings& settings_dict, std::string* error_text) {
    const std::string text = settings_dict.file_text();
    const auto refuse = [error_text](const std::string& error) {
        if (error_text != nullptr) *error_text = error;
        show_warning("Save Error",
                     "Please install the application to another folder with access rights\n\n" + error);
        std::cout << "Failed to save configuration file: " << console_line(error) << std::endl;
        return false;
    };

    const SaveTarget target = save_target();
    if (!target.refusal.empty()) return refuse(target.refusal);
    if (must_be_kept(read_config_file())) {
        try {
            const std::string kept = keep_unreadable_file();
            std::cout << "[INFO] The settings file that could not be read is kept as " << console_line(kept)
                      << "." << std::endl;
        } catch (const std::exception& failure) {
            return refuse(failure.what());
        }
    }

    // The new content goes to a temporary file that replaces the old one only when complete, so a
    // failure part-way leaves the previous file whole. Where the directory allows no temporary file
    // but the file itself is writable, it is written in place instead.
    QSaveFile file(target.path);
    file.setDirectWriteFallback(true);
    // Unbuffered: commit() does not notice a failure to flush buffered data (a full disk, say) and
    // would install a truncated file, while an unbuffered write reports it at once.
    bool saved = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    // The key is a secret: the file is the user's alone before any of it is written, whatever mode an
    // earlier file or the umask gave it.
    saved = saved && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    saved = saved && write_all(file, text);
    saved = saved && file.commit();

    if (!saved) return refuse(file.errorString().toStdString());
    std::cout << "Settings saved to " << CONFIG_FILE << std::endl;
    return true;
}
