// The file operations of automatic backups: the default backup folder, writing a backup so that a
// half-written file never carries the final name, listing and removing this account's backup files, and
// reading one back.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

namespace auto_backup_io {

inline constexpr const char* kExtension = ".msgbackup";

// Writes bytes to dir/name + ".part", flushes and syncs it, then renames it to dir/name; the folder and its
// missing parents are made first. Gives the full path. A failure propagates (std::runtime_error); a ".part"
// file left behind is never listed.
QCoro::Task<QString> save(QString dir, QString name, QByteArray bytes);
// All of the file's bytes, or nothing when no file is there; a file that cannot be read propagates.
QCoro::Task<std::optional<QByteArray>> read(QString path);
// Deletes dir/name; any failure is ignored.
QCoro::Task<void> remove(QString dir, QString name);
// The names (not paths) of our backup files directly in dir that begin with prefix, oldest first by the
// moment each stamp stands for (stampMoment), names breaking ties. Only plain files named prefix + stamp +
// ".msgbackup" count. Empty when dir does not exist; a listing failure propagates.
QCoro::Task<QStringList> ours(QString dir, QString prefix);
// Deletes every file directly in dir named as ours() lists them, and those names with ".part" after them
// (left by a crash while writing). Never fails.
QCoro::Task<void> removeAll(QString dir, QString prefix);
// The default backup folder: "Quilvaret" in the user's documents folder.
QCoro::Task<QString> defaultDir();
// Moves the ".msgbackup" files directly in from into to, leaving any whose name is taken there; deletes
// from when it is left empty. Never fails.
QCoro::Task<void> moveOldBackups(QString from, QString to);

// The stamp of a file name: the local time as year-MM-dd-HHmmsszzz (year without padding).
QString stamp(const QDateTime& time);
// Whether text is a stamp as made above.
bool isStamp(const QString& text);
// The moment a stamp stands for, given when its file was last written. Earlier versions wrote the time
// in UTC in the same form, so a stamp is read in UTC when the file was written shortly after that
// reading (within kWrittenWithin) and nearer to it than to the local one; otherwise it is read as local
// time, where the file's time also picks between the two readings of an hour the clock turned back.
// Nothing when text is not a stamp.
inline constexpr qint64 kWrittenWithin = 6 * 3600;  // s
std::optional<QDateTime> stampMoment(const QString& text, const QDateTime& written);
// A name part made from outside text (a username, a server's host and port) that reads as that text and is
// safe in a file name: letters, digits, "_" and "." stay, and every other character (the port's ":", slashes,
// "-", "%", spaces, control characters) becomes "_", so no path separator is left and the part cannot
// run into the next one. Always used inside a longer name, so a part of dots is no path of its own.
QString safePart(const QString& text);
// The part as earlier versions wrote it (every byte but ASCII letters, digits, "_" and "." as "%" and two
// hex digits); only to find their files.
QString encodedPart(const QString& text);
// Renames the files ours(dir, from) lists to the same names with `to` in place of `from`, leaving any
// whose new name is taken. Never fails.
QCoro::Task<void> renamePrefix(QString dir, QString from, QString to);

}  // namespace auto_backup_io
