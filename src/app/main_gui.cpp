// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/main_gui.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSerialPortInfo>
#include <QShortcut>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "app/led_indicator.h"
#include "display/vocabulary.h"
#include "settings/key_store.h"
#include "settings/version.h"
#include "settings/warning_dialog.h"

namespace {

QString to_qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

int text_width(const QWidget* widget, int characters) {
    return widget->fontMetrics().averageCharWidth() * characters;
}

// Height of `lines` lines of text plus the frame, like a text box sized in lines.
int text_height(const QPlainTextEdit* box, int lines) {
    const int frame = 2 * box->frameWidth();
    const int margins = static_cast<int>(2 * box->document()->documentMargin());
    return box->fontMetrics().lineSpacing() * lines + frame + margins;
}

QPlainTextEdit* make_text_box(int lines) {
    auto* box = new QPlainTextEdit;
    box->setTabChangesFocus(true);  // Tab moves on to the next control instead of typing a tab
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setMinimumHeight(text_height(box, lines));
    return box;
}

// The read-only shade of a theme's base colour: moved towards the text colour by the share that turns
// white into lightgray against black text. A light theme keeps the familiar grey; in a dark theme the box
// turns a little lighter than the base and its text stays nearly as readable as on the base itself.
QColor read_only_base(const QPalette& theme, QPalette::ColorGroup group) {
    constexpr double SHADE = (255.0 - 211.0) / 255.0;  // lightgray is 211, 211, 211
    const QColor base = theme.color(group, QPalette::Base);
    const QColor text = theme.color(group, QPalette::Text);
    auto mix = [](int from, int to) { return static_cast<int>(std::lround(from + (to - from) * SHADE)); };
    return QColor(mix(base.red(), text.red()), mix(base.green(), text.green()),
                  mix(base.blue(), text.blue()));
}

// A row whose boxes keep their natural widths and share what is left equally, so the wider box stays
// the wider one. A box layout shares space in proportion to stretch, so each stretch is set to the
// width the box should get.
class NaturalShareRow : public QWidget {
protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        auto* row = qobject_cast<QBoxLayout*>(layout());
        if (!row || row->count() == 0) return;
        const QMargins margins = row->contentsMargins();
        int used = margins.left() + margins.right() + row->spacing() * (row->count() - 1);
        for (int i = 0; i < row->count(); ++i) used += row->itemAt(i)->sizeHint().width();
        const int share = std::max(0, width() - used) / row->count();
        for (int i = 0; i < row->count(); ++i) row->setStretch(i, row->itemAt(i)->sizeHint().width() + share);
    }
};

}  // namespace

namespace {

// Where the window system shows each screen, with the model and serial number it read from the EDID: the
// request matches them to the monitors. Only this thread may ask.
std::vector<ScreenPlace> screen_places() {
    std::vector<ScreenPlace> places;
    for (const QScreen* screen : QGuiApplication::screens()) {
        places.push_back(
            {screen->model().toStdString(), screen->serialNumber().toStdString(), screen->geometry()});
    }
    return places;
}

}  // namespace

std::vector<std::string> enumerate_system_ports() {
    std::vector<std::string> names;
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts()) {
#ifdef Q_OS_WIN
        names.push_back(port.portName().toStdString());
#else
        names.push_back(port.systemLocation().toStdString());
#endif
    }
    return names;
}

Main_GUI::Main_GUI(ChatSession& session, MonitorFacility& monitors, PortLister port_lister, QWidget* parent)
    : QMainWindow(parent), port_lister_(std::move(port_lister)), controller_(session, monitors) {
    setWindowTitle(QStringLiteral("AI TL controller v") + QLatin1String(APP_VERSION));
    resize(800, 700);
    config_data_ = load_config();
    create_widgets();
    url_entry->setText(to_qstring(config_data_.llm_url()));
    key_entry->setText(to_qstring(config_data_.llm_api_key()));
    bot_entry->setText(to_qstring(config_data_.llm_bot()));
    // With KEY_IN_KEYRING the key comes from the keyring once the window is painted, unless one has been
    // typed meanwhile.
    if (key_in_keyring(config_data_))
        read_key_after_first_paint(this, [this](const std::string& key) {
            if (!key_entry->text().isEmpty()) return;
            config_data_.set_llm_api_key(key);
            key_entry->setText(to_qstring(key));
        });

    connect(&controller_, &RequestController::outcome, this, &Main_GUI::show_outcome);
    fragment_flush_.setSingleShot(true);
    connect(&controller_, &RequestController::fragments_ready, this, &Main_GUI::schedule_fragments);
    connect(&fragment_flush_, &QTimer::timeout, this, &Main_GUI::flush_fragments);
    // Any edit of the sentence means the Return key of the running request no longer belongs anywhere.
    connect(input_text->document(), &QTextDocument::contentsChange, this, [this] { pending_key_.reset(); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &Main_GUI::cancel_request);
}

Main_GUI::~Main_GUI() = default;

void Main_GUI::create_widgets() {
    auto* central = new QWidget(this);
    auto* grid = new QGridLayout(central);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->addWidget(create_settings_strip(), 0, 0);
    grid->addWidget(create_input_section(), 1, 0);
    grid->addWidget(create_button_strip(), 2, 0);
    grid->addWidget(create_response_section(), 3, 0);
    grid->addWidget(create_led_panel(), 4, 0);
    grid->setRowStretch(1, 1);
    grid->setRowStretch(3, 1);
    setCentralWidget(central);
    set_keyboard_order();

    // Ctrl+Q everywhere, also where the platform's own Quit binding is not Ctrl+Q.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    connect(quit, &QShortcut::activated, this, &QWidget::close);

    const std::pair<QWidget*, const char*> named[] = {
        {url_entry, "url_entry"},
        {key_entry, "key_entry"},
        {bot_entry, "bot_entry"},
        {port_combobox, "port_combobox"},
        {ddc_ci_radio, "ddc_ci_radio"},
        {rs232_radio, "rs232_radio"},
        {input_text, "input_text"},
        {status_text, "status_text"},
        {submit_button, "submit_button"},
        {clear_button, "clear_button"},
        {save_api_button, "save_api_button"},
        {refresh_ports_button, "refresh_ports_button"},
        {set_port_button, "set_port_button"},
    };
    for (const auto& [widget, name] : named) widget->setObjectName(QString::fromLatin1(name));
}

QWidget* Main_GUI::create_settings_strip() {
    auto* strip = new NaturalShareRow;
    auto* strip_layout = new QHBoxLayout(strip);
    strip_layout->setContentsMargins(10, 10, 10, 10);
    strip_layout->setSpacing(10);

    auto* api_box = new QGroupBox(QStringLiteral("API Configuration"));
    auto* api_grid = new QGridLayout(api_box);
    api_grid->setContentsMargins(10, 10, 10, 10);
    api_grid->setSpacing(5);
    api_grid->setColumnStretch(1, 1);
    auto add_entry = [&](int row, const QString& label_text) {
        auto* label = new QLabel(label_text);
        auto* entry = new QLineEdit;
        entry->setMinimumWidth(text_width(entry, 40));
        label->setBuddy(entry);
        api_grid->addWidget(label, row, 0, Qt::AlignLeft);
        api_grid->addWidget(entry, row, 1);
        return entry;
    };
    url_entry = add_entry(0, QStringLiteral("LLM &URL:"));
    key_entry = add_entry(1, QStringLiteral("API &Key:"));
    key_entry->setEchoMode(QLineEdit::Password);
    key_entry->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // '*', whatever the style
    bot_entry = add_entry(2, QStringLiteral("Bot &Name:"));
    save_api_button = new QPushButton(QStringLiteral("Save &API Settings"));
    api_grid->addWidget(save_api_button, 3, 1, Qt::AlignRight);
    connect(save_api_button, &QPushButton::clicked, this, &Main_GUI::save_api_settings);

    auto* port_box = new QGroupBox(QStringLiteral("Port Configuration"));
    auto* port_grid = new QGridLayout(port_box);
    port_grid->setContentsMargins(10, 10, 10, 10);
    port_grid->setSpacing(5);
    auto* port_label = new QLabel(QStringLiteral("Select &COM Port:"));
    // Editable only so that it can show a name that is not among the choices, like the saved port.
    port_combobox = new QComboBox;
    port_combobox->setEditable(true);
    port_combobox->lineEdit()->setReadOnly(true);
    port_combobox->setInsertPolicy(QComboBox::NoInsert);
    port_combobox->setMinimumContentsLength(15);
    port_combobox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    port_label->setBuddy(port_combobox);
    port_grid->addWidget(port_label, 0, 0, Qt::AlignLeft);
    port_grid->addWidget(port_combobox, 0, 1);
    refresh_ports_button = new QPushButton(QStringLiteral("&Refresh Ports"));
    set_port_button = new QPushButton(QStringLiteral("Set &Port"));
    port_grid->addWidget(refresh_ports_button, 1, 0);
    port_grid->addWidget(set_port_button, 1, 1);
    port_grid->setRowStretch(2, 1);
    port_grid->setColumnStretch(2, 1);
    connect(refresh_ports_button, &QPushButton::clicked, this, &Main_GUI::refresh_ports);
    connect(set_port_button, &QPushButton::clicked, this, &Main_GUI::set_serial_port);

    // The saved port is shown at once; the system's list follows right after the first paint.
    port_combobox->setEditText(to_qstring(config_data_.serial_port()));

    strip_layout->addWidget(api_box);
    strip_layout->addWidget(port_box);
    return strip;
}

QWidget* Main_GUI::create_input_section() {
    auto* section = new QWidget;
    auto* grid = new QGridLayout(section);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(5);
    auto* sentence_label = new QLabel(QStringLiteral("&Enter your sentence:"));
    grid->addWidget(sentence_label, 0, 0, Qt::AlignLeft);
    ddc_ci_radio = new QRadioButton(QStringLiteral("&DDC/CI command"));
    rs232_radio = new QRadioButton(QStringLiteral("RS&232 command"));
    ddc_ci_radio->setChecked(true);
    grid->addWidget(ddc_ci_radio, 0, 1, Qt::AlignRight);
    grid->addWidget(rs232_radio, 0, 2, Qt::AlignRight);
    grid->setColumnStretch(0, 1);
    input_text = make_text_box(4);
    input_text->installEventFilter(this);
    sentence_label->setBuddy(input_text);
    grid->addWidget(input_text, 1, 0, 1, 3);
    grid->setRowStretch(1, 1);
    return section;
}

QWidget* Main_GUI::create_button_strip() {
    auto* strip = new QWidget;
    auto* layout = new QHBoxLayout(strip);
    layout->setContentsMargins(10, 5, 10, 5);
    submit_button = new QPushButton(QStringLiteral("&Submit"));
    clear_button = new QPushButton(QStringLiteral("C&lear"));
    // Shown only while a request runs, with Submit turned into Cancel.
    busy_bar = new QProgressBar;
    busy_bar->setRange(0, 0);
    busy_bar->setTextVisible(false);
    busy_bar->setFixedSize(160, 6);
    busy_bar->setAccessibleName(QStringLiteral("Request in progress"));
    busy_bar->hide();
    layout->addWidget(submit_button);
    layout->addStretch(1);
    layout->addWidget(busy_bar);
    layout->addStretch(1);
    layout->addWidget(clear_button);
    connect(submit_button, &QPushButton::clicked, this, [this] {
        if (controller_.busy()) {
            cancel_request();
        } else {
            submit_command(nullptr);
        }
    });
    connect(clear_button, &QPushButton::clicked, this, &Main_GUI::clear_command);
    return strip;
}

QWidget* Main_GUI::create_response_section() {
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(0);
    auto* response_label = new QLabel(QStringLiteral("Resp&onse:"));
    layout->addWidget(response_label, 0, Qt::AlignLeft);
    status_text = make_text_box(6);
    status_text->setReadOnly(true);
    // Read-only, yet reachable and readable from the keyboard: the cursor shows where the focus is.
    status_text->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    response_label->setBuddy(status_text);
    shade_response_box();
    layout->addWidget(status_text, 1);
    return section;
}

QWidget* Main_GUI::create_led_panel() {
    constexpr int COLUMNS = 4;
    auto* panel = new QWidget;
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setSpacing(0);
    grid->addWidget(new QLabel(QStringLiteral("Action taken:")), 0, 0, 1, 3, Qt::AlignLeft);
    int index = 0;
    for (const FixedCommand& fixed : COMMAND_MAP) {
        auto* cell = new QFrame;
        cell->setFrameStyle(QFrame::Box | QFrame::Plain);
        cell->setLineWidth(1);
        auto* cell_layout = new QHBoxLayout(cell);
        cell_layout->setContentsMargins(1, 1, 1, 1);
        cell_layout->setSpacing(0);
        auto* led = new LedIndicator(to_qstring(fixed.keyword));
        cell_layout->addSpacing(5);
        cell_layout->addWidget(led);
        cell_layout->addSpacing(5);
        auto* label = new QLabel(to_qstring(fixed.keyword));
        cell_layout->addWidget(label, 1);

        auto* holder = new QWidget;  // the 5 pixels around each cell
        auto* holder_layout = new QVBoxLayout(holder);
        holder_layout->setContentsMargins(5, 5, 5, 5);
        holder_layout->addWidget(cell);
        grid->addWidget(holder, 1 + index / COLUMNS, index % COLUMNS);
        led_widgets_.push_back({std::string(fixed.keyword), led});
        ++index;
    }
    for (int column = 0; column < COLUMNS; ++column) grid->setColumnStretch(column, 1);
    return panel;
}

// Tab follows the layout: settings, port, mode, sentence, Submit, Clear, response.
void Main_GUI::set_keyboard_order() {
    QWidget* const order[] = {
        url_entry,       key_entry,    bot_entry,   save_api_button, port_combobox, refresh_ports_button,
        set_port_button, ddc_ci_radio, rs232_radio, input_text,      submit_button, clear_button,
        status_text};
    for (std::size_t i = 1; i < std::size(order); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

void Main_GUI::shade_response_box() {
    QPalette shaded = status_text->palette();
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        shaded.setColor(group, QPalette::Base, read_only_base(palette(), group));
    }
    status_text->setPalette(shaded);
}

void Main_GUI::changeEvent(QEvent* event) {
    // The box's base is its own, so it does not follow a new theme by itself.
    if (event->type() == QEvent::PaletteChange && status_text) shade_response_box();
    QMainWindow::changeEvent(event);
}

void Main_GUI::update_status_text(const std::string& text) {
    fragment_flush_interval_ = FRAGMENT_FLUSH_INTERVAL;
    status_text->setPlainText(to_qstring(text));
}

void Main_GUI::append_status_text(const std::string& text) {
    // Inserted at the end: only the last paragraph is laid out again, not the whole box.
    QTextCursor end(status_text->document());
    end.movePosition(QTextCursor::End);
    end.insertText(to_qstring(text));
}

void Main_GUI::schedule_fragments() {
    // Fragments can arrive far faster than a screen shows them, and each insertion lays out anew the
    // paragraph it ends: they are taken at most once a frame, and less often while that paragraph is long
    // enough to make laying it out costly.
    if (!fragment_flush_.isActive()) fragment_flush_.start(fragment_flush_interval_);
}

void Main_GUI::flush_fragments() {
    fragment_flush_.stop();
    const std::string fragments = controller_.take_fragments();
    if (fragments.empty()) return;
    QElapsedTimer cost;
    cost.start();
    append_status_text(fragments);
    // Keeps the insertions to a small share of the window's time, however long the paragraph grows.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(cost.nsecsElapsed()) * FRAGMENT_FLUSH_COST_FACTOR);
    fragment_flush_interval_ = std::max(FRAGMENT_FLUSH_INTERVAL, spent);
}

void Main_GUI::update_leds(std::optional<std::string_view> active_label) {
    for (const Led& led : led_widgets_) {
        const bool lit = active_label && led.keyword == *active_label;
        led.canvas->set_state(lit ? LedIndicator::State::done : LedIndicator::State::off);
    }
}

void Main_GUI::show_led_failure(std::string_view keyword) {
    for (const Led& led : led_widgets_) {
        // Only while lit: once its reset or Clear has turned it off, nothing is left to correct.
        if (led.keyword == keyword && led.canvas->state() != LedIndicator::State::off) {
            led.canvas->set_state(LedIndicator::State::failed);
        }
    }
}

void Main_GUI::clear_command() {
    input_text->clear();
    update_leds(std::nullopt);
    // Only the latest reset: an earlier one still fires at its own time.
    delete latest_led_reset_;
    timer_id_.reset();
    update_status_text("");
}

void Main_GUI::schedule_led_reset() {
    auto* reset = new QTimer(this);
    reset->setSingleShot(true);
    reset->setTimerType(Qt::PreciseTimer);
    connect(reset, &QTimer::timeout, this, [this, reset] {
        update_leds(std::nullopt);
        reset->deleteLater();
    });
    reset->start(led_reset_delay_);
    latest_led_reset_ = reset;
    timer_id_ = reset->timerId();
}

std::vector<std::string> Main_GUI::list_serial_ports() const { return port_lister_(); }

void Main_GUI::refresh_ports() {
    const std::vector<std::string> names = list_serial_ports();
    const QString shown = port_combobox->currentText();
    QStringList choices;
    for (const std::string& name : names) choices.push_back(to_qstring(name));

    port_combobox->blockSignals(true);
    port_combobox->clear();
    port_combobox->addItems(choices);
    if (choices.isEmpty()) {
        port_combobox->setEditText(shown);  // keeps showing the name it showed before
    } else {
        port_combobox->setCurrentIndex(std::max<int>(0, static_cast<int>(choices.indexOf(shown))));
    }
    port_combobox->blockSignals(false);
}

std::string Main_GUI::serial_port_var() const { return port_combobox->currentText().toStdString(); }

CommandType Main_GUI::command_type() const {
    return rs232_radio->isChecked() ? CommandType::rs232 : CommandType::ddc_ci;
}

std::string Main_GUI::command_type_var() const { return std::string(command_type_text(command_type())); }

bool Main_GUI::submit_command(QKeyEvent* event) {
    if (controller_.busy()) return true;
    const std::string sentence = input_text->toPlainText().toStdString();
    if (const std::optional<MissingSetting> missing =
            missing_setting(config_data_, command_type(), sentence)) {
        show_missing_setting(*missing);
        return true;
    }
    update_status_text("Processing...");
    pending_key_.reset();
    if (event != nullptr) {
        pending_key_ = PendingKey{input_text->textCursor(), event->key(), event->modifiers(), event->text()};
    }
    // The request works on a copy of the settings: a save made meanwhile applies to the next one.
    controller_.start(sentence, command_type(), config_data_, screen_places());
    show_busy(true);
    return true;
}

void Main_GUI::show_missing_setting(MissingSetting missing) {
    switch (missing) {
        case MissingSetting::serial_port:
            show_warning("Configuration Needed",
                         "Please select an available COM port and click 'Set Port' first.");
            update_status_text("Error: Please set the serial port first.");
            return;
        case MissingSetting::api_key:
            show_warning("Configuration Needed",
                         "Please enter your LLM API Key and click 'Save API Settings' first.");
            update_status_text("Error: Please set the API Key first.");
            return;
    }
}

void Main_GUI::show_outcome(const Outcome& outcome) {
    struct Show {
        Main_GUI& window;
        void operator()(const outcome::Text& shown) const { window.update_status_text(shown.text); }
        // Fragments reach the window through RequestController::fragments_ready.
        void operator()(const outcome::Fragment&) const {}
        void operator()(const outcome::CommandLit& lit) const {
            window.update_leds(lit.keyword);
            window.schedule_led_reset();
        }
        void operator()(const outcome::CommandFailed& failed) const {
            window.show_led_failure(failed.keyword);
        }
        void operator()(const outcome::Finished& finished) const {
            window.flush_fragments();
            window.finish_request(finished.key_used);
        }
    };
    std::visit(Show{*this}, outcome);
}

void Main_GUI::cancel_request() { controller_.cancel(); }

void Main_GUI::finish_request(bool key_used) {
    show_busy(false);
    if (std::optional<PendingKey> key = std::exchange(pending_key_, std::nullopt); key && !key_used) {
        input_text->setTextCursor(key->cursor);
        QKeyEvent replayed(QEvent::KeyPress, key->key, key->modifiers, key->text);
        replaying_key_ = true;
        QCoreApplication::sendEvent(input_text, &replayed);
        replaying_key_ = false;
    }
    emit request_finished(key_used);
}

void Main_GUI::show_busy(bool busy) {
    // Every letter of "Cancel" is another control's mnemonic; Escape is its key.
    submit_button->setText(busy ? QStringLiteral("Cancel") : QStringLiteral("&Submit"));
    busy_bar->setVisible(busy);
}

bool Main_GUI::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::Paint && !ports_listed_) {
        // Enumerating the ports can take a while; the window is painted first.
        ports_listed_ = true;
        QTimer::singleShot(0, this, &Main_GUI::refresh_ports);
        if (after_first_paint) QTimer::singleShot(0, this, after_first_paint);
    }
    return handled;
}

bool Main_GUI::eventFilter(QObject* watched, QEvent* event) {
    if (watched == input_text && event->type() == QEvent::KeyPress && !replaying_key_) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Enter is the keypad's Return.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return submit_command(key);
    }
    return QMainWindow::eventFilter(watched, event);
}

void Main_GUI::closeEvent(QCloseEvent* event) {
    // The worker finishes the device step in progress; the runner waits for it when the window goes.
    cancel_request();
    QMainWindow::closeEvent(event);
}
