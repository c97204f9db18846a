/*
 * Decides when an account's password and keyed backups may run, has the source make the bytes,
 * writes them under a stamped name and prunes older files. The members hold the state and are
 * mirrored in one JSON record: load() fills them from it, and the operations that change them
 * await load() first and save afterwards. run() and runKeyed() share running_, so one keeps the
 * other out. The object can be destroyed while a coroutine is suspended, so each coroutine checks
 * a QPointer to itself before it touches members again.
 */
#include "core/backup/auto_backup.h"

#include <QHash>
#include <QPointer>
#include <QUrl>
#include <cmath>

#include "core/backup/auto_backup_io.h"
#include "core/backup/backup_keyed.h"
#include "core/backup/backup_keys.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/net/account.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"

namespace {

// SessionSource and dirIn share this meta key, so the chosen folder can be read from a store
// without building an AutoBackup.
constexpr const char* kRecord = "autobackup";
// The beginnings of the three kinds of file names, before the account's part.
constexpr const char* kKeyedKind = "quilvaret-auto-";
constexpr const char* kMediaKind = "quilvaret-media-";
constexpr const char* kPasswordKind = "quilvaret-password-";

// The account's part of the file names: username and server, each made safe, each followed by "-".
QString namePart(const QString& username, const QString& server) {
    // safePart lets no "-" through, so each "-" after the kind separates parts. "ann" on
    // "example.org:8443" gives "ann-example.org_8443-".
    return auto_backup_io::safePart(username) + QStringLiteral("-") + auto_backup_io::safePart(server) +
           QStringLiteral("-");
}

// The same part as earlier versions wrote it, with the server's ":" and any other sign percent-encoded.
QString encodedNamePart(const QString& username, const QString& server) {
    // Needed to find files that already exist: here "example.org:8443" becomes
    // "example.org%3A8443". For plain names both parts come out the same.
    return auto_backup_io::encodedPart(username) + QStringLiteral("-") + auto_backup_io::encodedPart(server) +
           QStringLiteral("-");
}

// removeFilesOf and folder() loop over this list. A kind missing here would neither be deleted
// with the account nor be renamed.
constexpr const char* kKinds[] = {kKeyedKind, kMediaKind, kPasswordKind};

// A value that is no string or no valid ISO time counts as no time, so a damaged field doesn't
// throw.
std::optional<QDateTime> parseTime(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    QDateTime time = QDateTime::fromString(QString::fromStdString(value.get<std::string>()), Qt::ISODateWithMs);
    if (!time.isValid()) return std::nullopt;
    return time.toLocalTime();
}

// Stored in UTC, so the record keeps its meaning when the time zone changes: 14:30 at +02:00 is
// written as 12:30Z, and parseTime turns it back into local time.
Json timeJson(const std::optional<QDateTime>& time) {
    if (!time) return nullptr;
    return time->toUTC().toString(Qt::ISODateWithMs).toStdString();
}

Json textJson(const std::optional<QString>& text) {
    if (!text) return nullptr;
    return text->toStdString();
}

// The signed-in session as the source of automatic backups.
class SessionSource : public AutoBackupSource {
public:
    explicit SessionSource(Session& session) : session_(&session) {}

    QString username() const override { return session_->account().username(); }
    // Reduced to host and port, so the scheme or path of the address doesn't alter the file names.
    QString server() const override { return AutoBackup::serverPart(session_->account().server()); }
    qint64 userId() const override { return session_->account().userId(); }

    QCoro::Task<std::optional<Json>> readRecord() override {
        co_return co_await session_->store().meta(QString::fromLatin1(kRecord));
    }
    QCoro::Task<void> writeRecord(Json record) override {
        co_await session_->store().setMeta(QString::fromLatin1(kRecord), std::move(record));
    }
    QCoro::Task<std::optional<QString>> readPassword() override {
        // The password goes through the secure store under a key of its own account and is never
        // part of the JSON record.
        co_return co_await session_->secureStore()->read(pwKey());
    }
    QCoro::Task<void> writePassword(QString password) override {
        co_await session_->secureStore()->write(pwKey(), std::move(password));
    }
    QCoro::Task<void> removePassword() override { co_await session_->secureStore()->remove(pwKey()); }
    QCoro::Task<QByteArray> makePasswordBackup(QString password, bool files) override {
        co_return co_await session_->makeBackup(std::move(password), files);
    }
    QCoro::Task<std::optional<QByteArray>> makeKeyedBackup(bool media) override {
        co_return co_await BackupKeyed::makeKeyedBackup(*session_, media);
    }
    QCoro::Task<QString> defaultDir() override { co_return co_await auto_backup_io::defaultDir(); }

private:
    QString pwKey() const { return AutoBackup::passwordKey(session_->account().id()); }

    // Not owned: the session is the parent of the AutoBackup that owns this source.
    QPointer<Session> session_;
};

// Maps a session's address to its AutoBackup. The table owns nothing; the guarded pointers turn
// null when the object goes.
QHash<const QObject*, QPointer<AutoBackup>>& perSession() {
    static QHash<const QObject*, QPointer<AutoBackup>> table;
    return table;
}

}  // namespace

AutoBackup::AutoBackup(std::unique_ptr<AutoBackupSource> source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {}

AutoBackup::~AutoBackup() = default;

AutoBackup* AutoBackup::autoBackupFor(Session& session) {
    auto& table = perSession();
    if (AutoBackup* found = table.value(&session)) return found;
    // A child of the session: it lives exactly as long as the session object.
    auto* made = new AutoBackup(std::make_unique<SessionSource>(session), &session);
    table.insert(&session, made);
    // Only the address is captured. The signal can arrive while the session is being destroyed,
    // and the lambda uses the key for the lookup without dereferencing it.
    const QObject* key = &session;
    QObject::connect(made, &QObject::destroyed, [key] { perSession().remove(key); });
    return made;
}

QString AutoBackup::passwordKey(const QString& accountId) {
    return QStringLiteral("autobackup.pw:") + accountId;
}

QString AutoBackup::serverPart(const QString& server) {
    const QUrl url(server);
    if (url.host().isEmpty()) return server;
    return url.port() >= 0 ? url.host() + QStringLiteral(":") + QString::number(url.port()) : url.host();
}

QCoro::Task<std::optional<QString>> AutoBackup::dirIn(LocalStore& store) {
    try {
        const std::optional<Json> record = co_await store.meta(QString::fromLatin1(kRecord));
        const Json* dir = record ? json::find(*record, "dir") : nullptr;
        // recordNow writes null when the default folder is in use, so only a string counts as a
        // chosen folder.
        if (dir && dir->is_string()) co_return QString::fromStdString(dir->get<std::string>());
    } catch (const std::exception&) {
        // An unreadable record counts as the default folder.
    }
    co_return std::nullopt;
}

// The account and folder are taken by value so that they outlive the suspensions. Three kinds
// times two name parts give six prefixes, each tried in at most two folders.
QCoro::Task<void> AutoBackup::removeFilesOf(Account account, std::optional<QString> dir) {
    const QString server = serverPart(account.server());
    const QStringList parts{namePart(account.username(), server), encodedNamePart(account.username(), server)};
    QStringList folders;
    if (dir) folders << *dir;
    try {
        const QString standard = co_await auto_backup_io::defaultDir();
        // When the chosen folder is the default one, it is searched once. If the default can't be
        // found, the given folder is still cleared.
        if (!folders.contains(standard)) folders << standard;
    } catch (const std::exception&) {
    }
    QStringList prefixes;
    for (const char* kind : kKinds)
        for (const QString& part : parts) prefixes << QString::fromLatin1(kind) + part;
    for (const QString& folder : std::as_const(folders))
        for (const QString& prefix : prefixes) co_await auto_backup_io::removeAll(folder, prefix);
}

QString AutoBackup::accountPart() const { return namePart(source_->username(), source_->server()); }

QString AutoBackup::prefix() const { return QString::fromLatin1(kKeyedKind) + accountPart(); }
QString AutoBackup::mediaPrefix() const { return QString::fromLatin1(kMediaKind) + accountPart(); }
QString AutoBackup::passwordPrefix() const { return QString::fromLatin1(kPasswordKind) + accountPart(); }

QString AutoBackup::_stamp(const QDateTime& time) { return auto_backup_io::stamp(time); }

// Takes the fields in order. A wrong type in "every", "dir", "bytes", "path" or "error" ends the
// reading there: members already set keep their new values, later ones stay as they were.
void AutoBackup::takeRecord(const Json& record) {
    if (!record.is_object()) return;
    // A missing key reads as null, which clears the member instead of stopping.
    auto value = [&](const char* key) { return record.contains(key) ? record.at(key) : Json(); };
    const auto text = [](const Json& v, std::optional<QString>& into) {
        if (v.is_null()) {
            into.reset();
            return true;
        }
        if (!v.is_string()) return false;
        into = QString::fromStdString(v.get<std::string>());
        return true;
    };
    if (!text(value("every"), every_)) return;
    // Only a JSON true switches this on. A record without the key gives false, although the member
    // starts as true.
    files_ = value("files") == Json(true);
    if (!text(value("dir"), dir_)) return;
    last_ = parseTime(value("last"));
    media_ = parseTime(value("media"));
    const Json bytes = value("bytes");
    if (bytes.is_null()) {
        bytes_.reset();
    } else if (bytes.is_number()) {
        // Fractions are cut off, so 1234.9 becomes 1234. The check for a finite number comes
        // before the cast, which has no defined result for infinity.
        const double whole = std::trunc(bytes.get<double>());
        if (!std::isfinite(whole)) return;
        bytes_ = static_cast<qint64>(whole);
    } else {
        return;
    }
    if (!text(value("path"), path_)) return;
    if (!text(value("error"), error_)) return;
    // Records written before password backups kept their own time have none: they count from the last
    // backup of either kind.
    const bool own = record.contains("password_last");
    // The presence of the key decides, not its value: a null "password_last" means no password
    // backup was made yet and doesn't fall back to last_.
    passwordLast_ = own ? parseTime(value("password_last")) : last_;
    const Json ownBytes = value("password_bytes");
    passwordBytes_ = own ? (ownBytes.is_number_integer() ? std::optional<qint64>(ownBytes.get<qint64>()) : std::nullopt)
                         : bytes_;
    // text() leaves the member untouched on a wrong type, so the path is cleared by hand in that
    // case.
    if (!own) passwordPath_ = path_;
    else if (!text(value("password_path"), passwordPath_)) passwordPath_.reset();
}

// Writes each field takeRecord reads, with null for unset ones. Since "password_last" is always
// written, a record saved once no longer takes the fallback for older records. A new persistent
// field has to be added in both methods.
Json AutoBackup::recordNow() const {
    Json record = Json::object();
    record["every"] = textJson(every_);
    record["files"] = files_;
    record["dir"] = textJson(dir_);
    record["last"] = timeJson(last_);
    record["media"] = timeJson(media_);
    record["bytes"] = bytes_ ? Json(*bytes_) : Json(nullptr);
    record["path"] = textJson(path_);
    record["error"] = textJson(error_);
    record["password_last"] = timeJson(passwordLast_);
    record["password_bytes"] = passwordBytes_ ? Json(*passwordBytes_) : Json(nullptr);
    record["password_path"] = textJson(passwordPath_);
    return record;
}

QCoro::Task<void> AutoBackup::load() {
    if (loaded_) co_return;
    // Set before the read, so the record is taken over at most once, even if load() is called
    // again meanwhile or the read fails.
    loaded_ = true;
    QPointer<AutoBackup> self(this);
    try {
        const std::optional<Json> record = co_await source_->readRecord();
        if (!self) co_return;
        if (record) takeRecord(*record);
    } catch (const std::exception&) {
        // An unreadable record leaves the defaults.
    }
    // Sent also when nothing was stored or the read failed, so listeners learn that loading is
    // over.
    if (self) emit changed();
}

// The record is built before the write is awaited; a change made while the write is pending needs
// its own save. Exceptions go to the caller.
QCoro::Task<void> AutoBackup::saveRecord() { co_await source_->writeRecord(recordNow()); }

// Looks at password backups alone; keyed ones don't move this schedule. A first backup is due at
// once.
bool AutoBackup::due() const {
    qint64 period = 0;
    if (every_ == QStringLiteral("daily")) period = 86400;
    else if (every_ == QStringLiteral("weekly")) period = 604800;
    else return false;
    if (!passwordLast_) return true;
    // The hour of slack keeps a daily check from missing its turn: a backup that ended at 08:05 is
    // due again at 08:00 the next day, because 23 h 55 min is more than 82800 s. Weekly ones are
    // due after 601200 s.
    return passwordLast_->secsTo(Clock::now()) >= period - 3600;
}

QCoro::Task<void> AutoBackup::runIfDue() {
    QPointer<AutoBackup> self(this);
    co_await load();
    if (!self || !due()) co_return;
    co_await run();
}

// Changes the member only; the callers save the record afterwards.
void AutoBackup::_failed(const std::exception& error) {
    error_ = QString::fromLatin1(kFailed) + errorText(error);
}

// ours() lists oldest first, so the surplus is at the front: with five names and keep = 3, indexes
// 0 and 1 go. With keep or fewer names nothing is removed. It touches no member, so it needs no
// guard of its own.
QCoro::Task<void> AutoBackup::keepNewest(QString folder, QString prefix, qsizetype keep) {
    const QStringList names = co_await auto_backup_io::ours(folder, prefix);
    for (qsizetype i = 0; i + keep < names.size(); ++i) co_await auto_backup_io::remove(folder, names.at(i));
}

QCoro::Task<std::optional<QString>> AutoBackup::run() {
    QPointer<AutoBackup> self(this);
    co_await load();
    // Needs a schedule but doesn't ask due(), so turnOn gets its first backup right away.
    if (!self || running_ || !every_) co_return std::nullopt;
    std::optional<QString> password;
    try {
        password = co_await source_->readPassword();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    // running_ is tested again because another backup may have begun while the password was being
    // read. No suspension lies between this test and setting the flag.
    if (!self || !password || running_) co_return std::nullopt;
    running_ = true;
    emit changed();
    // Stays empty until the record is saved, so below it also tells whether an error still has to
    // be stored.
    std::optional<QString> made;
    try {
        const QByteArray bytes = co_await source_->makePasswordBackup(*password, files_);
        if (!self) co_return std::nullopt;
        const QString where = co_await folder();
        if (!self) co_return std::nullopt;
        const QString name = passwordPrefix() + _stamp(Clock::now()) + QString::fromLatin1(auto_backup_io::kExtension);
        const QString path = co_await auto_backup_io::save(where, name, bytes);
        if (!self) co_return std::nullopt;
        last_ = Clock::now();
        // last_ is shared with runKeyed, so a password backup also holds back the next keyed one
        // for kKeyedGap seconds. passwordLast_ is what due() counts from.
        passwordLast_ = last_;
        bytes_ = bytes.size();
        path_ = path;
        passwordBytes_ = bytes_;
        passwordPath_ = path_;
        error_.reset();
        // Pruning comes after the save, so the new file is one of the three kept and an old one
        // isn't given up for a backup that failed.
        co_await keepNewest(where, passwordPrefix(), kKeep);
        if (!self) co_return std::nullopt;
        co_await saveRecord();
        made = path;
    } catch (const std::exception& error) {
        if (!self) co_return std::nullopt;
        _failed(error);
    }
    if (!self) co_return std::nullopt;
    if (!made) {
        try {
            // Stores the error text. If this fails as well, the text remains in memory for the
            // listeners.
            co_await saveRecord();
        } catch (const std::exception&) {
        }
        if (!self) co_return std::nullopt;
    }
    // Each path on which the object still lives must clear the flag, or no further backup would
    // start.
    running_ = false;
    emit changed();
    co_return made;
}

QCoro::Task<std::optional<QString>> AutoBackup::runKeyed() {
    QPointer<AutoBackup> self(this);
    co_await load();
    if (!self || running_) co_return std::nullopt;
    // One moment serves for the gap checks, the file name and the stored times, so gaps are
    // measured from start to start. run() takes its time at the end instead.
    const QDateTime start = Clock::now();
    if (last_ && last_->secsTo(start) < kKeyedGap) co_return std::nullopt;
    running_ = true;
    emit changed();
    // When media is due, one backup with media replaces the plain one of this round. The gap is
    // 82800 s, and files_ off rules media out.
    const bool withMedia = files_ && (!media_ || media_->secsTo(start) >= kMediaGap);
    std::optional<QString> made;
    bool failed = false;
    try {
        const std::optional<QByteArray> bytes = co_await source_->makeKeyedBackup(withMedia);
        if (!self) co_return std::nullopt;
        // No bytes is not an error: nothing is saved and last_ stays, so the next call may try
        // again at once.
        if (!bytes) {
            running_ = false;
            emit changed();
            co_return std::nullopt;
        }
        const QString where = co_await folder();
        if (!self) co_return std::nullopt;
        const QString name = (withMedia ? mediaPrefix() : prefix()) + _stamp(start) +
                             QString::fromLatin1(auto_backup_io::kExtension);
        const QString path = co_await auto_backup_io::save(where, name, *bytes);
        if (!self) co_return std::nullopt;
        // Moved on only when the file is in place, so an attempt that fails before this doesn't
        // start a new gap.
        last_ = start;
        if (withMedia) media_ = start;
        bytes_ = bytes->size();
        path_ = path;
        error_.reset();
        // Both kinds are pruned in each round, by their own prefixes: two files with media and
        // three without can stand side by side.
        co_await keepNewest(where, mediaPrefix(), kKeepMedia);
        if (!self) co_return std::nullopt;
        co_await keepNewest(where, prefix(), kKeep);
        if (!self) co_return std::nullopt;
        co_await saveRecord();
        made = path;
    } catch (const std::exception& error) {
        if (!self) co_return std::nullopt;
        _failed(error);
        failed = true;
    }
    if (!self) co_return std::nullopt;
    if (failed) {
        try {
            co_await saveRecord();
        } catch (const std::exception&) {
        }
        if (!self) co_return std::nullopt;
    }
    running_ = false;
    emit changed();
    co_return made;
}

// Walks from the newest name back to the first file that belongs to the account. It doesn't load
// the record, so load() must have run for a chosen folder to be used.
QCoro::Task<std::optional<std::pair<QByteArray, QDateTime>>> AutoBackup::newestKeyed(bool media) {
    QPointer<AutoBackup> self(this);
    const QString where = co_await folder();
    if (!self) co_return std::nullopt;
    const QString start = media ? mediaPrefix() : prefix();
    const QStringList names = co_await auto_backup_io::ours(where, start);
    if (!self) co_return std::nullopt;
    const qint64 account = source_->userId();
    for (qsizetype i = names.size() - 1; i >= 0; --i) {
        const QString path = where + QStringLiteral("/") + names.at(i);
        const std::optional<QByteArray> bytes = co_await auto_backup_io::read(path);
        if (!self) co_return std::nullopt;
        // The file vanished between listing and reading; the next older one is tried.
        if (!bytes) continue;
        const auto header = BackupKeys::header(*bytes);
        // The name alone doesn't settle the owner: usernames "a-b" and "a_b" give the same prefix.
        // The account number in the header decides.
        if (!header || !header->account.is_number_integer() || header->account.get<qint64>() != account) continue;
        co_return std::make_pair(*bytes, header->made.value_or(Clock::now()));
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> AutoBackup::latest(bool password) {
    const std::optional<QString>& kept = password ? passwordPath_ : path_;
    if (!kept) co_return std::nullopt;
    // Copied before the wait, because a backup running meanwhile may change the member that kept
    // refers to.
    const QString path = *kept;
    co_return co_await auto_backup_io::read(path);
}

QCoro::Task<QString> AutoBackup::folder() {
    QPointer<AutoBackup> self(this);
    QString where;
    if (dir_) where = *dir_;
    else where = co_await source_->defaultDir();
    if (!self || renamedIn_.contains(where)) co_return where;
    // Marked before renaming, so each folder is done once per object and an overlapping call
    // doesn't start over.
    renamedIn_.insert(where);
    // Files named the earlier way take today's names, so retention and the restore offer see them.
    const QString old = encodedNamePart(source_->username(), source_->server());
    const QString now = accountPart();
    for (const char* kind : kKinds)
        co_await auto_backup_io::renamePrefix(where, QString::fromLatin1(kind) + old, QString::fromLatin1(kind) + now);
    co_return where;
}

QCoro::Task<bool> AutoBackup::hasPassword() {
    const std::optional<QString> password = co_await source_->readPassword();
    co_return password.has_value();
}

QCoro::Task<void> AutoBackup::turnOn(QString every, QString password) {
    QPointer<AutoBackup> self(this);
    co_await load();
    if (!self) co_return;
    // The password is stored before the schedule is set: if this throws, every_ stays as it was,
    // and run() below can read the password back.
    co_await source_->writePassword(std::move(password));
    if (!self) co_return;
    every_ = every;
    error_.reset();
    co_await saveRecord();
    if (!self) co_return;
    emit changed();
    co_await run();
}

QCoro::Task<void> AutoBackup::turnOff() {
    QPointer<AutoBackup> self(this);
    co_await load();
    if (!self) co_return;
    // Cleared before the first wait that follows, so a run() starting meanwhile finds no schedule
    // and returns. Existing files stay, and keyed backups go on since they don't look at every_.
    every_.reset();
    error_.reset();
    co_await source_->removePassword();
    if (!self) co_return;
    co_await saveRecord();
    if (self) emit changed();
}

QCoro::Task<void> AutoBackup::changeSetting(std::function<void()> apply) {
    QPointer<AutoBackup> self(this);
    co_await load();
    if (!self) co_return;
    // Applied after load(), because takeRecord sets these members too and would undo a change made
    // before it.
    apply();
    co_await saveRecord();
    if (self) emit changed();
}

QCoro::Task<void> AutoBackup::setEvery(std::optional<QString> every) {
    // The raw this is fine here: changeSetting calls the function only after its own check that
    // the object lives. Unlike turnOn and turnOff, this leaves the stored password alone and
    // starts no backup.
    std::function<void()> apply = [this, every] { every_ = every; };
    co_await changeSetting(apply);
}

QCoro::Task<void> AutoBackup::setFiles(bool on) {
    // Affects both kinds: password backups get the flag passed on, keyed ones may include media
    // only while it is on.
    std::function<void()> apply = [this, on] { files_ = on; };
    co_await changeSetting(apply);
}

QCoro::Task<void> AutoBackup::setDir(std::optional<QString> path) {
    // Moves no files. Backups in the former folder stay there and are no longer pruned, since
    // keepNewest works in the current folder.
    std::function<void()> apply = [this, path] { dir_ = path; };
    co_await changeSetting(apply);
}
