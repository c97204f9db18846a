// Automatic backups of one account: password backups daily or weekly under a password given once, and keyed
// backups at most hourly (with photos and files at most daily) while the program is in the front. The
// newest few of each kind are kept in the backup folder.
#pragma once

#include <functional>
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/json.h"

class Account;
class LocalStore;
class Session;

// What automatic backups need of the signed-in account; the session gives the real one, tests a double.
class AutoBackupSource {
public:
    virtual ~AutoBackupSource() = default;
    virtual QString username() const = 0;
    // The server's host (with ":" and the port when one is given).
    virtual QString server() const = 0;
    virtual qint64 userId() const = 0;
    // Meta "autobackup".
    virtual QCoro::Task<std::optional<Json>> readRecord() = 0;
    virtual QCoro::Task<void> writeRecord(Json record) = 0;
    // The secure entry holding the password of password backups.
    virtual QCoro::Task<std::optional<QString>> readPassword() = 0;
    virtual QCoro::Task<void> writePassword(QString password) = 0;
    virtual QCoro::Task<void> removePassword() = 0;
    virtual QCoro::Task<QByteArray> makePasswordBackup(QString password, bool files) = 0;
    // Nothing when the account has no key ring.
    virtual QCoro::Task<std::optional<QByteArray>> makeKeyedBackup(bool media) = 0;
    virtual QCoro::Task<QString> defaultDir() = 0;
};

class AutoBackup : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kFailed = "The last automatic backup didn't work: ";
    static constexpr qint64 kKeyedGap = 3540;        // s between keyed backups
    static constexpr qint64 kMediaGap = 23 * 3600;   // s between keyed backups with photos and files
    static constexpr qsizetype kKeep = 3;            // password files, and keyed files without media
    static constexpr qsizetype kKeepMedia = 2;

    explicit AutoBackup(std::unique_ptr<AutoBackupSource> source, QObject* parent = nullptr);
    ~AutoBackup() override;

    // The session's automatic backups, made on first use and kept as long as the session lives.
    static AutoBackup* autoBackupFor(Session& session);
    // The secure entry that keeps the password of an account's password backups.
    static QString passwordKey(const QString& accountId);
    // The folder an account's store has its automatic backups set to go to, or nothing for the default
    // one (also when the record cannot be read).
    static QCoro::Task<std::optional<QString>> dirIn(LocalStore& store);
    // Deletes every automatic backup file of the account, of each kind, from the folder given and from the
    // default folder, with what a crash left half-written. Never fails.
    static QCoro::Task<void> removeFilesOf(Account account, std::optional<QString> dir);

    QCoro::Task<void> load();
    // Whether a password backup is due now.
    bool due() const;
    QCoro::Task<void> runIfDue();
    // One password backup: the file's path, or nothing when none was made.
    QCoro::Task<std::optional<QString>> run();
    // One keyed backup: the file's path, or nothing when none was made.
    QCoro::Task<std::optional<QString>> runKeyed();
    // The newest keyed backup of this account in the folder: its bytes and when it was made.
    QCoro::Task<std::optional<std::pair<QByteArray, QDateTime>>> newestKeyed(bool media = false);
    // The bytes of the last file written (of password backups alone, with password); nothing when there
    // is none or it is gone.
    QCoro::Task<std::optional<QByteArray>> latest(bool password = false);

    QCoro::Task<void> turnOn(QString every, QString password);
    QCoro::Task<void> turnOff();
    QCoro::Task<void> setEvery(std::optional<QString> every);
    QCoro::Task<void> setFiles(bool on);
    QCoro::Task<void> setDir(std::optional<QString> path);
    QCoro::Task<bool> hasPassword();
    // The chosen folder, else the default one.
    QCoro::Task<QString> folder();

    // File name beginnings: keyed backups without media, keyed backups with media, password backups. Each
    // names the account by its username and server.
    QString prefix() const;
    QString mediaPrefix() const;
    QString passwordPrefix() const;
    static QString _stamp(const QDateTime& time);
    // The server part of the names: the host, with ":" and the port when the address gives one.
    static QString serverPart(const QString& server);

    const std::optional<QString>& every() const { return every_; }
    bool files() const { return files_; }
    const std::optional<QString>& dir() const { return dir_; }
    const std::optional<QDateTime>& last() const { return last_; }
    const std::optional<QDateTime>& media() const { return media_; }
    // End of the last password backup; password backups are scheduled from this alone.
    const std::optional<QDateTime>& passwordLast() const { return passwordLast_; }
    // Size and full path of the last password backup file.
    const std::optional<qint64>& passwordBytes() const { return passwordBytes_; }
    const std::optional<QString>& passwordPath() const { return passwordPath_; }
    const std::optional<qint64>& bytes() const { return bytes_; }
    const std::optional<QString>& path() const { return path_; }
    const std::optional<QString>& error() const { return error_; }
    bool running() const { return running_; }
    bool loaded() const { return loaded_; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> saveRecord();
    // Loads the record, applies the change, saves it and tells the listeners.
    QCoro::Task<void> changeSetting(std::function<void()> apply);
    Json recordNow() const;
    void takeRecord(const Json& record);
    QString accountPart() const;
    QCoro::Task<void> keepNewest(QString folder, QString prefix, qsizetype keep);
    void _failed(const std::exception& error);

    std::unique_ptr<AutoBackupSource> source_;
    std::optional<QString> every_;
    bool files_ = true;
    std::optional<QString> dir_;
    std::optional<QDateTime> last_;
    std::optional<QDateTime> media_;
    std::optional<QDateTime> passwordLast_;
    std::optional<qint64> passwordBytes_;
    std::optional<QString> passwordPath_;
    QSet<QString> renamedIn_;  // folders whose files of earlier names were renamed
    std::optional<qint64> bytes_;
    std::optional<QString> path_;
    std::optional<QString> error_;
    bool running_ = false;
    bool loaded_ = false;
};
