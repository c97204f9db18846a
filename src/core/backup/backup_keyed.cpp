/*
 * Joins a session's server, store and secure entries to the keyed backup format. Making a backup
 * reads the stored key ring, exports the store, adds the vault section and seals the result.
 * Restoring fetches the account half from the server, opens the file with it and the code, and
 * writes the vault section before the rest. The session can go away during a co_await, so the
 * longer operations hold a QPointer to it and check it before they use the session again.
 */
#include "core/backup/backup_keyed.h"

#include <QPointer>
#include <QStringList>

#include "core/backup/auto_backup.h"
#include "core/backup/backup_vault.h"
#include "core/base/console.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"

namespace {

constexpr const char* kArea = "backup";

// True once the session object is deleted or, while it still exists, has been disposed.
bool gone(const QPointer<Session>& session) {
    return !session || session->disposed();
}

// The account half for a new key ring; empty when the server gives none, which the key ring then
// refuses as a missing half.
QCoro::Task<QByteArray> halfForRing(Session* session) {
    const QPointer<Session> guard(session);
    if (gone(guard)) co_return QByteArray();
    const std::optional<QByteArray> half = co_await BackupKeyed::backupServerHalf(*session, true);
    co_return half.value_or(QByteArray());
}

}  // namespace

BackupKeyring BackupKeyed::backupRing(const Session& session) {
    return ringOf(session.secureStore(), session.account());
}

BackupKeyring BackupKeyed::ringOf(std::shared_ptr<SecureKeyValue> secure, const Account& account) {
    return BackupKeyring(std::move(secure), account.id(), account.userId());
}

QString BackupKeyed::offerFlag(const Account& account) {
    return QStringLiteral("backup.offer:") + account.id();
}

QString BackupKeyed::oldOfferFlag(const Account& account) {
    return QStringLiteral("backup.offer:") + QString::number(account.userId());
}

QCoro::Task<bool> BackupKeyed::takeOffer(std::shared_ptr<SecureKeyValue> secure, Account account) {
    const QStringList flags{offerFlag(account), oldOfferFlag(account)};
    for (const QString& flag : flags) {
        const std::optional<QString> marked = co_await secure->read(flag);
        if (!marked) continue;
        // Removed before the answer is given, so that the flag found does not lead to a second
        // offer.
        co_await secure->remove(flag);
        co_return true;
    }
    co_return false;
}

QCoro::Task<void> BackupKeyed::forgetAccount(std::shared_ptr<SecureKeyValue> secure, Account account) {
    const BackupKeyring ring = ringOf(secure, account);
    // This clears the ring under both of its names and signals BackupKeyring::watch(); the entries
    // below are plain removals without a signal.
    co_await ring.forget();
    co_await secure->remove(AutoBackup::passwordKey(account.id()));
    co_await secure->remove(offerFlag(account));
    co_await secure->remove(oldOfferFlag(account));
}

// Making a ring asks with make, so that an account without a half gets one. Restoring asks without
// it, since a newly made half could not open a file sealed with another.
QCoro::Task<std::optional<QByteArray>> BackupKeyed::backupServerHalf(Session& session, bool make) {
    const QString path = QStringLiteral("/me/backup-key");
    // One co_await per statement: GCC 12 mishandles the temporaries of a conditional around two.
    Json answer;
    if (make) {
        answer = co_await session.api().post(path, Json::object());
    } else {
        answer = co_await session.api().get(path);
    }
    co_return BackupKeyring::serverHalfOf(answer);
}

QCoro::Task<void> BackupKeyed::makeBackupKey(Session& session, QString code, bool fresh) {
    QPointer<Session> self(&session);
    try {
        const BackupKeyring ring = backupRing(session);
        // A kept ring ends the work here, before the costly derivation and the request to the
        // server.
        if (!fresh) {
            const auto kept = co_await ring.read();
            if (kept || gone(self)) co_return;
        }
        // Built outside the co_await expression: GCC 12 mishandles temporaries inside one.
        BackupKeyring::AccountHalf supplier = [self] { return halfForRing(self.data()); };
        QCoro::Task<void> making = ring.make(std::move(code), std::move(supplier));
        co_await std::move(making);
    } catch (const std::exception& error) {
        // The ring entry is written only after the derivation and the server's answer, so a
        // failure in either leaves the stored ring as it was and a later call can start over.
        consoleLine(kArea, QStringLiteral("Backup key not made yet: ") + errorText(error));
    }
}

QCoro::Task<std::optional<QByteArray>> BackupKeyed::makeKeyedBackup(Session& session, bool media) {
    QPointer<Session> self(&session);
    const auto ring = co_await backupRing(session).read();
    // The ring holds the finished key, so sealing needs neither the code nor the account half
    // again.
    if (!ring || gone(self)) co_return std::nullopt;
    Json payload = co_await session.store().exportAll(media);
    if (gone(self)) co_return std::nullopt;
    const std::optional<Json> vault = co_await BackupVault::vaultForBackup(session, media);
    if (gone(self)) co_return std::nullopt;
    // Added to the payload before sealing, so the vault section is encrypted with everything else.
    if (vault) payload["vault"] = *vault;
    // The ring's own salt and costs go into the file, because open has to derive the same key from
    // them.
    co_return co_await BackupKeys::seal(std::move(payload), ring->key, session.account().userId(), ring->iterations,
                                        media, ring->memory, ring->salt, session.account().username());
}

QCoro::Task<qint64> BackupKeyed::restoreKeyedBackup(Session& session, QByteArray bytes, QString code) {
    QPointer<Session> self(&session);
    const std::optional<QByteArray> half = co_await backupServerHalf(session);
    // Checked before the file is opened: without the account half no code could give the key, so
    // the Argon2id work would be wasted.
    if (!half) throw BackupNoKeyException();
    if (gone(self)) co_return 0;
    Json payload = co_await BackupKeys::open(std::move(bytes), std::move(code), *half);
    if (gone(self)) co_return 0;
    if (const Json* vault = json::find(payload, "vault"); vault && vault->is_object()) {
        QCoro::Task<qint64> restoring = BackupVault::restoreVault(session, *vault);
        co_await std::move(restoring);
        // A session that ended gives 0 even when its vault section has already been restored.
        if (gone(self)) co_return 0;
    }
    co_return co_await session.restoreData(std::move(payload));
}
