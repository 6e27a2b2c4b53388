// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/led_indicator.h"

#include <QEvent>
#include <QPainter>

namespace {

QString state_text(LedIndicator::State state) {
    switch (state) {
        case LedIndicator::State::done:
            return QStringLiteral("done");
        case LedIndicator::State::failed:
            return QStringLiteral("failed");
        case LedIndicator::State::off:
            break;
    }
    return QStringLiteral("off");
}

}  // namespace

LedIndicator::LedIndicator(const QString& keyword, QWidget* parent) : QWidget(parent), keyword_(keyword) {
    setFixedSize(SIZE, SIZE);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(keyword_);
    describe_state();
}

void LedIndicator::set_state(State state) {
    if (state == state_) return;
    state_ = state;
    describe_state();
    update();
    emit state_changed();
}

void LedIndicator::describe_state() {
    const QString description = keyword_ + QStringLiteral(": ") + state_text(state_);
    setAccessibleDescription(description);
    setToolTip(tr("\"%1\": lit for five seconds after it was carried out, blue when it went through, red "
                  "when it failed. Now: %2.")
                   .arg(keyword_, state_text(state_)));
}

void LedIndicator::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

QColor LedIndicator::color() const {
    switch (state_) {
        case State::done:
            // Pure blue is darker than the grey of an unlit LED on a dark background: a lighter blue stands
            // out there.
            return palette().color(QPalette::Window).lightness() < 128 ? QColor(0x6C, 0xA0, 0xFF)
                                                                       : QColor(u"blue");
        case State::failed:
            return QColor(u"red");
        case State::off:
            break;
    }
    return QColor(u"grey");
}

void LedIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor fill = color();
    painter.setPen(QPen(fill, 1));
    painter.setBrush(fill);
    // The circle fills the square from (2, 2) to (18, 18).
    painter.drawEllipse(QRectF(2, 2, 16, 16));
}
