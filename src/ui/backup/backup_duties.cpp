/*
 * Fills in the hooks through which settings, the vault and the home shell reach backups without
 * including them. The shell gets a one-off run, a clock that hands back its own stop function, and
 * a restore offer chained after whatever already ran at the first frame.
 */
#include "ui/backup/backup_duties.h"

#include <QPointer>

#include "core/app/app_state.h"
#include "core/backup/auto_backup.h"
#include "core/backup/backup_clock.h"
#include "core/base/console.h"
#include "core/session/session.h"
#include "ui/backup/backup_restore.h"
#include "ui/backup/backup_screen.h"
#include "ui/backup/vault_screen.h"
#include "ui/safety/panic_recordings.h"
#include "ui/settings/settings_screen.h"
#include "ui/shell/home_shell.h"

namespace {

constexpr const char* kArea = "automatic backups";

// Takes the pointer by value, so a tick that comes after the backup object is gone ends here
// without doing anything.
QCoro::Task<void> keyedRun(QPointer<AutoBackup> backup) {
    if (!backup) co_return;
    co_await backup->runKeyed();
}

}  // namespace

void installBackupScreens() {
    SettingsHooks::backupScreen = [](Session& session) -> QWidget* { return new BackupScreen(session); };
    installVaultScreen();
    // The vault keeps one's own panic recordings under the hidden chats.
    VaultScreen::panicSection = [](Session& session, AppState& state) -> QWidget* {
        return new PanicVaultSection(session, state);
    };
}

void addBackupDuties(HomeDuties& duties) {
    duties.backupIfDue = [](Session& session) { runDetached(AutoBackup::autoBackupFor(session)->runIfDue(), kArea); };
    duties.startBackupClock = [](Session& session) -> std::function<void()> {
        QPointer<AutoBackup> backup(AutoBackup::autoBackupFor(session));
        auto* clock = new BackupClock([backup] { return keyedRun(backup); },
                                      [backup]() -> std::optional<QDateTime> {
                                          return backup ? backup->last() : std::nullopt;
                                      },
                                      {}, std::chrono::hours(1), backup.data());
        clock->start();
        // The stop function may be called late or twice: once the clock is deleted the guard is
        // null and the call returns at once.
        QPointer<BackupClock> guard(clock);
        return [guard] {
            if (!guard) return;
            guard->stop();
            delete guard.data();
        };
    };
    // Copied before being replaced, or the new hook would call itself.
    auto before = duties.afterFirstFrame;
    duties.afterFirstFrame = [before](QWidget* shell, AppState& state, Session& session) {
        if (before) before(shell, state, session);
        runDetached(offerRestoreOnce(shell, session), nullptr);
    };
}
