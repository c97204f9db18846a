// The account's safety around its phone number: the phone sign-ins that wait on the server for this
// account (someone asked to sign in by the number without the password), an alert for each new one, and
// the number moving to another account. Also the wording of the notice about a new sign-in on another
// device.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <optional>

#include "core/base/json.h"

class Session;

// One held phone sign-in.
struct PendingSignin {
    qint64 id = 0;
    QString deviceName;  // never empty
    std::optional<QDateTime> readyAt;

    // None when "id" is absent (or not a number); "an unknown device" for a blank "device_name".
    static std::optional<PendingSignin> from(const Json& object);
};

// One alert: a new pending sign-in, or none when the number moved to another account.
struct PhoneAlert {
    std::optional<PendingSignin> signIn;
};
Q_DECLARE_METATYPE(PhoneAlert)

class PhoneSafety : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kUnknownDevice = "an unknown device";

    explicit PhoneSafety(Session& session);

    // QObject's own event(QEvent*) stays in reach beside this one.
    using QObject::event;
    // "phone_signin_pending", "phone_signin_cancelled" or "phone_moved" with its payload ({} when none);
    // other types are ignored.
    void event(const QString& type, const Json& payload);
    // Replaces the pending sign-ins with the server's list; raises no alerts. Failures pass on.
    QCoro::Task<void> load();
    // Cancels one on the server; on success it leaves the list. Failures pass on and keep it.
    QCoro::Task<void> cancel(qint64 id);
    bool isWaiting(qint64 id) const;
    // Highest id first.
    QList<PendingSignin> waiting() const;
    Session& session() const { return session_; }

Q_SIGNALS:
    // The alert stream: no replay, an alert without a listener is lost.
    void alert(PhoneAlert alert);
    void changed();

private:
    QCoro::Task<void> refreshAccount();
    void put(const PendingSignin& signIn);
    void remove(qint64 id);

    Session& session_;
    QList<PendingSignin> pending_;  // in insertion order
};

// The session's one PhoneSafety.
PhoneSafety& phoneSafetyFor(Session& session);

// "today at 09:05", "yesterday at 23:10", "on Tue 22 Dec at 09:05"; empty for none. The time is local.
QString signedInWhen(const std::optional<QDateTime>& when);

// The notice for a "device_linked" payload; open says whether the program is open (else background sync
// raises it).
QString newSignInNotice(const Json& payload, bool open = false);
