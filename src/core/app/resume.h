// The chat to reopen after the program restarts: the conversation screen saves its account and chat just
// before it hands the user to an outside file or picture picker (which may end the program), and forgets
// them when the picker has returned. The next home shell takes the saved chat once, if it is fresh.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <optional>

class SecureKeyValue;

class Resume {
public:
    // The secure-store key of the saved chat.
    static constexpr const char* kKey = "resume.chat";
    // How old a saved chat may be and still reopen, inclusive.
    static constexpr qint64 kMaxAgeUs = 180'000'000;

    // Saves the account and chat with the current time: "<account>|<chat id>|<UTC ISO time>".
    static QCoro::Task<void> remember(SecureKeyValue& secure, QString accountId, qint64 chatId);
    static QCoro::Task<void> forget(SecureKeyValue& secure);
    // Reads and deletes the saved value (whatever it holds); the chat when it is this account's and fresh.
    static QCoro::Task<std::optional<qint64>> take(SecureKeyValue& secure, QString accountId);
    // The chat of a saved value for the account at the time now, or none.
    static std::optional<qint64> parse(const QString& text, const QString& accountId, const QDateTime& now);
    // The saved form of a time: UTC, milliseconds, three more digits when the microseconds are not zero.
    static QString timeText(const QDateTime& at, int extraMicros = 0);
};
