// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <stdexcept>
#include <string>

#include "app/main_gui.h"
#include "app/response_box.h"

// The window's widgets, found by the object names the window gives them, as a user's tools find them.
struct WindowWidgets {
    QLineEdit* url_entry;
    QLineEdit* key_entry;
    QLineEdit* bot_entry;
    QComboBox* port_combobox;
    QRadioButton* ddc_ci_radio;
    QRadioButton* rs232_radio;
    QPlainTextEdit* input_text;
    ResponseBox* status_text;
    QPushButton* submit_button;
    QPushButton* clear_button;
    QPushButton* save_api_button;
    QPushButton* refresh_ports_button;
    QPushButton* set_port_button;
};

template <typename Widget>
Widget* find_widget(const Main_GUI& window, const char* name) {
    auto* widget = window.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) throw std::logic_error(std::string("the window has no widget named ") + name);
    return widget;
}

inline WindowWidgets ui(const Main_GUI& window) {
    return {
        find_widget<QLineEdit>(window, "url_entry"),
        find_widget<QLineEdit>(window, "key_entry"),
        find_widget<QLineEdit>(window, "bot_entry"),
        find_widget<QComboBox>(window, "port_combobox"),
        find_widget<QRadioButton>(window, "ddc_ci_radio"),
        find_widget<QRadioButton>(window, "rs232_radio"),
        find_widget<QPlainTextEdit>(window, "input_text"),
        find_widget<ResponseBox>(window, "status_text"),
        find_widget<QPushButton>(window, "submit_button"),
        find_widget<QPushButton>(window, "clear_button"),
        find_widget<QPushButton>(window, "save_api_button"),
        find_widget<QPushButton>(window, "refresh_ports_button"),
        find_widget<QPushButton>(window, "set_port_button"),
    };
}
