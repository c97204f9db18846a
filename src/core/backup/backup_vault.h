// The hidden-chat vault in keyed backups: a copy of the vault key pair sealed under the vault PIN,
// kept in the secure key-value store ("vaultbk:" + local account id) as {"pub", "salt", "priv"}, so that
// keyed backups can carry the vault whether or not it is open; and the restore of a vault section.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "core/base/json.h"

class Session;

class BackupVault {
public:
    // The secure entry of the vault key copy.
    static QString copyName(const Session& session);
    // Writes the key copy while the vault is open, unless one for the current vault is kept already;
    // with fresh always. Never fails: a failure is printed.
    static QCoro::Task<void> keepVaultForBackups(Session& session, QString pin, bool fresh = false);
    // The "vault" section of a keyed backup: {"key": the copy} and the store's vault export; nothing
    // without a vault or a copy of the current vault.
    static QCoro::Task<std::optional<Json>> vaultForBackup(Session& session, bool media);
    // Imports a vault section; a device without a vault takes the section's vault as its own. Gives the
    // number of hidden rows added, 0 when the section is malformed or belongs to another vault.
    static QCoro::Task<qint64> restoreVault(Session& session, Json vault);
};
