// Marks of accounts signed in on a public computer. Only a web build marks anything; on the desktop no
// computer is public, and erasing an account just deletes its two keys.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

class SecureKeyValue;

class PublicComputer {
public:
    struct AtStart {
        QStringList ids;  // accounts to sign out now
        bool tabClosed = false;
    };

    explicit PublicComputer(SecureKeyValue& secure) : secure_(secure) {}

    static QString askKey(const QString& accountId) { return QStringLiteral("web.ask:") + accountId; }
    static QString publicKey(const QString& accountId) { return QStringLiteral("web.public:") + accountId; }

    // The accounts to sign out at start: none on the desktop.
    QCoro::Task<AtStart> atStart();
    // After a sign-in: nothing on the desktop.
    QCoro::Task<void> willAsk(QString accountId);
    // Deletes "web.ask:<id>", then "web.public:<id>".
    QCoro::Task<void> forget(QString accountId);

private:
    SecureKeyValue& secure_;
};
