// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

// A 20x20 surface with one circle, the LED of a fixed command: grey when off, blue once the command is
// carried out, red when it failed. Its accessible description says which, since colour alone tells
// nothing to a screen reader or to someone who cannot tell blue from red.
class LedIndicator : public QWidget {
    Q_OBJECT

public:
    static constexpr int SIZE = 20;

    enum class State { off, done, failed };

    explicit LedIndicator(const QString& keyword, QWidget* parent = nullptr);

    void set_state(State state);
    State state() const { return state_; }
    // Fill and outline colour of the circle: blue when done, a lighter blue on a dark background.
    QColor color() const;

signals:
    void state_changed();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void describe_state();

    QString keyword_;
    State state_ = State::off;
};
