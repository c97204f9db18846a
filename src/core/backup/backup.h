// The password backup file: the account export sealed under a key made from a password the user
// chooses. The file opens on any device with the password alone; hidden chats are never in it.
//
// File: compact JSON {"kind": "messaging-backup", "v": 1, "username", "made", "salt", "data"}, with
// "salt" (16 random bytes) and "data" (nonce, ciphertext and tag of the payload's compact JSON under
// PBKDF2-HMAC-SHA256 of "backup:" + password) in standard base64.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <optional>
#include <stdexcept>

#include "core/base/json.h"

// Bytes that are not a backup file of the kind asked for; the text is the one shown to the user.
class BackupFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A password backup that does not open with the password given.
class BackupPasswordException : public std::runtime_error {
public:
    BackupPasswordException() : std::runtime_error(kText) {}
    static constexpr const char* kText = "Wrong backup password.";
};

namespace backup_detail {
// The time of sealing as the files store it: UTC, ISO-8601 with milliseconds and "Z".
QString madeText(const QDateTime& time);
// The JSON object that the bytes hold as strict UTF-8, or nothing.
std::optional<Json> fileObject(QByteArrayView bytes);
}  // namespace backup_detail

class Backup {
public:
    static constexpr const char* kKind = "messaging-backup";
    static constexpr const char* kNotABackup = "This is not a Quilvaret backup file.";
    static constexpr qsizetype kSaltSize = 16;

    // The file bytes of the payload sealed under the password.
    static QCoro::Task<QByteArray> seal(Json payload, QString password, QString username);
    // The payload map. BackupFormatError for bytes that are not a password backup (a missing or
    // damaged salt included), BackupPasswordException when the password does not open it.
    static QCoro::Task<Json> open(QByteArray bytes, QString password);
    // {"username", "made"} as stored, or nothing when the bytes are not a password backup.
    static std::optional<Json> header(QByteArrayView bytes);
};
