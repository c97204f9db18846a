// The phone-safety alerts on screen: a dialog for each phone sign-in that someone started on the account
// (with a way to cancel it), one when the number moved to another account, shown one after another over
// the home shell; and the cards of the pending phone sign-ins on the phone number page.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "core/accounts/phone_safety.h"

class QVBoxLayout;
class Session;

// Shows the alerts of the session's PhoneSafety over the shell, strictly one at a time, each only if the
// shell is still shown at its turn. Deleting it (it is a child of the shell) ends the subscription.
class PhoneAlertWatch : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kCancelledText = "Cancelled. That sign-in won't happen.";

    PhoneAlertWatch(QWidget* shell, Session& session);
    // Alerts waiting behind the one on show.
    int queued() const { return int(m_queue.size()); }

private:
    void take(const PhoneAlert& alert);
    QCoro::Task<void> drain();
    QCoro::Task<void> handle(PhoneAlert alert);

    QPointer<QWidget> m_shell;
    QPointer<PhoneSafety> m_safety;
    QList<PhoneAlert> m_queue;
    bool m_running = false;
};

PhoneAlertWatch* watchPhoneAlerts(QWidget* shell, Session& session);

// The number-moved dialog; returns once it is closed.
QCoro::Task<void> showNumberMoved(QWidget* context);
// The pending-sign-in dialog: true for "Cancel it", false for "It was me" or when the sign-in stopped
// being pending while it was open (it then closes itself).
QCoro::Task<bool> showPendingSignin(QWidget* context, PhoneSafety& safety, PendingSignin signIn);

// The cards of the pending phone sign-ins, each with "Cancel it"; nothing (and no space) without any.
class PhoneSigninsList : public QWidget {
    Q_OBJECT
public:
    explicit PhoneSigninsList(Session& session, QWidget* parent = nullptr);

    // "Someone is signing in with your number, on <device>. ... Not you? Cancel it."
    static QString cardText(const PendingSignin& signIn);

private:
    void rebuild();
    QCoro::Task<void> loadQuietly();
    QCoro::Task<void> cancel(qint64 id);

    QPointer<PhoneSafety> m_safety;
    QVBoxLayout* m_layout;
};
