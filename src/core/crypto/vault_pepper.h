// The per-account pepper of the hidden-chat vault in the secure store, as far as erasing an account needs it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class SecureKeyValue;

class VaultPepper {
public:
    // "vaultpepper:" + account id.
    static QString keyName(const QString& accountId) { return QStringLiteral("vaultpepper:") + accountId; }
    // Deletes the account's pepper; failures are ignored.
    static QCoro::Task<void> forget(SecureKeyValue& secure, QString accountId);
};
