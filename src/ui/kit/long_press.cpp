/*
 * Filters the mouse events of one widget: a left press starts the timer, while releasing, leaving,
 * hiding or moving outside the widget stops it. If the timer runs out first, the action is called.
 */
#include "ui/kit/long_press.h"

#include <QMouseEvent>
#include <QWidget>

#include "core/base/clock_timer.h"

LongPress::LongPress(QWidget* widget, std::function<void()> action)
    : QObject(widget), m_widget(widget), m_action(std::move(action)), m_timer(new ClockTimer(this)) {
    widget->installEventFilter(this);
    connect(m_timer, &ClockTimer::timeout, this, [this] { m_action(); });
}

bool LongPress::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_widget) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) m_timer->start(kHold);
        break;
    case QEvent::MouseMove:
        if (!m_widget->rect().contains(static_cast<QMouseEvent*>(event)->position().toPoint())) m_timer->stop();
        break;
    case QEvent::MouseButtonRelease:
    case QEvent::Leave:
    case QEvent::Hide:
        m_timer->stop();
        break;
    default:
        break;
    }
    // Events are watched but not consumed, so the widget still handles its own press and release.
    return false;
}
