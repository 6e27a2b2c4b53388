#pragma once

#include <QColor>
#include <QWidget>

// A 20x20 surface with one circle, the LED of a fixed command.
class LedIndicator : public QWidget {
    Q_OBJECT

public:
    static constexpr int SIZE = 20;

    explicit LedIndicator(QWidget* parent = nullptr);

    // Fill and outline colour of the circle.
    void set_color(const QColor& color);
    QColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};
