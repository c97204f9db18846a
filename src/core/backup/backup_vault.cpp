/*
 * Keeps a PIN-sealed copy of the vault key pair in the secure store, puts it into backups beside
 * the store's vault export, and takes both back on restore. keepVaultForBackups must have stored a
 * copy before vaultForBackup can give a section, because rows are not handed out without their
 * key. The public key ties the steps together: a copy or section is used only when its pub equals
 * the session's, or, on restore, when the session has no vault yet.
 */
#include "core/backup/backup_vault.h"

#include <QPointer>

#include "core/base/console.h"
#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"

namespace {

constexpr const char* kArea = "backup";
constexpr qsizetype kSaltSize = 16;

// The stored copy, or nothing when there is none or it is not a JSON object.
QCoro::Task<std::optional<Json>> readCopy(std::shared_ptr<SecureKeyValue> secure, QString name) {
    const std::optional<QString> text = co_await secure->read(name);
    if (!text) co_return std::nullopt;
    auto copy = json::parse(text->toUtf8());
    if (!copy || !copy->is_object()) co_return std::nullopt;
    co_return copy;
}

}  // namespace

QString BackupVault::copyName(const Session& session) {
    return QStringLiteral("vaultbk:") + session.account().id();
}

QCoro::Task<void> BackupVault::keepVaultForBackups(Session& session, QString pin, bool fresh) {
    try {
        if (!session.vaultKeys() || !session.vaultPub()) co_return;
        // Everything the copy needs is taken now; the session may change while the store answers.
        const QString pub = *session.vaultPub();
        const QString storedPair = session.vaultKeys()->toStorage();
        const std::shared_ptr<SecureKeyValue> secure = session.secureStore();
        const QString name = copyName(session);
        // A matching pub shows that the copy belongs to this vault, not which PIN sealed it, so
        // after a PIN change only fresh gets it sealed again.
        if (!fresh) {
            const auto kept = co_await readCopy(secure, name);
            if (kept && json::optString(*kept, "pub") == pub) co_return;
        }
        const QByteArray salt = crypto::randomBytes(kSaltSize);
        Json copy = Json::object();
        copy["pub"] = pub;
        copy["salt"] = encoding::base64(salt);
        // The key comes from the PIN and this salt together, so the salt has to travel with the
        // sealed pair.
        copy["priv"] = PinKeys::encryptString(PinKeys::derive(pin, salt), storedPair);
        co_await secure->write(name, QString::fromUtf8(json::dump(copy)));
    } catch (const std::exception& error) {
        consoleLine(kArea, QStringLiteral("Vault copy for backups not kept: ") + errorText(error));
    }
}

QCoro::Task<std::optional<Json>> BackupVault::vaultForBackup(Session& session, bool media) {
    try {
        if (!session.vaultPub()) co_return std::nullopt;
        QPointer<Session> self(&session);
        const QString pub = *session.vaultPub();
        const auto copy = co_await readCopy(session.secureStore(), copyName(session));
        // The session may have gone or been disposed while the store was read, so self is tested
        // before session is used again. A copy without a pub compares unequal and is left out too.
        if (!copy || json::optString(*copy, "pub") != pub || !self || self->disposed()) co_return std::nullopt;
        Json section = Json::object();
        section["key"] = *copy;
        const Json exported = co_await session.store().exportVault(media);
        for (const auto& [key, value] : exported.items()) section[key] = value;
        co_return section;
    } catch (const std::exception& error) {
        consoleLine(kArea, QStringLiteral("Vault left out of this backup: ") + errorText(error));
    }
    co_return std::nullopt;
}

// Exceptions from adopting or importing reach the caller, unlike in the two functions above.
QCoro::Task<qint64> BackupVault::restoreVault(Session& session, Json vault) {
    const auto key = json::optObject(vault, "key");
    if (!key) co_return 0;
    const auto pub = json::optString(*key, "pub");
    const auto salt = json::optString(*key, "salt");
    const auto priv = json::optString(*key, "priv");
    if (!pub || !salt || !priv) co_return 0;
    // Refuses another vault's section before anything is adopted or imported.
    if (session.vaultPub() && *session.vaultPub() != *pub) co_return 0;
    QPointer<Session> self(&session);
    // The pair is passed on still sealed, so no PIN is needed here.
    if (!session.vaultPub()) {
        Json record = Json::object();
        record["pub"] = *pub;
        record["salt"] = *salt;
        record["priv"] = *priv;
        co_await session.adoptVault(std::move(record));
        if (!self || self->disposed()) co_return 0;
    }
    // Built outside the co_await expression: GCC 12 mishandles temporaries inside one.
    QCoro::Task<qint64> importing = session.store().importVault(std::move(vault));
    co_return co_await std::move(importing);
}
