#pragma once

#include <QMainWindow>
#include <QTextCursor>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/request_runner.h"
#include "dispatch/submit_command.h"
#include "llm/chat_client.h"
#include "settings/settings.h"

class QComboBox;
class QKeyEvent;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class LedIndicator;

// Device names of the serial ports the system reports, in its order.
using PortLister = std::function<std::vector<std::string>()>;
std::vector<std::string> enumerate_system_ports();

// The program's one window and application object: it owns the settings record, the widgets, the
// command type, the LED indicators and the conversation, and each user action is one of its methods.
// Every widget carries its member name as object name, which is how tests and accessibility tools find it.
class Main_GUI : public QMainWindow, private RequestWindow {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds LED_RESET_DELAY{5000};

    struct Led {
        std::string keyword;
        LedIndicator* canvas;
    };

    Main_GUI(ChatSession& session, MonitorFacility& monitors, PortLister port_lister = enumerate_system_ports,
             QWidget* parent = nullptr);
    ~Main_GUI() override;

    void update_status_text(const std::string& text) override;
    void update_leds(std::optional<std::string_view> active_label) override;
    void show_led_failure(std::string_view keyword) override;
    void clear_command();
    std::vector<std::string> list_serial_ports() const;
    void refresh_ports();
    void save_api_settings();
    void set_serial_port();
    // Starts a request for the sentence box on the worker; `event` is the Return key press, or null for
    // Submit. Returns whether the key press is consumed now: always, since the request goes on after
    // the key has been handled. When the request then ends without consuming it, the key has its
    // ordinary effect where the cursor was, unless the sentence has been edited meanwhile. While a
    // request runs, nothing starts and nothing is queued.
    bool submit_command(QKeyEvent* event = nullptr);
    // Stops the running request at its next safe point: at once during a wait for the service, after
    // the device step in progress otherwise.
    void cancel_request();
    bool request_running() const { return runner_.busy(); }

    std::string serial_port_var() const;
    std::string command_type_var() const;
    CommandType command_type() const;

    const Settings& config_data() const { return config_data_; }
    // The LED reset most recently scheduled; kept after it has run, until Clear.
    std::optional<int> timer_id() const { return timer_id_; }
    // One per fixed command, in the command table's order.
    const std::vector<Led>& led_widgets() const { return led_widgets_; }
    const Messages& chat_history() const { return chat_history_; }

    // How long a fixed command's LED stays lit; tests shorten it.
    std::chrono::milliseconds led_reset_delay() const { return led_reset_delay_; }
    void set_led_reset_delay(std::chrono::milliseconds delay) { led_reset_delay_ = delay; }

signals:
    // A request has ended and everything it showed is in the window.
    void request_finished(bool consumed);

protected:
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void create_widgets();
    QWidget* create_settings_strip();
    QWidget* create_input_section();
    QWidget* create_button_strip();
    QWidget* create_response_section();
    QWidget* create_led_panel();
    void set_keyboard_order();
    void shade_response_box();

    void schedule_led_reset() override;
    void finish_request(bool consumed);
    void show_busy(bool busy);

    ChatSession& session_;
    MonitorFacility& monitors_;
    PortLister port_lister_;

    Settings config_data_;
    Messages chat_history_ = initial_chat_history();
    std::optional<int> timer_id_;
    std::chrono::milliseconds led_reset_delay_ = LED_RESET_DELAY;
    // Resets that have not fired yet; a spent handle must never be cancelled, since timer ids are reused.
    std::set<int> pending_led_resets_;
    bool ports_listed_ = false;
    // The Return key press of the running request and where the cursor was, until the sentence is edited.
    struct PendingKey {
        QTextCursor cursor;
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
    };
    std::optional<PendingKey> pending_key_;
    bool replaying_key_ = false;
    // Declared after what the requests use, so that it is destroyed, and waits for the worker, first.
    RequestRunner runner_;

    QLineEdit* url_entry = nullptr;
    QLineEdit* key_entry = nullptr;
    QLineEdit* bot_entry = nullptr;
    QComboBox* port_combobox = nullptr;
    QRadioButton* ddc_ci_radio = nullptr;
    QRadioButton* rs232_radio = nullptr;
    QPlainTextEdit* input_text = nullptr;
    QPlainTextEdit* status_text = nullptr;
    QPushButton* submit_button = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* save_api_button = nullptr;
    QPushButton* refresh_ports_button = nullptr;
    QPushButton* set_port_button = nullptr;
    QProgressBar* busy_bar = nullptr;
    std::vector<Led> led_widgets_;
};
