/*
 * Creates folders and files with owner-only modes through direct system calls, and flushes them to
 * disk. writeWhole builds on openForWriting and writeAll, while syncFile and syncFolder share one
 * helper and differ only in their open flags. Writing does not flush, so a caller that needs the
 * bytes on disk calls syncFile afterwards, and syncFolder on the parent when the name is new.
 */
#include "core/base/private_files.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace private_files {

namespace {

std::function<void(const QString&)>& syncObserver() {
    static std::function<void(const QString&)> observer;
    return observer;
}

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

bool isFolder(const QByteArray& path) {
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Climbs until it meets a folder that exists, then makes the missing ones on the way back: with /a
// present, /a/b/c makes b, then c. Only the outermost call has leaf set.
bool makeFolders(const QString& path, bool leaf) {
    const QByteArray name = native(path);
    if (isFolder(name)) {
        // A folder that an earlier version made open to others is narrowed; its parents are not ours to
        // change.
        struct stat info {};
        if (leaf && ::stat(name.constData(), &info) == 0 && (info.st_mode & 077) != 0) {
            ::chmod(name.constData(), kFolderMode);
        }
        return true;
    }
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path && !parent.isEmpty() && !makeFolders(parent, false)) return false;
    // Another process may make the folder after the check above, so EEXIST is accepted; the final
    // isFolder still refuses a plain file of that name.
    if (::mkdir(name.constData(), kFolderMode) != 0 && errno != EEXIST) return false;
    return isFolder(name);
}

bool sync(const QString& path, int flags) {
    const int fd = ::open(native(path).constData(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (synced && syncObserver()) syncObserver()(path);
    return synced;
}

}  // namespace

bool makeFolder(const QString& path) {
    if (path.isEmpty()) return false;
    return makeFolders(QFileInfo(path).absoluteFilePath(), true);
}

int openForWriting(const QString& path, int extraFlags) {
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | extraFlags, kFileMode);
    if (fd < 0) return -1;
    struct stat info {};
    // The mode passed to open counts only when the file is created, so an existing file with group
    // or other bits is narrowed here: 0644 & 077 is 044.
    if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) ::fchmod(fd, kFileMode);
    return fd;
}

bool writeAll(int fd, QByteArrayView bytes) {
    const char* data = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            // A signal came before any byte was written; the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        data += written;
        left -= written;
    }
    return true;
}

bool writeWhole(const QString& path, QByteArrayView bytes) {
    const int fd = openForWriting(path, O_TRUNC);
    if (fd < 0) return false;
    const bool written = writeAll(fd, bytes);
    // close comes first in the condition so that the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && written;
}

bool syncFile(const QString& path) {
    return sync(path, O_RDONLY);
}

bool syncFolder(const QString& path) {
    return sync(path, O_RDONLY | O_DIRECTORY);
}

void setSyncObserverForTests(std::function<void(const QString& path)> observer) {
    syncObserver() = std::move(observer);
}

}  // namespace private_files
