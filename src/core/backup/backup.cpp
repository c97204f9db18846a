/*
 * Seals an account export under a password and opens it again. Sealing draws a salt, derives a key
 * from password and salt, encrypts the compact JSON and wraps it in a readable outer JSON object;
 * opening takes the same steps backwards. Both open and header go through passwordFile, so they
 * agree on which bytes count as a password backup. The helpers in backup_detail also serve the
 * keyed backups.
 */
#include "core/backup/backup.h"

#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/base/json_limit.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"

namespace backup_detail {

QString madeText(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

std::optional<Json> fileObject(QByteArrayView bytes) {
    if (!encoding::fromUtf8(bytes)) return std::nullopt;
    auto value = json::parse(bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

}  // namespace backup_detail

namespace {

// The "backup:" prefix keeps this key different from one derived from the bare password with the
// same salt.
QByteArray keyFor(const QString& password, QByteArrayView salt) {
    return PinKeys::derive(QStringLiteral("backup:") + password, salt);
}

std::optional<Json> passwordFile(QByteArrayView bytes) {
    auto file = backup_detail::fileObject(bytes);
    if (!file || json::string(*file, "kind") != QLatin1String(Backup::kKind)) return std::nullopt;
    return file;
}

}  // namespace

QCoro::Task<QByteArray> Backup::seal(Json payload, QString password, QString username) {
    // A new salt for each file gives the same password a different key each time; it is stored in
    // the clear because open needs it to derive the key.
    const QByteArray salt = crypto::randomBytes(kSaltSize);
    const QByteArray sealed = PinKeys::encryptBytes(keyFor(password, salt), json::dump(payload));
    Json file = Json::object();
    file["kind"] = kKind;
    file["v"] = 1;
    file["username"] = username;
    file["made"] = backup_detail::madeText(Clock::now());
    file["salt"] = encoding::base64(salt);
    file["data"] = encoding::base64(sealed);
    co_return json::dump(file);
}

QCoro::Task<Json> Backup::open(QByteArray bytes, QString password) {
    const auto file = passwordFile(bytes);
    if (!file) throw BackupFormatError(kNotABackup);
    const auto saltText = json::optString(*file, "salt");
    const auto salt = saltText ? encoding::fromBase64(*saltText) : std::nullopt;
    if (!salt) throw BackupFormatError(kNotABackup);
    const QByteArray key = keyFor(password, *salt);

    const auto data = json::optString(*file, "data");
    const auto sealed = data ? encoding::fromBase64(*data) : std::nullopt;
    // The file is known to be a password backup by now, so missing or damaged data is reported as
    // a wrong password and no longer as a wrong format.
    if (!sealed) throw BackupPasswordException();
    const auto plain = crypto::aesGcmOpen(key, *sealed);
    if (!plain || !encoding::fromUtf8(*plain)) throw BackupPasswordException();
    auto payload = json::parse(*plain, json::kStoredDepth);
    if (!payload || !payload->is_object()) throw BackupPasswordException();
    co_return std::move(*payload);
}

std::optional<Json> Backup::header(QByteArrayView bytes) {
    const auto file = passwordFile(bytes);
    if (!file) return std::nullopt;
    Json header = Json::object();
    // A missing field becomes JSON null, so the caller finds both names in the result whatever the
    // file held.
    header["username"] = file->contains("username") ? (*file)["username"] : Json();
    header["made"] = file->contains("made") ? (*file)["made"] : Json();
    return header;
}
