/*
 * Derives, stores and uses the key of keyed backups. The key comes from two halves, one that
 * Argon2id makes from the user's code and one that the server gives for the account; combine mixes
 * them with the salt and the user id through HKDF, so neither half is enough alone. BackupKeyring
 * keeps the finished key with its salt and costs, which is why later sealing needs no code. A file
 * carries the same salt and costs, and open repeats the derivation from them before it decrypts.
 */
#include "core/backup/backup_keys.h"

#include <QFuture>
#include <QPromise>
#include <QRegularExpression>
#include <QThreadPool>
#include <QTimeZone>
#include <QCoro/QCoroFuture>
#include <exception>

#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/base/json_limit.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "platform/secure_key_value.h"

namespace {

// A stored "made" text read back in the one form files are written in: UTC with milliseconds (or
// microseconds, which are dropped) and "Z". Nothing for any other text.
std::optional<QDateTime> madeTime(const QString& text) {
    // The pattern has to cover the whole text. The optional last three digits are matched but not
    // captured, so a text ending in ".123456Z" gives 123 milliseconds.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral(
        "([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})\\.([0-9]{3})(?:[0-9]{3})?Z")));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const auto part = [&](int group) { return match.capturedView(group).toInt(); };
    const QDate date(part(1), part(2), part(3));
    const QTime time(part(4), part(5), part(6), part(7));
    // The pattern lets through numbers such as month 13 or hour 25; the validity checks refuse
    // them.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc());
}

// Runs the derivation on a pool thread; the inputs are the job's own copies and only the result
// comes back.
QFuture<QByteArray> argonOnWorker(QString code, qint64 iterations, qint64 memory, QByteArray salt) {
    // A QPromise cannot be copied, but the pool takes a copyable function. The shared pointer
    // makes the lambda copyable and keeps the promise alive until the job ends.
    auto promise = std::make_shared<QPromise<QByteArray>>();
    QFuture<QByteArray> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start(
        [promise, code = std::move(code), iterations, memory, salt = std::move(salt)] {
            try {
                promise->addResult(BackupKeys::argon(code, iterations, memory, salt));
            } catch (...) {
                // Carries the failure over to the waiting coroutine with its type kept, so that
                // open can still catch a CryptoError from the derivation.
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
    return future;
}

// A string or a number with a fraction counts as absent, just like a missing field.
std::optional<qint64> integerField(const Json& object, std::string_view field) {
    const Json* value = json::find(object, field);
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<qint64>();
}

QCoro::Task<void> makeRing(std::shared_ptr<SecureKeyValue> secure, QString name, QString oldName, qint64 userId,
                           QString code, BackupKeyring::AccountHalf accountHalf) {
    // Each ring gets a new salt, so the same code gives another key next time. Opening a file
    // relies on the salt and costs in that file, not on those of the current ring.
    const QByteArray salt = BackupKeys::newSalt();
    const QByteArray pinHalf = co_await BackupKeys::pinHalf(std::move(code), salt, BackupKeys::kIterations,
                                                            BackupKeys::kMemoryKiB);
    // An empty or short half makes combine throw, which happens before anything is written, so a
    // ring already stored stays.
    const QByteArray accountPart = co_await accountHalf();
    const QByteArray key = BackupKeys::combine(pinHalf, accountPart, salt, userId);
    Json entry = Json::object();
    entry["k"] = encoding::base64(key);
    entry["salt"] = encoding::base64(salt);
    entry["m"] = BackupKeys::kMemoryKiB;
    entry["t"] = BackupKeys::kIterations;
    // The new entry is written before the old one is removed, so a stop between the two still
    // leaves a ring to read; readRing looks under the new name first.
    co_await secure->write(name, QString::fromUtf8(json::dump(entry)));
    co_await secure->remove(oldName);
    // Sent after the entry is stored, so a listener that reads the ring at once finds the new one.
    emit BackupKeyring::watch().changed(name);
}

QCoro::Task<std::optional<BackupKeyring::Record>> readRing(std::shared_ptr<SecureKeyValue> secure, QString name,
                                                           QString oldName) {
    std::optional<QString> text = co_await secure->read(name);
    if (!text) {
        // A ring kept under the old name moves to the new one, once: the old name is gone afterwards, so a
        // second account with the same user id on another server never takes it too.
        text = co_await secure->read(oldName);
        if (!text) co_return std::nullopt;
        co_await secure->write(name, *text);
        co_await secure->remove(oldName);
    }
    const auto entry = json::parse(text->toUtf8());
    if (!entry || !entry->is_object()) co_return std::nullopt;
    const auto keyText = json::optString(*entry, "k");
    const auto saltText = json::optString(*entry, "salt");
    const auto key = keyText ? encoding::fromBase64(*keyText) : std::nullopt;
    const auto salt = saltText ? encoding::fromBase64(*saltText) : std::nullopt;
    const auto memory = integerField(*entry, "m");
    const auto iterations = integerField(*entry, "t");
    // An entry without all four fields in usable form is treated like no ring, so makeBackupKey
    // makes a new one in its place.
    if (!key || !salt || !memory || !iterations) co_return std::nullopt;
    co_return BackupKeyring::Record{*iterations, *key, *memory, *salt};
}

QCoro::Task<void> forgetRing(std::shared_ptr<SecureKeyValue> secure, QString name, QString oldName) {
    // Both names have to go: an entry left under the old name would be moved back to the new one
    // by the next readRing.
    co_await secure->remove(name);
    co_await secure->remove(oldName);
    emit BackupKeyring::watch().changed(name);
}

}  // namespace

// ---- BackupKeys ----

bool BackupKeys::costsAccepted(qint64 iterations, qint64 memory) {
    // The bounds are inclusive at both ends. They matter most when opening, where the costs come
    // from the file and a damaged one could otherwise ask for an endless derivation.
    return iterations >= kMinIterations && iterations <= kMaxIterations && memory >= kMinMemoryKiB &&
           memory <= kMaxMemoryKiB;
}

QByteArray BackupKeys::newSalt() {
    return crypto::randomBytes(kSaltSize);
}

QByteArray BackupKeys::argon(const QString& code, qint64 iterations, qint64 memory, const QByteArray& salt) {
    // The hook runs on the thread that derives, which is a pool thread when pinHalf hands the work
    // over.
    if (onArgonForTest) onArgonForTest();
    if (!costsAccepted(iterations, memory)) throw std::invalid_argument("Argon2id costs out of bounds");
    return crypto::argon2id((QStringLiteral("backup:") + code).toUtf8(), salt, quint32(iterations),
                            quint32(memory), 1, kHalfSize);
}

QCoro::Task<QByteArray> BackupKeys::pinHalf(QString code, QByteArray salt, qint64 iterations, qint64 memory) {
    // Checked here as well as in argon, so costs out of bounds are refused before a pool thread is
    // taken.
    if (!costsAccepted(iterations, memory)) throw std::invalid_argument("Argon2id costs out of bounds");
    // Small derivations run on the calling thread; from kWorkerMemoryKiB upwards they move to the
    // pool, so the caller's event loop stays free while they run.
    if (memory < kWorkerMemoryKiB) co_return argon(code, iterations, memory, salt);
    // Built outside the co_await expression: GCC 12 mishandles temporaries inside one.
    QFuture<QByteArray> deriving = argonOnWorker(std::move(code), iterations, memory, std::move(salt));
    co_return co_await deriving;
}

QByteArray BackupKeys::combine(const QByteArray& pinHalf, const QByteArray& accountHalf, const QByteArray& salt,
                               qint64 userId) {
    // The halves are simply joined below, so their fixed size is what keeps the border between
    // them clear. An account half the server did not give arrives empty and stops here.
    if (pinHalf.size() != kHalfSize) throw std::invalid_argument(kPinHalfMissing);
    if (accountHalf.size() != kHalfSize) throw std::invalid_argument(kAccountHalfMissing);
    // The user id is bound into the key: id 42 gives the info "quilvaret-backup-v2:42", so the
    // same halves and salt make a different key for another id.
    const QByteArray info = "quilvaret-backup-v2:" + QByteArray::number(userId);
    return crypto::hkdfSha256(pinHalf + accountHalf, salt, info, 32);
}

// The key arrives ready made. Salt, iterations and memory play no part in the encryption and are
// only recorded, so they must be the ones the key was derived with; otherwise open arrives at
// another key.
QCoro::Task<QByteArray> BackupKeys::seal(Json payload, QByteArray key, qint64 account, qint64 iterations,
                                         bool media, qint64 memory, QByteArray salt, QString username) {
    const QByteArray sealed = PinKeys::encryptBytes(key, json::dump(payload));
    Json kdf = Json::object();
    kdf["alg"] = "argon2id";
    kdf["m"] = memory;
    kdf["t"] = iterations;
    kdf["p"] = 1;
    Json file = Json::object();
    file["kind"] = kKind;
    file["v"] = 2;
    file["username"] = username;
    file["account"] = account;
    file["made"] = backup_detail::madeText(Clock::now());
    file["salt"] = encoding::base64(salt);
    file["kdf"] = std::move(kdf);
    file["media"] = media;
    file["data"] = encoding::base64(sealed);
    co_return json::dump(file);
}

// Reads what can be known without a key. Kind, version 2, a readable salt and accepted costs are
// required, while username, account, made and media may be missing.
std::optional<BackupKeys::Header> BackupKeys::header(QByteArrayView bytes) {
    const auto file = backup_detail::fileObject(bytes);
    if (!file || json::string(*file, "kind") != QLatin1String(kKind)) return std::nullopt;
    const Json* version = json::find(*file, "v");
    if (!version || !version->is_number_integer() || version->get<qint64>() != 2) return std::nullopt;
    const auto saltText = json::optString(*file, "salt");
    const auto salt = saltText ? encoding::fromBase64(*saltText) : std::nullopt;
    if (!salt) return std::nullopt;
    const Json* kdf = json::find(*file, "kdf");
    if (kdf && !kdf->is_object()) return std::nullopt;

    Header header;
    // Username and account are handed on as raw JSON, null when missing; open checks the account's
    // type itself.
    header.username = file->contains("username") ? (*file)["username"] : Json();
    header.account = file->contains("account") ? (*file)["account"] : Json();
    // A time in any other form leaves made unset and does not make the file invalid.
    if (const auto made = json::optString(*file, "made")) header.made = madeTime(*made);
    header.salt = *salt;
    // Each cost falls back on its own: a kdf with only "t": 3 means 3 iterations with kMemoryKiB.
    // Without a kdf the Header's initial values stand.
    if (kdf) {
        header.memory = integerField(*kdf, "m").value_or(kMemoryKiB);
        header.iterations = integerField(*kdf, "t").value_or(kIterations);
    }
    if (!costsAccepted(header.iterations, header.memory)) return std::nullopt;
    if (const Json* media = json::find(*file, "media"); media && media->is_boolean()) header.media = media->get<bool>();
    return header;
}

QCoro::Task<Json> BackupKeys::open(QByteArray bytes, QString code, QByteArray accountHalf) {
    const auto found = header(bytes);
    // Costs out of bounds already make header give nothing, so for a file they show up as a format
    // error and not as the invalid_argument of pinHalf.
    if (!found) throw BackupFormatError(kNotABackup);
    const auto account = found->account.is_number_integer() ? std::optional<qint64>(found->account.get<qint64>())
                                                              : std::nullopt;
    QByteArray half;
    try {
        half = co_await pinHalf(std::move(code), found->salt, found->iterations, found->memory);
    } catch (const crypto::CryptoError&) {
        // Argon2id refuses the file's salt (shorter than 8 bytes): no code this program uses opens it.
        throw BackupCodeException();
    }
    // Runs even when the file names no account, with 0 in its place, so a missing account half is
    // reported before the missing account.
    const QByteArray key = combine(half, accountHalf, found->salt, account.value_or(0));
    // A file that names no account cannot have been sealed with any key this code makes.
    if (!account) throw BackupCodeException();
    co_return co_await openWithKey(std::move(bytes), key);
}

// Does not look at kind or version; open has checked both through header before it comes here.
QCoro::Task<Json> BackupKeys::openWithKey(QByteArray bytes, QByteArray key) {
    const auto file = backup_detail::fileObject(bytes);
    if (!file) throw BackupFormatError(kNotABackup);
    const auto data = json::optString(*file, "data");
    const auto sealed = data ? encoding::fromBase64(*data) : std::nullopt;
    // From here on each failure is a BackupCodeException, because a failed GCM check does not tell
    // a wrong key from damaged data.
    if (!sealed || key.size() != 32) throw BackupCodeException();
    const auto plain = crypto::aesGcmOpen(key, *sealed);
    if (!plain || !encoding::fromUtf8(*plain)) throw BackupCodeException();
    auto payload = json::parse(*plain, json::kStoredDepth);
    if (!payload || !payload->is_object()) throw BackupCodeException();
    co_return std::move(*payload);
}

// ---- BackupKeyring ----

BackupKeyring::BackupKeyring(std::shared_ptr<SecureKeyValue> secure, QString accountId, qint64 userId)
    : secure_(std::move(secure)), accountId_(std::move(accountId)), userId_(userId) {}

QString BackupKeyring::name() const {
    return QStringLiteral("backup.key2:") + accountId_;
}

QString BackupKeyring::oldName() const {
    return QStringLiteral("backup.key2:") + QString::number(userId_);
}

// The work runs in free coroutines over copies, so a handle may go away while it runs.
QCoro::Task<void> BackupKeyring::make(QString code, AccountHalf accountHalf) const {
    return makeRing(secure_, name(), oldName(), userId_, std::move(code), std::move(accountHalf));
}

// May write as well as read: an entry found only under the old name is moved to the new one on the
// way.
QCoro::Task<std::optional<BackupKeyring::Record>> BackupKeyring::read() const {
    return readRing(secure_, name(), oldName());
}

QCoro::Task<void> BackupKeyring::forget() const {
    return forgetRing(secure_, name(), oldName());
}

BackupRingWatch& BackupKeyring::watch() {
    // One object for the whole program, made on first use. Handles are short-lived, so a listener
    // connects here and hears of changes made through any of them.
    static BackupRingWatch watch;
    return watch;
}

std::optional<QByteArray> BackupKeyring::serverHalfOf(const Json& answer) {
    // A missing key and a text that is not base64 both give nothing; the length of the half is
    // checked later, in combine.
    const auto key = json::optString(answer, "key");
    if (!key) return std::nullopt;
    return encoding::fromBase64(*key);
}
