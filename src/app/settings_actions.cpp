// SPDX-License-Identifier: GPL-3.0-or-later
#include <QComboBox>
#include <QLineEdit>
#include <iostream>

#include "app/main_gui.h"
#include "settings/key_store.h"

void Main_GUI::save_api_settings() {
    Config& config = assistant_.config();
    // Taken exactly as typed: blanks and empty texts are the user's to choose.
    config.set_text(Setting::llm_url, url_entry->text().toStdString());
    config.set_text(Setting::llm_api_key, key_entry->text().toStdString());
    config.set_text(Setting::llm_bot, bot_entry->text().toStdString());
    // With KEY_IN_KEYRING the file gets an empty key and the keyring the typed one.
    update_status_text(config.save() ? "LLM setting saved" : "Error saving LLM settings");
    if (key_in_keyring(config.record())) store_key_in_keyring(config.text(Setting::llm_api_key));
}

void Main_GUI::set_serial_port() {
    const std::string port = serial_port_var();
    std::cout << "Port set to: " << port << std::endl;
    if (port.empty() || port == NONE_SELECTED) {
        std::cout << "Invalid port selected." << std::endl;
        return;
    }
    Config& config = assistant_.config();
    config.set_text(Setting::serial_port, port);
    // A key kept in the keyring stays out of the file here too.
    update_status_text(config.save() ? "Serial port saved" : "Error saving serial port");
}
