/*
 * Handles the backup files on disk: builds and interprets the stamped names, and saves, lists,
 * renames and deletes the files. ours() and removeAll() accept only a prefix, then a stamp, then
 * the ending, so other files in the same folder are left alone. save() writes under a ".part" name
 * first, which ours() doesn't list, while removeAll() clears such leftovers too. ours() sorts by
 * the moment stampMoment works out, and retention and restoring rely on that order.
 */
#include "core/backup/auto_backup_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimeZone>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/base/private_files.h"

namespace auto_backup_io {

namespace {

std::runtime_error failure(const QString& what, const QString& path) {
    return std::runtime_error((what + QStringLiteral(" ") + path).toStdString());
}

QString joined(const QString& dir, const QString& name) {
    return QDir(dir).filePath(name);
}

// Writes the whole file and waits until its bytes are on the disk.
void writeSynced(const QString& path, const QByteArray& bytes) {
    // Truncating lets a ".part" file left by an interrupted save be written anew from its start.
    const int fd = private_files::openForWriting(path, O_TRUNC);
    if (fd < 0) throw failure(QStringLiteral("Couldn't create"), path);
    const bool written = private_files::writeAll(fd, QByteArrayView(bytes));
    // Closed even when writing failed, so the descriptor isn't leaked; close() can itself report a
    // late write error.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || !private_files::syncFile(path)) throw failure(QStringLiteral("Couldn't write"), path);
}

}  // namespace

// 5 March 2024, 14:07:09.042 gives "2024-03-05-140709042". The local time is written without its
// offset, which is why stampMoment has to work out the moment.
QString stamp(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    return QStringLiteral("%1-%2-%3-%4%5%6%7")
        .arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.second(), 2, 10, QLatin1Char('0'))
        .arg(t.msec(), 3, 10, QLatin1Char('0'));
}

bool isStamp(const QString& text) {
    // Checks the shape only; "2024-13-40-999999999" passes and is turned down by stampMoment. \z
    // is used because "$" would also accept a newline at the end.
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9]{1,6}-[0-9]{2}-[0-9]{2}-[0-9]{9}\\z"));
    return pattern.match(text).hasMatch();
}

// Tries the stamp as local time and as UTC and picks the reading closest to when the file was
// written. Nothing is returned for a bad shape or a date or time that doesn't exist.
std::optional<QDateTime> stampMoment(const QString& text, const QDateTime& written) {
    if (!isStamp(text)) return std::nullopt;
    const QStringList parts = text.split(QLatin1Char('-'));
    const QString run = parts.at(3);
    const QDate date(parts.at(0).toInt(), parts.at(1).toInt(), parts.at(2).toInt());
    // The nine digits are cut as 2, 2, 2 and 3: "140709042" is 14:07:09.042.
    const QTime time(run.mid(0, 2).toInt(), run.mid(2, 2).toInt(), run.mid(4, 2).toInt(), run.mid(6, 3).toInt());
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    const QDateTime asUtc(date, time, QTimeZone::utc());

    // The local readings: the moments whose local time is the stamp, one or, where the clock turned back,
    // two. The offsets in force around it are tried.
    QList<QDateTime> local;
    for (const qint64 shift : {-86400, 0, 86400}) {
        const int offset = asUtc.addSecs(shift).toLocalTime().offsetFromUtc();
        const QDateTime moment = asUtc.addSecs(-offset);
        const QDateTime shown = moment.toLocalTime();
        // An offset counts only if the moment it gives shows the stamp's own time again. When
        // clocks go back from +02:00 to +01:00, 02:30 fits both 00:30Z and 01:30Z, and both are
        // kept. On ordinary days the three tries agree and contains() drops the repeats.
        if (shown.date() == date && shown.time() == time && !local.contains(moment)) local.append(moment);
    }
    std::sort(local.begin(), local.end());
    // A time the clock skipped forward over is never written; read it with the offset before the skip.
    if (local.isEmpty()) local.append(asUtc.addSecs(-asUtc.addSecs(-86400).toLocalTime().offsetFromUtc()));

    std::optional<QDateTime> best;
    qint64 bestGap = 0;
    QList<QDateTime> readings = local;
    readings.append(asUtc);
    for (const QDateTime& reading : readings) {
        // Positive when the file was written after the moment in its name.
        const qint64 gap = reading.secsTo(written);
        // The name is made before the bytes are written; a minute allows for clocks that disagree.
        if (gap < -60 || gap > kWrittenWithin) continue;
        // The comparison is strict, so on a tie the earlier entry wins, and local readings stand
        // before UTC.
        if (!best || std::abs(gap) < bestGap) {
            best = reading;
            bestGap = std::abs(gap);
        }
    }
    // If no reading fits the file's time, as after a copy that got a new one, the earliest local
    // reading is used. The list can't be empty here.
    return best.value_or(local.first());
}

QString safePart(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // Letters and digits of other scripts stay. Each other unit becomes one "_", so "a-b@c"
        // gives "a_b_c" and a character outside the basic plane gives two.
        const bool keep = (c.isLetterOrNumber() && !c.isSurrogate()) || c == u'_' || c == u'.';
        out += keep ? c : QChar(u'_');
    }
    return out;
}

QString encodedPart(const QString& text) {
    QString out;
    for (const char c : text.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          u == '_' || u == '.';
        if (keep) {
            out += QLatin1Char(c);
        } else {
            // The first "%" stays and "%1" takes two hex digits. Encoding goes by UTF-8 byte, so
            // ":" becomes "%3A" and "é" becomes "%C3%A9".
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return out;
}

QCoro::Task<void> renamePrefix(QString dir, QString from, QString to) {
    if (from == to) co_return;
    QStringList names;
    try {
        names = co_await ours(dir, from);
    } catch (const std::exception&) {
        // A folder that can't be listed keeps its names; renaming is no reason to fail a backup.
        co_return;
    }
    for (const QString& name : std::as_const(names)) {
        const QString target = joined(dir, to + name.mid(from.size()));
        // An existing file is never replaced; the one with the former name then stays as well.
        if (QFileInfo::exists(target)) continue;
        QFile::rename(joined(dir, name), target);
    }
}

QCoro::Task<QString> save(QString dir, QString name, QByteArray bytes) {
    // The name must be a single path component, otherwise the file could land outside dir.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        throw failure(QStringLiteral("Not a file name:"), name);
    if (!QDir().mkpath(dir)) throw failure(QStringLiteral("Couldn't create the folder"), dir);
    const QString target = joined(dir, name);
    // Placed beside the target, so the rename stays within one folder.
    const QString part = target + QStringLiteral(".part");
    // The bytes must be on the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    writeSynced(part, bytes);
    // rename(2) replaces an existing file of that name in one step.
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0)
        throw failure(QStringLiteral("Couldn't rename"), part);
    // Syncs the folder entry too, so that the new name itself lasts through a crash.
    private_files::syncFolder(dir);
    co_return target;
}

// A missing file gives nothing, one that can't be opened throws, and an empty file gives empty
// bytes.
QCoro::Task<std::optional<QByteArray>> read(QString path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) co_return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw failure(QStringLiteral("Couldn't read"), path);
    co_return file.readAll();
}

QCoro::Task<void> remove(QString dir, QString name) {
    QFile::remove(joined(dir, name));
    co_return;
}

// Returns names oldest first, as keepNewest and newestKeyed expect. A missing folder gives an
// empty list.
QCoro::Task<QStringList> ours(QString dir, QString prefix) {
    const QDir folder(dir);
    if (!folder.exists()) co_return QStringList{};
    const QString ending = QString::fromLatin1(kExtension);
    const QFileInfoList entries =
        folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    // Qt gives an empty list for an unreadable folder as well; throwing keeps that apart from
    // having no backups.
    if (!QFileInfo(dir).isReadable()) throw failure(QStringLiteral("Couldn't list"), dir);
    struct Found {
        std::optional<QDateTime> moment;
        QString name;
    };
    QList<Found> found;
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (!name.startsWith(prefix) || !name.endsWith(ending)) continue;
        // In a short name prefix and ending could overlap, and the length passed to mid() would be
        // negative, which means "to the end".
        if (name.size() < prefix.size() + ending.size()) continue;
        const QString stamped = name.mid(prefix.size(), name.size() - prefix.size() - ending.size());
        if (!isStamp(stamped)) continue;
        if (entry.isSymLink() || !entry.isFile()) continue;
        // A stamp of no real day (month 13) sorts first, so it is the first to go.
        found.append({stampMoment(stamped, entry.lastModified()), name});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.moment != b.moment) return a.moment < b.moment;
        // Equal moments are ordered by name, so the result doesn't depend on the order the folder
        // gave.
        return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
    });
    QStringList names;
    for (const Found& each : std::as_const(found)) names.append(each.name);
    co_return names;
}

// Lists the folder itself instead of calling ours(), because unfinished ".part" files have to go
// too.
QCoro::Task<void> removeAll(QString dir, QString prefix) {
    const QDir folder(dir);
    if (!folder.exists()) co_return;
    const QString ending = QString::fromLatin1(kExtension);
    const QString partEnding = ending + QStringLiteral(".part");
    for (const QFileInfo& entry :
         folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort)) {
        QString name = entry.fileName();
        if (!name.startsWith(prefix)) continue;
        if (name.endsWith(partEnding)) name.chop(partEnding.size());
        else if (name.endsWith(ending)) name.chop(ending.size());
        else continue;
        // Once the ending is cut off, exactly a stamp must follow the prefix; otherwise the file
        // is kept.
        if (!isStamp(name.mid(prefix.size()))) continue;
        QFile::remove(entry.filePath());
    }
}

QCoro::Task<QString> defaultDir() {
    // Linux keeps no synchronised documents folder of its own, so the default is the documents folder's
    // "Quilvaret" and no old folder needs emptying.
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) documents = QDir::homePath();
    // Only the path is worked out here; save() creates the folder when it is needed.
    co_return joined(documents, QStringLiteral("Quilvaret"));
}

QCoro::Task<void> moveOldBackups(QString from, QString to) {
    QDir source(from);
    if (!source.exists()) co_return;
    const QString ending = QString::fromLatin1(kExtension);
    QFileInfoList files;
    for (const QFileInfo& entry : source.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                                                        QDir::Name)) {
        // Goes by the ending alone, without a prefix or stamp check, so backups of different
        // accounts move together.
        if (entry.fileName().endsWith(ending) && !entry.isSymLink()) files.append(entry);
    }
    // Returns before the target is created or the source folder removed.
    if (files.isEmpty()) co_return;
    if (!QDir().mkpath(to)) co_return;
    for (const QFileInfo& entry : files) {
        const QString target = joined(to, entry.fileName());
        if (QFileInfo::exists(target)) continue;
        if (QFile::rename(entry.absoluteFilePath(), target)) continue;
        // The second way when renaming fails: the original is deleted only after the copy
        // succeeded.
        if (QFile::copy(entry.absoluteFilePath(), target)) QFile::remove(entry.absoluteFilePath());
    }
    // rmdir removes only an empty folder, so anything left behind keeps it in place.
    QDir().rmdir(from);
    co_return;
}

}  // namespace auto_backup_io
