#include "app/led_indicator.h"

#include <QPainter>

LedIndicator::LedIndicator(QWidget* parent) : QWidget(parent), color_(u"grey") {
    setFixedSize(SIZE, SIZE);
    setFocusPolicy(Qt::NoFocus);
}

void LedIndicator::set_color(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
}

void LedIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color_, 1));
    painter.setBrush(color_);
    // The circle fills the square from (2, 2) to (18, 18).
    painter.drawEllipse(QRectF(2, 2, 16, 16));
}
