// Keyed backups of one signed-in account: its key ring, the account half from the server, and making
// and restoring keyed backup files. Operations on a session, keeping no state besides the secure
// key-value entries.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/backup/backup_keys.h"

class Account;
class SecureKeyValue;
class Session;

// The account has no account half on the server, so no keyed backup can open here.
class BackupNoKeyException : public std::runtime_error {
public:
    BackupNoKeyException() : std::runtime_error(kText) {}
    static constexpr const char* kText =
        "This account has no backup key, so this backup can't be opened here. Sign in with the account that "
        "made it.";
};

class BackupKeyed {
public:
    // The key ring of the session's account; a new handle on each use.
    static BackupKeyring backupRing(const Session& session);
    static BackupKeyring ringOf(std::shared_ptr<SecureKeyValue> secure, const Account& account);
    // The flag a sign-in sets so that the first start of its session offers to restore a backup, named by
    // the local account id; flags set before were named by the user id alone.
    static QString offerFlag(const Account& account);
    static QString oldOfferFlag(const Account& account);
    // Whether the flag was set, under either name; deletes what it found.
    static QCoro::Task<bool> takeOffer(std::shared_ptr<SecureKeyValue> secure, Account account);
    // Deletes every secure entry that opens or makes the account's backups: the key ring, the password of
    // automatic backups and the restore flag, each under every name it had. The files stay.
    static QCoro::Task<void> forgetAccount(std::shared_ptr<SecureKeyValue> secure, Account account);
    // The account half: with make, POST "/me/backup-key" (which makes one when the account has none),
    // otherwise GET. Nothing when the answer carries no key; ApiException propagates.
    static QCoro::Task<std::optional<QByteArray>> backupServerHalf(Session& session, bool make = false);
    // Makes the key ring from the app-lock code unless one is kept already; with fresh always. Never
    // fails: a failure is printed and the next correct unlock tries again.
    static QCoro::Task<void> makeBackupKey(Session& session, QString code, bool fresh = false);
    // The bytes of a new keyed backup (with the vault section when its key copy is kept), or nothing when
    // the account has no key ring.
    static QCoro::Task<std::optional<QByteArray>> makeKeyedBackup(Session& session, bool media);
    // Restores a keyed backup file, its vault section first; gives the number of messages added.
    // BackupNoKeyException without an account half, BackupCodeException for a wrong code,
    // BackupFormatError for bytes that are not a keyed backup.
    static QCoro::Task<qint64> restoreKeyedBackup(Session& session, QByteArray bytes, QString code);
};
