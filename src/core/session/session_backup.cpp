// The session's password backups and the restore of a backup's account export.
#include <QPointer>

#include "core/backup/backup.h"
#include "core/session/session.h"
#include "core/store/store.h"

QCoro::Task<QByteArray> Session::makeBackup(QString password, bool files) {
    const Json payload = co_await store_.exportAll(files);
    co_return co_await Backup::seal(payload, std::move(password), account_.username());
}

QCoro::Task<qint64> Session::restoreBackup(QByteArray bytes, QString password) {
    Json payload = co_await Backup::open(std::move(bytes), std::move(password));
    co_return co_await restoreData(std::move(payload));
}

QCoro::Task<qint64> Session::restoreData(Json payload) {
    QPointer<Session> self(this);
    try {
        co_await refreshChats();
    } catch (const std::exception&) {
        // Offline: local maps of chats this device does not know yet are passed over.
    }
    if (!self || disposed_) co_return 0;
    // Rows of a chat hidden here are sealed to the vault as they arrive.
    const qint64 added = co_await store_.importAll(std::move(payload), vaultPub_);
    if (!self || disposed_) co_return added;
    co_await loadCachedChats();
    if (!self || disposed_) co_return added;
    co_await loadCallLog();
    if (!self || disposed_) co_return added;
    notifyChanged();
    co_return added;
}

QCoro::Task<void> Session::adoptVault(Json record) {
    const auto pub = json::optString(record, "pub");
    if (!pub) co_return;
    QPointer<Session> self(this);
    co_await store_.setMeta(QStringLiteral("vault"), std::move(record));
    if (!self || disposed_) co_return;
    vaultPub_ = *pub;
    notifyChanged();
}
