// The one screen that asks for the app-lock code: over the whole program while it is locked, as a page
// before a locked area opens, and to confirm the current code before a sensitive change. It shows the pad
// of the configured method, says "Wrong code" or how long a back-off still runs, offers biometrics where
// they are allowed, and, at the program lock, gives way to the all-black screen while a discreet panic
// recording runs.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/app/app_state.h"
#include "ui/shell/root_pages.h"

class ClockTimer;
class PanicBlack;
class QStackedLayout;
class TextLabel;

struct LockScreenOptions {
    // The area being unlocked; none for the program lock.
    std::optional<QString> area;
    QString title;
    // Whether to offer biometric unlock.
    bool biometric = true;
    // Every raise starts the biometric attempt again.
    BioTrigger* retryBiometric = nullptr;
    // While it answers true no biometric attempt starts.
    std::function<bool()> callOnTop;
};

class LockScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kWrongCode = "Wrong code";

    LockScreen(AppState& state, LockScreenOptions options, QWidget* parent = nullptr);

    // "60 seconds", "2 minutes", ...: minutes (rounded up) from 90 seconds on.
    static QString waitText(qint64 seconds);

    const QString& message() const { return m_message; }
    bool trying() const { return m_trying; }
    // The pad delivered a code.
    void submit(const QString& code);
    // Starts a biometric attempt when one may run now.
    void startBiometric();


signals:
    // An area or confirmation screen is done: true when unlocked, false when cancelled.
    void finished(bool unlocked);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> attempt(QString code);
    QCoro::Task<void> biometricAttempt();
    QCoro::Task<void> offerBiometric();
    void setMessage(const QString& text);
    void close(bool unlocked);
    void followPanic();
    bool biometricAllowed() const;

    AppState& m_state;
    LockScreenOptions m_options;
    QString m_message;
    bool m_trying = false;
    TextLabel* m_messageLabel;
    QWidget* m_biometricButton = nullptr;
    QWidget* m_panic = nullptr;
    ClockTimer* m_wait;
    QStackedLayout* m_stack;
    QWidget* m_content;
    QPointer<PanicBlack> m_black;
    QPointer<QObject> m_panicSource;
};

// Asks for the code before an area opens; true at once when the area needs no unlocking now.
QCoro::Task<bool> unlockArea(QWidget* context, AppState& state, QString area, QString title);
// Asks for the current code again (every time); true at once while the lock is off.
QCoro::Task<bool> confirmLockCode(QWidget* context, AppState& state, bool biometric = true);
// The program lock for the root window.
QWidget* makeLockScreen(AppState& state, const LockScreenArgs& args);
