// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/key_store.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/console_text.h"
#include "base/warning_dialog.h"

namespace {

constexpr const char* KEYRING_ERROR_TITLE = "Keyring Error";
constexpr const char* LOCKED_KEYRING = "The keyring is locked.";

class KeychainStore : public KeyStore {
public:
    explicit KeychainStore(QString service) : service_(std::move(service)) {}

    void store_key(const std::string& key, KeyStoredCallback done) override {
        auto* job = new QKeychain::WritePasswordJob(service_, &jobs_);
        job->setInsecureFallback(false);
        job->setKey(QLatin1String(key::LLM_API_KEY));
        job->setTextData(QString::fromStdString(key));
        QObject::connect(job, &QKeychain::Job::finished, &jobs_,
                         [this, done = std::move(done)](QKeychain::Job* finished) {
                             const std::string error = finished->error() == QKeychain::NoError
                                                           ? std::string()
                                                           : finished->errorString().toStdString();
                             later([done, error] { done(error); });
                         });
        job->start();
    }

    void read_key(KeyReadCallback done) override {
        auto* job = new QKeychain::ReadPasswordJob(service_, &jobs_);
        job->setInsecureFallback(false);
        job->setKey(QLatin1String(key::LLM_API_KEY));
        QObject::connect(
            job, &QKeychain::Job::finished, &jobs_, [this, done = std::move(done)](QKeychain::Job* finished) {
                if (finished->error() == QKeychain::EntryNotFound) {
                    answer_unless_locked(done);
                    return;
                }
                KeyReadResult result;
                if (finished->error() == QKeychain::NoError) {
                    result.key = static_cast<QKeychain::ReadPasswordJob*>(finished)->textData().toStdString();
                } else {
                    result.error = finished->errorString().toStdString();
                }
                later([done, result] { done(result); });
            });
        job->start();
    }

private:
    // Answers through the event loop, also when a job fails inside start(). The job itself is gone by
    // then (it deletes itself once it has finished), so the answer is taken from it first.
    void later(std::function<void()> answer) {
        QMetaObject::invokeMethod(&jobs_, std::move(answer), Qt::QueuedConnection);
    }

    // The Secret Service answers a search of a locked keyring as if the key were not there. Whether the
    // default keyring is locked tells the two apart; a desktop without the standard interface (KWallet
    // through its own) has no such property, and its answer stands.
    void answer_unless_locked(const KeyReadCallback& done) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.secrets"),
            QStringLiteral("/org/freedesktop/secrets/aliases/default"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get), &jobs_);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &jobs_,
                         [done](QDBusPendingCallWatcher* answered) {
                             const QDBusPendingReply<QDBusVariant> reply = *answered;
                             KeyReadResult result;
                             if (reply.isValid() && reply.value().variant().toBool())
                                 result.error = LOCKED_KEYRING;
                             answered->deleteLater();
                             done(result);
                         });
    }

    const QString service_;
    // Parent of the running jobs (each deletes itself when done), so none outlives the store.
    QObject jobs_;
};

std::unique_ptr<KeyStore>& installed_store() {
    static std::unique_ptr<KeyStore> store;
    return store;
}

}  // namespace

std::unique_ptr<KeyStore> make_keyring_store(const QString& service) {
    return std::make_unique<KeychainStore>(service);
}

std::unique_ptr<KeyStore> set_key_store(std::unique_ptr<KeyStore> store) {
    return std::exchange(installed_store(), std::move(store));
}

KeyStore& key_store() {
    std::unique_ptr<KeyStore>& store = installed_store();
    if (!store) store = make_keyring_store();
    return *store;
}

bool key_in_keyring(const Settings& settings) { return setting_is_on(settings, key::KEY_IN_KEYRING); }

Settings record_for_file(const Settings& settings) {
    if (!key_in_keyring(settings)) return settings;
    Settings record = settings;
    record.set_llm_api_key("");
    return record;
}

void store_key_in_keyring(const std::string& key, KeyStoredCallback done) {
    key_store().store_key(key, [done = std::move(done)](const std::string& error) {
        // Told last, whatever the dialog's fate.
        struct Tell {
            const KeyStoredCallback& done;
            const std::string& error;
            ~Tell() {
                if (done) done(error);
            }
        } tell{done, error};
        if (error.empty()) {
            std::cout << "[INFO] API key stored in the keyring." << std::endl;
            return;
        }
        std::cout << "[ERROR] The API key could not be stored in the keyring: " << console_line(error)
                  << std::endl;
        show_warning(KEYRING_ERROR_TITLE,
                     "The API key could not be stored in the desktop's keyring: " + error +
                         "\n\nIt was not written to app_config.json either, so it is kept only until the "
                         "program ends. Unlock or start the keyring (GNOME Keyring, KWallet) and press Save "
                         "API Settings again, or remove \"KEY_IN_KEYRING\" from app_config.json to keep the "
                         "key in the file.");
    });
}

void read_key_from_keyring(std::function<void(const std::optional<std::string>& key)> done) {
    key_store().read_key([done = std::move(done)](const KeyReadResult& result) {
        std::optional<std::string> found;
        const struct Tell {
            const std::function<void(const std::optional<std::string>&)>& done;
            const std::optional<std::string>& key;
            ~Tell() { done(key); }
        } tell{done, found};
        if (!result.error.empty()) {
            std::cout << "[ERROR] The API key could not be read from the keyring: "
                      << console_line(result.error) << std::endl;
            show_warning(KEYRING_ERROR_TITLE,
                         "The API key could not be read from the desktop's keyring: " + result.error +
                             "\n\nUnlock or start the keyring (GNOME Keyring, KWallet) and start the program "
                             "again, or enter the key and press Save API Settings.");
            return;
        }
        if (!result.key) {
            std::cout << "[INFO] The keyring holds no API key yet." << std::endl;
            return;
        }
        std::cout << "[INFO] API key read from the keyring." << std::endl;
        found = result.key;
    });
}
