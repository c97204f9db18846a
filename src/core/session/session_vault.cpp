// The hidden-chat vault: setting it up, opening it with the PIN (with the pepper from the secure store and
// a growing wait after wrong PINs) or with the key kept for biometric unlock, closing it, moving chats in
// and out, replaying the controls that waited for it, and keeping my own panic recordings under it.
#include <QPointer>

#include "core/backup/backup_vault.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"
#include "core/crypto/vault_pepper.h"
#include "core/media/gallery_save.h"
#include "core/safety/panic_keys.h"
#include "core/safety/panic_vault.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"

namespace {

constexpr qsizetype kSaltBytes = 16;
constexpr qint64 kFreeFailures = 4;
constexpr qint64 kFirstWaitSeconds = 30;
constexpr qint64 kLongestWaitFrom = 10;
constexpr qint64 kLongestWaitSeconds = 900;

const QString kVaultMeta = QStringLiteral("vault");
const QString kFailsMeta = QStringLiteral("vault_fails");
const QString kWaitMeta = QStringLiteral("vault_wait");
// Local time without a zone designator.
const QString kWaitFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

QString bioName(const QString& accountId) {
    return QStringLiteral("vaultbio:") + accountId;
}

// The wait after the count of failed openings in a row: none up to four, then 30 s doubling up to the
// ninth, and 900 s from the tenth on.
qint64 waitSeconds(qint64 failures) {
    if (failures <= kFreeFailures) return 0;
    if (failures >= kLongestWaitFrom) return kLongestWaitSeconds;
    return kFirstWaitSeconds << (failures - kFreeFailures - 1);
}

std::optional<QDateTime> waitFrom(const std::optional<Json>& stored) {
    if (!stored || !stored->is_string()) return std::nullopt;
    QDateTime time = QDateTime::fromString(stored->get<QString>(), Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    return time;
}

Json vaultRecord(const QString& pub, const QByteArray& salt, const QString& priv, bool peppered) {
    Json record = Json::object();
    record["pub"] = pub;
    record["salt"] = encoding::base64(salt);
    record["priv"] = priv;
    if (peppered) record["pep"] = 1;
    return record;
}

Json lastText(const std::optional<QString>& text) {
    Json values = Json::object();
    values["last_text"] = text ? Json(*text) : Json();
    return values;
}

// The key pair from the record's "priv" under the PIN (and pepper); any failure, a wrong PIN among them,
// gives none.
std::optional<DeviceKeys> openRecord(const Json& record, const QString& pin, const QString& pepper) {
    try {
        const auto salt = encoding::fromBase64(json::string(record, "salt"));
        const auto priv = json::optString(record, "priv");
        if (!salt || !priv) return std::nullopt;
        const QByteArray key = PinKeys::derive(VaultPepper::mix(pin, pepper), *salt);
        return DeviceKeys::fromStorage(PinKeys::decryptString(key, *priv));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// ---- Setting up, opening and closing ----

QCoro::Task<void> Session::createVault(QString pin) {
    QPointer<Session> self(this);
    // A second set-up would seal the hidden chats' rows away for good under a key nobody holds.
    const std::optional<QString> existing = co_await vaultSealKey();
    if (!self) co_return;
    if (existing) throw std::runtime_error("The vault is already set up.");
    co_await vaultFails(0);
    if (!self) co_return;
    const DeviceKeys pair = DeviceKeys::generate();
    const QByteArray salt = crypto::randomBytes(kSaltBytes);
    const QString pepper = co_await VaultPepper::make(*secure_, account_.id());
    if (!self) co_return;
    const QByteArray key = PinKeys::derive(VaultPepper::mix(pin, pepper), salt);
    const QString priv = PinKeys::encryptString(key, pair.toStorage());
    Json record = vaultRecord(pair.publicB64(), salt, priv, !pepper.isEmpty());
    co_await store_.setMeta(kVaultMeta, std::move(record));
    if (!self || disposed_) co_return;
    vaultPub_ = pair.publicB64();
    vaultKey_ = pair;
    notifyChanged();
    runDetached(BackupVault::keepVaultForBackups(*this, pin, true), nullptr);
    runDetached(panicVault().sealMissing(), "panic vault");
}

QCoro::Task<bool> Session::openVault(QString pin) {
    QPointer<Session> self(this);
    const std::optional<Json> stored = co_await store_.meta(kVaultMeta);
    if (!self) co_return false;
    const std::optional<Json> record = stored && stored->is_object() ? stored : std::nullopt;

    // A try during the wait costs nothing and counts nothing.
    std::optional<QDateTime> until = vaultWaitUntil_;
    if (!until) {
        const std::optional<Json> waitText = co_await store_.meta(kWaitMeta);
        if (!self) co_return false;
        until = waitFrom(waitText);
    }
    if (until && *until > Clock::now()) {
        vaultWaitUntil_ = until;
        co_return false;
    }

    const std::optional<Json> failText = co_await store_.meta(kFailsMeta);
    if (!self) co_return false;
    const qint64 failures = failText ? json::toInt(*failText).value_or(0) : 0;

    if (!record) {
        // As slow as a real attempt, so that timing does not tell whether a vault exists.
        PinKeys::derive(pin, crypto::randomBytes(kSaltBytes));
        co_await vaultFails(failures + 1);
        co_return false;
    }

    QString pepper;
    if (json::optInt(*record, "pep") == 1) {
        const std::optional<QString> kept = co_await VaultPepper::read(*secure_, account_.id());
        if (!self) co_return false;
        // Without its pepper no PIN can open the record: not the user's fault, not counted.
        if (!kept) co_return false;
        pepper = *kept;
    }

    const std::optional<DeviceKeys> opened = openRecord(*record, pin, pepper);
    if (!opened) {
        co_await vaultFails(failures + 1);
        co_return false;
    }
    vaultKey_ = opened;
    if (!vaultPub_) vaultPub_ = json::optString(*record, "pub");
    co_await vaultFails(0);
    if (!self) co_return true;
    if (pepper.isEmpty()) {
        co_await pepperVault(pin, opened->toStorage(), *record);
        if (!self) co_return true;
    }
    runDetached(BackupVault::keepVaultForBackups(*this, pin), nullptr);
    notifyChanged();
    flushAfterVaultOpened();
    co_return true;
}

// Hidden chats' controls that waited, sealed, while the vault was closed can go now.
void Session::flushAfterVaultOpened() {
    flushNeeded_ = true;
    if (online_) runDetached(flushQueued(), "flush");
}

void Session::closeVault() {
    vaultKey_.reset();
    notifyChanged();
}

// Seals the record again under a new pepper, when the secure store can keep one.
QCoro::Task<void> Session::pepperVault(QString pin, QString storedPair, Json record) {
    QPointer<Session> self(this);
    const QString pepper = co_await VaultPepper::make(*secure_, account_.id());
    if (!self || pepper.isEmpty()) co_return;
    const QByteArray salt = crypto::randomBytes(kSaltBytes);
    const QByteArray key = PinKeys::derive(VaultPepper::mix(pin, pepper), salt);
    record["salt"] = encoding::base64(salt);
    record["priv"] = PinKeys::encryptString(key, storedPair);
    record["pep"] = 1;
    co_await store_.setMeta(kVaultMeta, std::move(record));
}

QCoro::Task<void> Session::vaultFails(qint64 count) {
    QPointer<Session> self(this);
    const Json countValue = count > 0 ? Json(count) : Json();
    co_await store_.setMeta(kFailsMeta, countValue);
    if (!self) co_return;
    const qint64 seconds = waitSeconds(count);
    if (seconds == 0) {
        vaultWaitUntil_.reset();
        const Json none;
        co_await store_.setMeta(kWaitMeta, none);
        co_return;
    }
    const QDateTime until = Clock::now().addSecs(seconds);
    vaultWaitUntil_ = until;
    const Json untilText = until.toLocalTime().toString(kWaitFormat);
    co_await store_.setMeta(kWaitMeta, untilText);
}

// ---- Biometric unlock ----

QCoro::Task<bool> Session::vaultHasBiometrics() {
    try {
        const std::optional<QString> kept = co_await secure_->read(bioName(account_.id()));
        co_return kept.has_value();
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<bool> Session::openVaultWithStoredKey() {
    QPointer<Session> self(this);
    std::optional<QString> kept;
    try {
        kept = co_await secure_->read(bioName(account_.id()));
    } catch (const std::exception&) {
        co_return false;
    }
    if (!self || !kept) co_return false;
    try {
        vaultKey_ = DeviceKeys::fromStorage(*kept);
    } catch (const std::exception&) {
        co_return false;
    }
    notifyChanged();
    flushAfterVaultOpened();
    co_return true;
}

QCoro::Task<void> Session::rememberVaultForBiometrics(bool on) {
    const QString name = bioName(account_.id());
    if (on && vaultKey_) {
        const QString pair = vaultKey_->toStorage();
        co_await secure_->write(name, pair);
    } else {
        co_await secure_->remove(name);
    }
}

// ---- Moving chats ----

QCoro::Task<void> Session::moveToVault(qint64 chatId) {
    QPointer<Session> self(this);
    const std::optional<QString> pub = co_await vaultSealKey();
    if (!self) co_return;
    if (!pub) throw std::runtime_error("Set up the vault first.");
    co_await store_.moveIntoVault(chatId, *pub);
    if (!self) co_return;
    GallerySave gallery = GallerySave::over(store_);
    QCoro::Task<void> forgetting = gallery.forget(chatId);
    co_await std::move(forgetting);
    if (!self) co_return;
    const Json hiddenLine = lastText(QStringLiteral("Hidden"));
    co_await store_.setLocal(chatId, hiddenLine);
    if (!self || disposed_) co_return;
    co_await loadCachedChats();
}

QCoro::Task<void> Session::moveOutOfVault(qint64 chatId) {
    QPointer<Session> self(this);
    if (!vaultKey_) throw std::runtime_error("Open the vault first.");
    co_await applyVaultControls(chatId);
    if (!self) co_return;
    if (!vaultKey_) throw std::runtime_error("Open the vault first.");
    const DeviceKeys keys = *vaultKey_;
    co_await store_.moveOutOfVault(chatId, keys);
    if (!self) co_return;
    const std::vector<Json> newest = co_await store_.messagesOf(chatId, 1);
    if (!self) co_return;
    std::optional<QString> line;
    if (!newest.empty())
        line = previewOf(json::string(newest.back(), "kind", QStringLiteral("text")), newest.back());
    const Json previewLine = lastText(line);
    co_await store_.setLocal(chatId, previewLine);
    if (!self || disposed_) co_return;
    co_await loadCachedChats();
}

// ---- Controls that waited for the vault ----

QCoro::Task<void> Session::applyVaultControls(qint64 chatId) {
    QPointer<Session> self(this);
    if (!vaultKey_) co_return;
    const std::vector<LocalStore::VaultControl> queued = co_await store_.vaultControls(chatId);
    if (!self) co_return;
    for (const LocalStore::VaultControl& record : queued) {
        if (!vaultKey_) co_return;
        const DeviceKeys keys = *vaultKey_;
        const std::optional<Json> opened = Sealed::open(record.sealed, LocalStore::kVaultRecipient, keys);
        co_await store_.deleteVaultControl(record.key);
        if (!self) co_return;
        if (!opened || !opened->is_object()) continue;
        const Json* payload = json::find(*opened, "p");
        if (!payload || !payload->is_object()) continue;
        const Json* kindValue = json::find(*opened, "k");
        const QString kind = !kindValue ? QString()
                             : kindValue->is_string() ? kindValue->get<QString>()
                                                      : QString::fromStdString(kindValue->dump());
        const Json* from = json::find(*opened, "from");
        const std::optional<qint64> sender =
            from && from->is_number() ? json::toInt(*from) : std::nullopt;
        // A control without a sender was queued only when it was mine.
        const bool mine = json::flag(*opened, "mine") || !sender;
        // The server's time goes back in, so an edit or deletion is still held to the chat's windows.
        const QString serverAt = json::string(*opened, "server_at");
        const bool fromAdmin = json::flag(*opened, "admin");
        co_await applyControl(chatId, kind, *payload, sender, mine, serverAt, fromAdmin);
        if (!self) co_return;
    }
}

// ---- My own panic recordings ----

QCoro::Task<void> Session::keepMine(Json copy) {
    QPointer<Session> self(this);
    const std::optional<QString> id = json::optString(copy, "id");
    if (!id) co_return;
    PanicVault& index = panicVault();
    co_await index.load();
    if (!self || disposed_) co_return;
    const std::string idKey = id->toStdString();
    const Json* entry = json::find(index.entries(), idKey);
    if (!entry) {
        for (const auto& [folder, value] : index.entries().items())
            if (json::optString(value, "id") == *id) entry = &value;
    }
    if (entry && (json::find(*entry, "vk") || !vaultPub_)) co_return;
    PanicVault::KeepOptions options;
    options.at = json::optString(copy, "started_at");
    options.id = *id;
    options.key = PanicKey::openAny(*this, copy);
    co_await index.keep(*id, std::move(options));
}
