// The keyed backup file, its key and the key ring that keeps the key.
//
// A keyed backup opens with the app-lock code the user had when its key ring was made together with the
// account half that the server keeps for the account; neither alone opens it. The key is
// HKDF-SHA256(PIN half || account half, salt, "quilvaret-backup-v2:" + user id), where the PIN half is
// Argon2id of "backup:" + code with the ring's salt. The ring keeps the finished key in the secure
// key-value store, so sealing never asks the user anything and never runs Argon2id; opening derives
// everything again from the file.
//
// File: compact JSON {"kind": "quilvaret-backup", "v": 2, "username", "account", "made", "salt",
// "kdf": {"alg": "argon2id", "m", "t", "p": 1}, "media", "data"}.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/backup/backup.h"
#include "core/base/json.h"

class SecureKeyValue;

// A keyed backup that does not open with the code and account half given.
class BackupCodeException : public std::runtime_error {
public:
    BackupCodeException() : std::runtime_error(kText) {}
    static constexpr const char* kText = "That's not the pattern or PIN these backups were made with.";
};

class BackupKeys {
public:
    static constexpr const char* kKind = "quilvaret-backup";
    static constexpr const char* kNotABackup = "This is not a Quilvaret backup.";
    static constexpr const char* kPinHalfMissing = "The pattern/PIN half is missing.";
    static constexpr const char* kAccountHalfMissing = "The account half is missing.";
    static constexpr qsizetype kSaltSize = 16;
    static constexpr qsizetype kHalfSize = 32;

    // The Argon2id costs key rings are made with.
    static constexpr qint64 kMemoryKiB = 19456;
    static constexpr qint64 kIterations = 2;
    // From this memory cost on, the PIN half is derived on a worker thread.
    static constexpr qint64 kWorkerMemoryKiB = 4096;
    // The costs a file may ask for: what this program writes with a small allowance above, so that a
    // crafted file cannot demand gigabytes of memory or hours of work; below, Argon2id's own minimums.
    static constexpr qint64 kMinMemoryKiB = 8;
    static constexpr qint64 kMaxMemoryKiB = 32768;
    static constexpr qint64 kMinIterations = 1;
    static constexpr qint64 kMaxIterations = 4;
    static bool costsAccepted(qint64 iterations, qint64 memory);

    // What a version-2 file says about itself. username and account are as stored; made is none when the
    // stored text is not a time, media none when the stored value is not a boolean.
    struct Header {
        Json username;
        Json account;
        std::optional<QDateTime> made;
        QByteArray salt;
        qint64 memory = kMemoryKiB;
        qint64 iterations = kIterations;
        std::optional<bool> media;
    };

    // 16 secure random bytes.
    static QByteArray newSalt();
    // The 32-byte PIN half; below 4096 KiB on the calling thread, otherwise on a worker thread that gets
    // copies of the inputs and hands back the bytes. std::invalid_argument for costs outside the
    // accepted bounds.
    static QCoro::Task<QByteArray> pinHalf(QString code, QByteArray salt, qint64 iterations, qint64 memory);
    // The Argon2id derivation itself, on whatever thread calls it.
    static QByteArray argon(const QString& code, qint64 iterations, qint64 memory, const QByteArray& salt);
    // Called at the start of every derivation, on the thread that runs it; tests watch the thread.
    static inline std::function<void()> onArgonForTest;
    // The 32-byte backup key. std::invalid_argument with kPinHalfMissing or kAccountHalfMissing when a
    // half is not 32 bytes (the PIN half is checked first).
    static QByteArray combine(const QByteArray& pinHalf, const QByteArray& accountHalf, const QByteArray& salt,
                              qint64 userId);
    // The file bytes of the payload sealed under the key.
    static QCoro::Task<QByteArray> seal(Json payload, QByteArray key, qint64 account, qint64 iterations,
                                        bool media, qint64 memory, QByteArray salt, QString username);
    // The header of a version-2 file, or nothing for anything else (costs outside the accepted bounds
    // included).
    static std::optional<Header> header(QByteArrayView bytes);
    // The payload map. BackupFormatError (kNotABackup) for bytes without a header, BackupCodeException
    // when the code or the account half is wrong.
    static QCoro::Task<Json> open(QByteArray bytes, QString code, QByteArray accountHalf);
    // The payload map of a file opened with a finished key; BackupCodeException when it does not open.
    static QCoro::Task<Json> openWithKey(QByteArray bytes, QByteArray key);
};

// Tells when a key ring on this device was made or forgotten, by the ring's entry name, so that what shows
// whether an account has one follows it.
class BackupRingWatch : public QObject {
    Q_OBJECT
signals:
    void changed(QString name);
};

// The key ring of one account: entry "backup.key2:" + the local account id (its server and user id) in the
// secure key-value store, holding {"k": key, "salt", "m", "t"} (key and salt in standard base64). Rings
// made before were named by the user id alone, which two accounts on two servers can share; such an
// entry is taken over under the new name the first time it is read.
class BackupKeyring {
public:
    struct Record {
        qint64 iterations = 0;
        QByteArray key;
        qint64 memory = 0;
        QByteArray salt;
    };
    // Gives the account half when asked.
    using AccountHalf = std::function<QCoro::Task<QByteArray>()>;

    BackupKeyring(std::shared_ptr<SecureKeyValue> secure, QString accountId, qint64 userId);

    QString name() const;
    // The entry name of rings made before they were named per server.
    QString oldName() const;
    // Makes a key ring from the code and replaces the stored one; the account half is asked for once the
    // PIN half is ready. A failure at any step leaves the stored entry as it was.
    QCoro::Task<void> make(QString code, AccountHalf accountHalf) const;
    // The stored record, or nothing when absent or unreadable. SecureStoreUnavailable propagates.
    QCoro::Task<std::optional<Record>> read() const;
    // Deletes the entry, under both names.
    QCoro::Task<void> forget() const;
    // The base64-decoded "key" of the server's answer when it is a string, else nothing.
    static std::optional<QByteArray> serverHalfOf(const Json& answer);
    // Told after every make and forget that stored or removed a ring.
    static BackupRingWatch& watch();

private:
    std::shared_ptr<SecureKeyValue> secure_;
    QString accountId_;
    qint64 userId_;
};
