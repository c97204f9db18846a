/*
 * Hands out exclusively created files in a folder of this process's own, and clears the shared
 * parent of what ended processes left. newFile() goes through folder() on each call, so both
 * folder levels are made and checked again before a file is opened. cleanAtStart() also removes
 * this process's own folder, so it has to run before the first newFile(). Failures in folder() and
 * newFile() come back as empty strings.
 */
#include "core/media/voice_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>

#include "core/base/private_files.h"

namespace voice_files {

namespace {

QString& rootOverride() {
    static QString root;
    return root;
}

// The folder that holds one subfolder per running program.
QString root() {
    QString base = rootOverride();
    if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty()) return {};
    return base + QStringLiteral("/quilvaret-media");
}

bool running(qint64 pid) {
    // kill() takes 0 and negative numbers as process groups, so they must not reach it.
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
    // belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// A folder that exists, is ours alone and is no link.
bool privateFolder(const QString& path) {
    if (!private_files::makeFolder(path)) return false;
    struct stat info {};
    // lstat() looks at the entry itself, so a link to a folder fails the S_ISDIR test instead of
    // passing as its target.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
    if ((info.st_mode & 0777) != private_files::kFolderMode)
        return ::chmod(QFile::encodeName(path).constData(), private_files::kFolderMode) == 0;
    return true;
}

}  // namespace

QString folder() {
    const QString parent = root();
    if (parent.isEmpty() || !privateFolder(parent)) return {};
    const QString mine = parent + u'/' + QString::number(QCoreApplication::applicationPid());
    return privateFolder(mine) ? mine : QString();
}

void cleanAtStart() {
    const QString parent = root();
    if (parent.isEmpty() || !QFileInfo(parent).isDir()) return;
    const qint64 self = QCoreApplication::applicationPid();
    const QStringList entries = QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString& name : entries) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        // A folder under our own number is a leftover of an earlier process with the same pid, so
        // it goes too, as does an entry whose name is no number.
        if (number && pid != self && running(pid)) continue;
        const QString path = parent + u'/' + name;
        // A link is removed as a link; descending into it would delete what it points to.
        if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) QDir(path).removeRecursively();
        else QFile::remove(path);
    }
}

QString newFile(const QString& prefix, const QString& stamp, const QString& extension) {
    const QString dir = folder();
    if (dir.isEmpty()) return {};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString suffix = attempt == 0 ? QString() : u'-' + QString::number(attempt);
        const QString path = dir + u'/' + prefix + stamp + suffix + u'.' + extension;
        const int fd = private_files::openForWriting(path, O_EXCL);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        // Only a taken name is worth another try, with "-1" up to "-99" added; other errors would
        // not go away with a new name.
        if (errno != EEXIST) return {};
    }
    return {};
}

void setRootForTests(const QString& root) { rootOverride() = root; }

}  // namespace voice_files
