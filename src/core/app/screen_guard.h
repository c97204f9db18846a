// Holds taken by screens that must not end up in a screenshot or a task-switcher preview. The focus blur
// covers the program while a hold is taken and the window is not in front.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>

class ScreenGuard : public QObject {
    Q_OBJECT
public:
    // Tells listeners when the number of holds changes.
    static ScreenGuard* notifier();

    // The number of holds taken now.
    static int held();
    // Whether the guard is on for good (the "screen_secure" setting).
    static bool always();

    // A sensitive screen opened / closed. Release never takes the count below 0.
    static void hold();
    static void release();
    // Sets the lasting guard.
    static QCoro::Task<void> apply(bool on);
    // Keeps the program out of task-switcher previews where the platform can; this desktop cannot.
    static QCoro::Task<void> hideRecents(bool on);

    static void resetForTests();

signals:
    void heldChanged(int held);

private:
    ScreenGuard() = default;
    static void setHeld(int held);
};
