// A long press: the left button held on a widget for half a second without leaving it. Timed on the
// program's clock, so tests press and move the time on instead of waiting.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>

class ClockTimer;
class QWidget;

class LongPress : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kHold{500};

    // Watches the widget (and is owned by it); action runs once per long press.
    LongPress(QWidget* widget, std::function<void()> action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_widget;
    std::function<void()> m_action;
    ClockTimer* m_timer;
};
