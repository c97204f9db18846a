// Signing in by the phone number proved on an account: the server texts a code, the code buys a ticket,
// and the ticket signs in at once with the account's password or starts a wait of some days that the
// account's other devices may cancel. The wait outlives the program in the secure store
// ("phone_signin.wait") and is finished on the server that started it.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <optional>
#include <utility>

#include "core/base/json.h"

class AppState;

// One waiting phone sign-in.
struct PhoneWait {
    QString server;   // the normalised address of the server holding it
    QString request;  // the server's id of the held sign-in; never empty in a stored wait
    QDateTime readyAt;

    // Whether the current time is not before readyAt.
    bool ready() const;
    // {"server", "request", "ready_at"}: ready_at in UTC, ISO-8601 with milliseconds and a trailing "Z".
    Json toJson() const;
    QString toText() const;
    // None, never a failure, for absent text, text that is not a JSON object, an empty or missing
    // "request" or a "ready_at" that is not a date-time.
    static std::optional<PhoneWait> fromJson(const std::optional<QString>& text);

    bool operator==(const PhoneWait&) const = default;
};

enum class PhoneWaitResult { signedIn, notYet, cancelled };

// The answer of verify.
struct PhoneTicket {
    QString ticket;
    int waitDays = 7;
};

// "1 day" for 1, else the count followed by " days".
QString phoneWaitDays(int days);

// "Tuesday 22 December at 09:05", with the year after the month when it is not the current one.
QString phoneWaitDate(const QDateTime& when);

// The calls of a phone sign-in. Each makes a token-less client of its own and closes it when it ends.
// start, withPassword and check fail at once with the account-limit failure at five accounts.
class PhoneSignIn {
public:
    static constexpr const char* kWaitKey = "phone_signin.wait";

    explicit PhoneSignIn(AppState& state) : state_(state) {}

    QCoro::Task<void> start(QString phone);
    QCoro::Task<PhoneTicket> verify(QString phone, QString code);
    // Signs in with the password; the account is added and made active.
    QCoro::Task<void> withPassword(QString ticket, QString password);
    // Asks the server to hold the sign-in; the wait is kept and listeners told.
    QCoro::Task<PhoneWait> wait(QString ticket);
    // Asks the server holding the kept wait whether it went through. 409 is "not yet"; 404 and 410 end
    // the wait (with the server's message for a 410 that has one); other failures pass and keep it.
    QCoro::Task<std::pair<PhoneWaitResult, std::optional<QString>>> check();

private:
    void checkLimit() const;

    AppState& state_;
};
