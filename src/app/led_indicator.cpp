// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/led_indicator.h"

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
}

void LedIndicator::describe_state() {
    setAccessibleDescription(keyword_ + QStringLiteral(": ") + state_text(state_));
}

QColor LedIndicator::color() const {
    switch (state_) {
        case State::done:
            return QColor(u"blue");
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
