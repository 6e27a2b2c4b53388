// SPDX-License-Identifier: GPL-3.0-or-later
#include <QComboBox>
#include <QLineEdit>
#include <iostream>

#include "app/main_gui.h"
#include "base/console_text.h"
#include "settings/key_store.h"

void Main_GUI::save_api_settings() {
    // Taken exactly as typed: blanks and empty texts are the user's to choose.
    config_data_.set_llm_url(url_entry->text().toStdString());
    config_data_.set_llm_api_key(key_entry->text().toStdString());
    config_data_.set_llm_bot(bot_entry->text().toStdString());
    // With KEY_IN_KEYRING the file gets an empty key and the keyring the typed one.
    update_status_text(save_config(record_for_file(config_data_)) ? "LLM setting saved"
                                                                  : "Error saving LLM settings");
    if (key_in_keyring(config_data_)) store_key_in_keyring(config_data_.llm_api_key());
}

void Main_GUI::set_serial_port() {
    const std::string port = serial_port_var();
    std::cout << "Port set to: " << console_line(port) << std::endl;
    if (port.empty() || port == NONE_SELECTED) {
        std::cout << "Invalid port selected." << std::endl;
        return;
    }
    config_data_.set_serial_port(port);
    // A key kept in the keyring stays out of the file here too.
    update_status_text(save_config(record_for_file(config_data_)) ? "Serial port saved"
                                                                  : "Error saving serial port");
}
