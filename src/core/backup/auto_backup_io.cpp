#include "core/backup/auto_backup_io.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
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
    const int fd = private_files::openForWriting(path, O_TRUNC);
    if (fd < 0) throw failure(QStringLiteral("Couldn't create"), path);
    const bool written = private_files::writeAll(fd, QByteArrayView(bytes));
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || !private_files::syncFile(path)) throw failure(QStringLiteral("Couldn't write"), path);
}

}  // namespace

QString stamp(const QDateTime& time) {
    const QDateTime utc = time.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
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
    static const QRegularExpression pattern(QStringLiteral("\\A[0-9]{1,6}-[0-9]{2}-[0-9]{2}-[0-9]{9}\\z"));
    return pattern.match(text).hasMatch();
}

QString safePart(const QString& text) {
    QString out;
    for (const char c : text.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                          u == '_' || u == '.';
        if (keep) {
            out += QLatin1Char(c);
        } else {
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return out;
}

QCoro::Task<QString> save(QString dir, QString name, QByteArray bytes) {
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        throw failure(QStringLiteral("Not a file name:"), name);
    if (!QDir().mkpath(dir)) throw failure(QStringLiteral("Couldn't create the folder"), dir);
    const QString target = joined(dir, name);
    const QString part = target + QStringLiteral(".part");
    writeSynced(part, bytes);
    // rename(2) replaces an existing file of that name in one step.
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(target).constData()) != 0)
        throw failure(QStringLiteral("Couldn't rename"), part);
    private_files::syncFolder(dir);
    co_return target;
}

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

QCoro::Task<QStringList> ours(QString dir, QString prefix) {
    const QDir folder(dir);
    if (!folder.exists()) co_return QStringList{};
    const QString ending = QString::fromLatin1(kExtension);
    const QFileInfoList entries =
        folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    if (!QFileInfo(dir).isReadable()) throw failure(QStringLiteral("Couldn't list"), dir);
    QStringList names;
    for (const QFileInfo& entry : entries) {
        const QString name = entry.fileName();
        if (!name.startsWith(prefix) || !name.endsWith(ending)) continue;
        if (name.size() < prefix.size() + ending.size()) continue;
        if (!isStamp(name.mid(prefix.size(), name.size() - prefix.size() - ending.size()))) continue;
        if (entry.isSymLink() || !entry.isFile()) continue;
        names.append(name);
    }
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseSensitive) < 0; });
    co_return names;
}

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
        if (!isStamp(name.mid(prefix.size()))) continue;
        QFile::remove(entry.filePath());
    }
}

QCoro::Task<QString> defaultDir() {
    // Linux keeps no synchronised documents folder of its own, so the default is the documents folder's
    // "Quilvaret" and no old folder needs emptying.
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (documents.isEmpty()) documents = QDir::homePath();
    co_return joined(documents, QStringLiteral("Quilvaret"));
}

QCoro::Task<void> moveOldBackups(QString from, QString to) {
    QDir source(from);
    if (!source.exists()) co_return;
    const QString ending = QString::fromLatin1(kExtension);
    QFileInfoList files;
    for (const QFileInfo& entry : source.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                                                        QDir::Name)) {
        if (entry.fileName().endsWith(ending) && !entry.isSymLink()) files.append(entry);
    }
    if (files.isEmpty()) co_return;
    if (!QDir().mkpath(to)) co_return;
    for (const QFileInfo& entry : files) {
        const QString target = joined(to, entry.fileName());
        if (QFileInfo::exists(target)) continue;
        if (QFile::rename(entry.absoluteFilePath(), target)) continue;
        if (QFile::copy(entry.absoluteFilePath(), target)) QFile::remove(entry.absoluteFilePath());
    }
    QDir().rmdir(from);
    co_return;
}

}  // namespace auto_backup_io
