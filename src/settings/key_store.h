// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings/settings.h"
#include "settings/version.h"

namespace key {
// Optional, not shown in the window: true keeps the API key in the desktop's keyring, not in the file.
inline constexpr const char* KEY_IN_KEYRING = row_of(Setting::key_in_keyring).key.data();
}  // namespace key

// The name the key is filed under in the keyring, with LLM_API_KEY as the entry's key.
inline constexpr const char* KEYRING_SERVICE = PROGRAM_NAME;

// What a read of the keyring found.
struct KeyReadResult {
    // The stored key; nothing when the keyring holds none, or failed.
    std::optional<std::string> key;
    // Why the keyring failed (missing, locked, refused), as the keyring says; empty when it answered.
    std::string error;
};

// Empty text when the key was stored, the keyring's reason otherwise.
using KeyStoredCallback = std::function<void(const std::string& error)>;
using KeyReadCallback = std::function<void(const KeyReadResult& result)>;

// Where the API key is kept when it is not in the settings file. Both calls return at once and answer
// later, through the calling thread's event loop, never from inside the call.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    virtual void store_key(const std::string& key, KeyStoredCallback done) = 0;
    virtual void read_key(KeyReadCallback done) = 0;
};

// The desktop's Secret Service (GNOME Keyring, KWallet) through QtKeychain. It never falls back to a
// file of its own: a missing keyring is an error.
std::unique_ptr<KeyStore> make_keyring_store(const QString& service = QLatin1String(KEYRING_SERVICE));

// The store the program uses: the keyring, made on first use, unless another one was installed.
// Installing returns the one it replaces; installing nothing goes back to the keyring.
std::unique_ptr<KeyStore> set_key_store(std::unique_ptr<KeyStore> store);
KeyStore& key_store();

// Whether the settings keep the key in the keyring: only the JSON value true does.
bool key_in_keyring(const Settings& settings);

// The record as the settings file gets it: with an empty LLM_API_KEY when the key is kept in the keyring.
Settings record_for_file(const Settings& settings);

// Stores `key` in key_store(). The outcome goes to the console; a failure also to a "Keyring Error"
// warning dialog, which says that the key is in neither the keyring nor the file. `done`, when given, then
// gets the keyring's answer as KeyStore::store_key gives it.
void store_key_in_keyring(const std::string& key, KeyStoredCallback done = {});

// Reads the key from key_store() and hands what it found to `done`, later, on the calling thread: the
// stored key, or nothing. A failure is shown in a "Keyring Error" warning dialog; an empty keyring only on
// the console.
void read_key_from_keyring(std::function<void(const std::optional<std::string>& key)> done);
