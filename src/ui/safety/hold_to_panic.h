// The hold-to-panic button and, for the lock screen, the button with its hint line. Holding the round
// button for the set time starts a discreet panic recording; a short touch only says how long to hold. The
// button looks the same whether or not an alarm runs, so nothing on it gives the alarm away.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "ui/kit/text.h"

class AppState;
class ClockTimer;
class PanicRecorder;
class PanicV2;
class Session;
class TextLabel;

class HoldToPanic : public QWidget {
    Q_OBJECT
public:
    struct Settings {
        int size = 56;
        ColorFn ring = [] { return QColor(Qt::white); };
        // A short touch, or any touch while the alarm is on.
        std::function<void()> tap;
        // The start's answer: the text to show when it could not start, else nothing.
        std::function<void(std::optional<QString>)> done;
        // Called as the hold completes, once the start has been asked for.
        std::function<void()> starting;
    };
    // Below this share of the hold, letting go counts as a tap.
    static constexpr double kTapShare = 0.15;
    static constexpr std::chrono::milliseconds kRunBack{200};

    HoldToPanic(Session& session, Settings settings, QWidget* parent = nullptr);
    ~HoldToPanic() override;

    QSize sizeHint() const override { return {m_settings.size, m_settings.size}; }
    // 0 to 1: how far the hold has come.
    double ring() const { return m_ring; }
    bool holding() const { return m_holding; }
    // "SOS" at rest, otherwise the whole seconds still to hold.
    QString face() const;
    // An alarm records or starts on this account.
    bool alarmOn() const;
    // "Panic alarm. Hold for 3 seconds to start".
    QString accessibleLabel() const;
    // The long press of assistive technology: starts at once, as if the hold had completed.
    void longPress();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    enum class Run { still, forward, back };

    void down();
    void up();
    void runTo(Run run);
    void frame();
    void setRing(double value);
    QCoro::Task<void> fire(bool byFinger);

    Settings m_settings;
    QPointer<PanicV2> m_panic;
    QPointer<PanicRecorder> m_recorder;
    std::chrono::milliseconds m_hold;  // fixed for the button's lifetime
    double m_ring = 0;
    Run m_run = Run::still;
    double m_runFrom = 0;
    QDateTime m_runSince;
    ClockTimer* m_frame;
    bool m_holding = false;
    int m_lastWhole = 0;
    bool m_byFinger = false;  // the last start came from a hold whose finger is still down
};

// The button as the program's lock screen shows it: the button over a short hint line ("Hold 3 s"), which
// shows a note for a few seconds (how long to hold, or why the alarm did not start).
class LockScreenPanic : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kNoteShown{4};
    static constexpr int kHintWidth = 130;

    explicit LockScreenPanic(Session& session, QWidget* parent = nullptr);

    HoldToPanic* button() const { return m_button; }
    QString hint() const;

private:
    void showNote(std::optional<QString> note);

    HoldToPanic* m_button;
    TextLabel* m_hint;
    ClockTimer* m_noteTimer;
    std::optional<QString> m_note;
};

// The SOS button at the top of the chat list, for the device's panic-shortcut setting. It shows while the
// setting is on and the app lock is set: a completed hold locks the program at once and starts a discreet
// panic, so the lock screen turns black exactly as after a hold there, and the unlock code stops the
// alarm. Without an app lock nothing could stop a discreet alarm, so the button is not offered then.
class ChatListPanic : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSize = 40;

    ChatListPanic(Session& session, AppState& state, QWidget* parent = nullptr);

    HoldToPanic* button() const { return m_button; }
    QString hint() const;
    // The setting is on and an app lock is set.
    bool offered() const;

private:
    void refresh();
    void showNote(std::optional<QString> note);

    AppState& m_state;
    HoldToPanic* m_button;
    TextLabel* m_hint;
    ClockTimer* m_noteTimer;
    std::optional<QString> m_note;
};
