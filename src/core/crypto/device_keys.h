// X25519 key pairs: this device's identity key per account, the per-chat pairs of anonymous chats derived
// from it, and the vault's pair.
#pragma once

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <stdexcept>

#include "core/crypto/crypto.h"

class SecureKeyValue;

// A storage text that is not the {"priv", "pub"} form.
class KeyFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DeviceKeys {
public:
    // A new random key pair.
    static DeviceKeys generate();
    // The key pair of a 32-byte private key; crypto::CryptoError for any other size.
    static DeviceKeys fromPrivateKey(const QByteArray& privateKey);
    // The pair from its storage text, {"priv": base64, "pub": base64}; KeyFormatError for anything else.
    static DeviceKeys fromStorage(const QString& text);

    // The secure key-value name of an account's device keys: "keys:" + account id.
    static QString storageName(const QString& accountId);
    // The account's device keys from the secure store; when the store has none, a new pair that is stored
    // before it is returned. SecureStoreUnavailable (never a new key) when the store cannot answer;
    // KeyFormatError when the stored text is damaged.
    static QCoro::Task<DeviceKeys> loadOrCreate(SecureKeyValue& store, QString accountId);

    QString toStorage() const;
    // The per-chat key pair of an anonymous chat: always the same for this pair and chat id.
    DeviceKeys forChat(qint64 chatId) const;

    const QByteArray& privateKey() const { return keyPair_.privateKey; }
    const QByteArray& publicKey() const { return keyPair_.publicKey; }
    // The public key in standard base64.
    QString publicB64() const;
    const crypto::X25519KeyPair& keyPair() const { return keyPair_; }

    bool operator==(const DeviceKeys& other) const {
        return crypto::constantTimeEquals(privateKey(), other.privateKey()) && publicKey() == other.publicKey();
    }

private:
    explicit DeviceKeys(crypto::X25519KeyPair pair) : keyPair_(std::move(pair)) {}

    crypto::X25519KeyPair keyPair_;
};
