// The program's lifecycle from its window and the desktop session: resumed while the window is in front,
// inactive while it is shown but another window has the focus, hidden while it is hidden or minimised,
// paused while the desktop session is locked.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

enum class LifecycleState { Resumed, Inactive, Hidden, Paused, Detached };

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    // Listens to the desktop session's lock where the session bus has a screen saver.
    explicit AppLifecycle(QObject* parent = nullptr);

    // Follows this top-level window; without one the state is detached.
    void watch(QWidget* window);
    void setSessionLocked(bool locked);

    LifecycleState state() const { return m_state; }

    static LifecycleState stateFor(bool shown, bool minimised, bool active, bool sessionLocked);
    static const char* name(LifecycleState state);

signals:
    void stateChanged(LifecycleState state);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void screenSaverActive(bool active);

private:
    void update();

    QPointer<QWidget> m_window;
    bool m_active = false;
    bool m_sessionLocked = false;
    LifecycleState m_state = LifecycleState::Detached;
};
