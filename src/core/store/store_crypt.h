// The account's store key and the record codec that seals every line of its database under it; and the
// two process-wide values that screens follow while stores open: a conversion running, and the notice
// after a database had to stay unsealed.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

#include "core/store/docdb.h"

class SecureKeyValue;

class StoreCrypt : public QObject {
    Q_OBJECT
public:
    // The codec signature: the same for every database of the program (17 ASCII characters).
    static constexpr const char* kSignature = "quilvaret-store-1";
    static constexpr const char* kNoticeText =
        "Your chats couldn't be locked to this device's key store just now. Quilvaret will try again next time "
        "it starts.";

    static StoreCrypt& instance();

    // "storekey:" + the database name.
    static QString keyName(const QString& dbName);
    // The 32-byte store key, made and stored on first use; nothing when the key store cannot give one.
    // A key store that cannot answer never leads to a new key: only a key it reports absent is made.
    static QCoro::Task<std::optional<QByteArray>> key(SecureKeyValue& keys, const QString& dbName);
    // Removes the store key, ignoring every failure.
    static QCoro::Task<void> forget(SecureKeyValue& keys, const QString& dbName);
    // The record codec that seals lines with AES-256-GCM under the key.
    static docdb::RecordCodec codec(const QByteArray& key);

    bool converting() const { return converting_; }
    // The notice text, or nothing; once set it stays for the life of the process.
    const std::optional<QString>& notice() const { return notice_; }

    void setConverting(bool converting);
    void setNotice(const QString& text);
    // Back to the state at start; for tests, which share one process.
    void resetForTests();

signals:
    void convertingChanged(bool converting);
    void noticeChanged();

private:
    StoreCrypt() = default;
    bool converting_ = false;
    std::optional<QString> notice_;
};
