// "Chat backup": making a password backup file and saving it where the user likes, restoring any backup
// file (password or keyed), and the automatic backups below. It also owns the password dialog that the
// automatic-backup section borrows and the texts of sizes and restore results.
#pragma once

#include <QCoro/QCoroTask>
#include <QDate>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class Session;

namespace backup_screen {

// "Restored 2 messages and 1 photo or file.", "Nothing new: ..." and the like; with files that could not
// be written here, a sentence that says how many.
QString restoredLine(qint64 messages, qint64 files, qint64 notWritten = 0);
// "1.5 MB" from 1,048,576 bytes on, else whole KB rounded up ("0 KB", "1 KB", "1024 KB").
QString sizeLabelOf(qint64 bytes);
// The name the save dialog proposes: "messaging-" + username + "-" + the date + ".msgbackup"; the
// username is made safe for a file name.
QString fileNameFor(const QString& username, const QDate& date);

}  // namespace backup_screen

// The file dialogs the backup screens open; tests put their own answers in.
struct BackupDialogs {
    // A file to open, the dialog starting in the given folder (the home folder when it is empty or gone);
    // empty when cancelled.
    static inline std::function<QString(QWidget* context, QString start)> pickFile;
    // Where to save a file of the proposed name; empty when cancelled.
    static inline std::function<QString(QWidget* context, QString proposedName)> saveAs;
    // A folder, starting in the given one; empty when cancelled.
    static inline std::function<QString(QWidget* context, QString start)> pickFolder;

    static QString pick(QWidget* context, const QString& start = {});
    static QString save(QWidget* context, const QString& proposedName);
    static QString folder(QWidget* context, const QString& start);
};

// The backup password dialog: with confirm it explains the password and asks it twice. The password, or
// nothing when cancelled.
QCoro::Task<std::optional<QString>> askBackupPassword(QWidget* context, bool confirm);

// Restores a password backup file into the session's account: asks before taking another account's
// backup, then asks its password, and restores under the busy dialog. The messages added, or nothing when
// the user stopped or it failed (the failure is shown).
QCoro::Task<std::optional<qint64>> restorePasswordFile(QWidget* context, Session& session, QByteArray bytes);

// Writes a copy of a backup file where the user chooses; the toast says whether it was saved. True when
// the file was written and synced.
QCoro::Task<bool> saveBackupAs(QWidget* context, QByteArray bytes, QString proposedName);

class BackupScreen : public QWidget {
    Q_OBJECT
public:
    explicit BackupScreen(Session& session, QWidget* parent = nullptr);

    bool includeFiles() const { return m_files; }

    // "Create backup": password, the file made, the save dialog and the file written.
    QCoro::Task<void> create();
    // "Restore from a backup": a file picked and restored by its kind.
    QCoro::Task<void> restore();

private:
    QPointer<Session> m_session;
    bool m_files = true;
};
