// SPDX-License-Identifier: GPL-3.0-or-later
#include "assistant/config.h"

#include "settings/key_store.h"

Config::Config(QObject* parent) : Config(load_config_with_notes(), parent) {}

Config::Config(LoadedSettings loaded, QObject* parent)
    : QObject(parent), record_(std::move(loaded.settings)), load_notice_(std::move(loaded.notice)) {}

void Config::set_text(Setting setting, std::string_view text) {
    // Compared as stored: a number or null that reads as the same text still becomes text.
    Settings probe = record_;
    probe.set_text(setting, text);
    if (probe == record_) return;
    record_ = std::move(probe);
    emit changed(setting);
}

void Config::set_on(Setting setting, bool on) {
    Settings probe = record_;
    probe.set_on(setting, on);
    if (probe == record_) return;
    record_ = std::move(probe);
    emit changed(setting);
}

bool Config::save() const { return save_config(record_for_file(record_)); }
