// The per-account pepper of the hidden-chat vault: 32 random bytes (base64) kept in the secure store and
// mixed into the vault PIN before its key is derived, so that a copy of the database alone does not let
// anyone try PINs.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class SecureKeyValue;

class VaultPepper {
public:
    // The character between the PIN and the pepper in the derivation input; stored vaults depend on it, so
    // it never changes.
    static constexpr char16_t kSeparator = u'\u001f';

    // "vaultpepper:" + account id.
    static QString keyName(const QString& accountId) { return QStringLiteral("vaultpepper:") + accountId; }
    // Makes and stores a new pepper and gives it once the store reads it back unchanged; an empty text
    // when the secure store cannot keep one (the vault then works without a pepper).
    static QCoro::Task<QString> make(SecureKeyValue& secure, QString accountId);
    // The stored pepper, or nothing when it is absent or the store cannot answer.
    static QCoro::Task<std::optional<QString>> read(SecureKeyValue& secure, QString accountId);
    // The derivation input: the PIN alone for an empty pepper, else PIN, separator and pepper.
    static QString mix(const QString& pin, const QString& pepper);
    // Deletes the account's pepper; failures are ignored.
    static QCoro::Task<void> forget(SecureKeyValue& secure, QString accountId);
};
