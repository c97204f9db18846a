/*
 * Wraps Qt's file classes in tasks that report failures as FileError, except for the deletions,
 * which ignore them. Apart from copyStreamTo, no task here awaits anything, so each runs to its
 * end in one go on the calling thread. Names for new files pass through safeName and then
 * candidatePath, whose numbered results uniquePath only checks and reservePartPath claims. Free
 * space comes from one replaceable source shared by the whole process, or from the system when
 * that source is empty.
 */
#include "core/files/bigfile_io.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStorageInfo>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

namespace bigfile_io {

namespace {

// One source for the process, built at first use and empty until setFreeSpaceSourceForTest fills
// it.
FreeSpaceSource& freeSpaceSource() {
    static FreeSpaceSource source;
    return source;
}

std::optional<double> systemFreeMegabytes(const QString& path) {
    QStorageInfo storage(path);
    if (!storage.isValid() || !storage.isReady()) return std::nullopt;
    const qint64 available = storage.bytesAvailable();
    if (available < 0) return std::nullopt;
    return static_cast<double>(available) / 1048576.0;
}

// A path is taken when anything lies there, a dangling link included.
bool taken(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

void makeFolder(const QString& path) {
    if (QFileInfo(path).isDir()) return;
    // mkpath also succeeds when the folder appeared after the check above, so a throw means that
    // it really could not be made.
    if (!QDir().mkpath(path)) throw FileError("Couldn't create the folder " + QDir::toNativeSeparators(path).toStdString());
}

void makeParentFolder(const QString& path) {
    makeFolder(QFileInfo(path).absolutePath());
}

// Reads the error text from the file itself, so it must be called before another operation on that
// file changes the text.
[[noreturn]] void fail(const QFileDevice& file) {
    throw FileError(file.errorString().toStdString());
}

// "Quilvaret" inside a standard location, or nothing when the system has no such location.
std::optional<QString> inLocation(QStandardPaths::StandardLocation location) {
    const QString base = QStandardPaths::writableLocation(location);
    if (base.isEmpty()) return std::nullopt;
    return QDir(base).filePath(QStringLiteral("Quilvaret"));
}

// Device names the Windows file system resolves in every folder, whatever extension follows them.
bool isDeviceName(const QString& name) {
    static const QStringList devices{QStringLiteral("CON"),    QStringLiteral("PRN"),    QStringLiteral("AUX"),
                                     QStringLiteral("NUL"),    QStringLiteral("CONIN$"), QStringLiteral("CONOUT$"),
                                     QStringLiteral("CLOCK$")};
    // Only the part before the first dot counts, without its trailing blanks: "nul.tar.gz" gives
    // "NUL" and "con .txt" gives "CON".
    QString stem = name.section(QLatin1Char('.'), 0, 0);
    while (stem.endsWith(QLatin1Char(' '))) stem.chop(1);
    stem = stem.toUpper();
    if (devices.contains(stem)) return true;
    if (stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))) {
        const QChar digit = stem.at(3);
        // Windows also takes the superscript digits 1, 2 and 3 as port numbers, so these names are
        // reserved like COM1 to COM3.
        return (digit >= QLatin1Char('0') && digit <= QLatin1Char('9')) || digit == QChar(0x00B9) ||
               digit == QChar(0x00B2) || digit == QChar(0x00B3);
    }
    return false;
}

bool isControl(QChar c) {
    const char16_t code = c.unicode();
    return code < 32 || code == 127 || (code >= 0x80 && code <= 0x9F);
}

}  // namespace

QCoro::Task<QString> appFilesDir() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty()) throw FileError("The application support folder is not available");
    const QString folder = QDir(base).filePath(QStringLiteral("files"));
    // Permissions are set only on a folder made by this call; one that already exists keeps its
    // own.
    if (!QFileInfo(folder).isDir()) {
        makeFolder(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    co_return folder;
}

QCoro::Task<QString> bigFilesDir() {
    std::optional<QString> folder = inLocation(QStandardPaths::DownloadLocation);
    if (!folder) folder = inLocation(QStandardPaths::DocumentsLocation);
    if (!folder) throw FileError("Neither a Downloads nor a Documents folder is available");
    makeFolder(*folder);
    co_return *folder;
}

QCoro::Task<void> writeWhole(QString path, QByteArray bytes) {
    makeParentFolder(path);
    // QSaveFile writes to a temporary file, so any failure before commit leaves the old content in
    // place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) fail(file);
    if (file.write(bytes) != bytes.size()) {
        // The text is copied first because cancelWriting puts an error message of its own in its
        // place.
        const FileError error(file.errorString().toStdString());
        file.cancelWriting();
        throw error;
    }
    // Commit flushes the bytes to disk before the new file takes the old one's place.
    if (!file.commit()) fail(file);
    co_return;
}

QCoro::Task<std::optional<QByteArray>> readWhole(QString path) {
    if (!QFileInfo(path).isFile()) co_return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) fail(file);
    QByteArray bytes = file.readAll();
    // readAll returns whatever it got before a failure, so only the error state tells a cut-off
    // read from a complete one.
    if (file.error() != QFileDevice::NoError) fail(file);
    co_return bytes;
}

QCoro::Task<void> renameFile(QString path, QString newPath) {
    // rename(2) rather than QFile::rename: a file already at the new path is replaced, as on Windows with
    // MOVEFILE_REPLACE_EXISTING, and a move across disks fails instead of turning into a slow copy.
    if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(newPath).constData()) != 0)
        throw FileError(std::strerror(errno));
    co_return;
}

QCoro::Task<bool> fileExists(QString path) {
    co_return QFileInfo(path).isFile();
}

QCoro::Task<qint64> fileLength(QString path) {
    const QFileInfo info(path);
    if (!info.isFile()) throw FileError("No such file");
    co_return info.size();
}

QCoro::Task<void> deleteBigFile(QString path) {
    QFile::remove(path);
    co_return;
}

QCoro::Task<void> deleteDir(QString path) {
    QDir(path).removeRecursively();
    co_return;
}

QCoro::Task<void> ensureDir(QString path) {
    makeFolder(path);
    co_return;
}

QCoro::Task<QStringList> listNames(QString folder) {
    const QDir dir(folder);
    if (!dir.exists()) co_return QStringList();
    if (!dir.isReadable()) throw FileError("Couldn't list the folder " + QDir::toNativeSeparators(folder).toStdString());
    co_return dir.entryList(QDir::Files | QDir::Hidden, QDir::Unsorted);
}

QCoro::Task<qint64> dirBytes(QString folder) {
    const QDir dir(folder);
    if (!dir.exists()) co_return 0;
    if (!dir.isReadable()) throw FileError("Couldn't list the folder " + QDir::toNativeSeparators(folder).toStdString());
    qint64 total = 0;
    // Without FollowSymlinks the walk does not enter linked folders; NoSymLinks leaves linked files out.
    QDirIterator walk(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QFileInfo info = walk.nextFileInfo();
        if (info.fileName() == QLatin1String("reserve.bin")) continue;
        const qint64 length = info.size();
        if (length > 0) total += length;
    }
    co_return total;
}

QCoro::Task<std::optional<qint64>> freeBytes(QString path) {
    const FreeSpaceSource& source = freeSpaceSource();
    const std::optional<double> megabytes = source ? source(path) : systemFreeMegabytes(path);
    // NaN, infinity and negative answers count as unknown; converting the first two to an integer
    // would be undefined. An answer of 1.5 megabytes gives 1572864 bytes.
    if (!megabytes || !std::isfinite(*megabytes) || *megabytes < 0) co_return std::nullopt;
    co_return static_cast<qint64>(std::floor(*megabytes * 1048576.0));
}

QCoro::Task<qint64> sizeFile(QString path, qint64 size, std::function<bool()> stop) {
    if (size <= 0) {
        QFile::remove(path);
        // The deletion may have failed, so the length is looked up again: 0 when the file is gone,
        // else what is still there.
        const QFileInfo info(path);
        co_return info.exists() ? info.size() : 0;
    }
    makeParentFolder(path);
    // Unbuffered, so a write that does not fit fails at once rather than at a later flush.
    QFile file(path);
    // ReadWrite keeps the existing content, whereas WriteOnly alone would empty the file. Growth
    // therefore goes on from the current length, and a call can continue where an earlier one
    // ended.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) fail(file);
    qint64 length = file.size();
    // Shrinking cuts off the tail in one step and does not ask stop.
    if (size < length) {
        if (!file.resize(size)) fail(file);
        file.close();
        co_return size;
    }
    const QByteArray zeros(kSizeBlock, '\0');
    while (length < size) {
        if (stop && stop()) break;
        // Growing from 0 to 2500000 bytes writes two blocks of 1048576 and a last one of 402848.
        const qint64 block = std::min(size - length, kSizeBlock);
        if (!file.seek(length) || file.write(zeros.constData(), block) != block) break;
        length = file.size();
    }
    file.flush();
    // Asked of the file once more, since a write that broke off may still have added part of its
    // block.
    length = file.size();
    file.close();
    co_return length;
}

// The steps depend on their order: replacing comes first, then trimming, and the checks for an
// empty or reserved name see the final text. "../a?.txt" becomes ".._a_.txt", and "..." is trimmed
// to nothing and becomes "file".
QString safeName(const QString& name) {
    static const QString replaced = QStringLiteral("\\/:*?\"<>|");
    QString clean = name;
    for (QChar& c : clean)
        if (isControl(c) || replaced.contains(c)) c = QLatin1Char('_');
    clean = clean.trimmed();
    // Windows drops trailing dots and blanks, which would turn "." and ".." into the folder and its parent.
    while (clean.endsWith(QLatin1Char('.')) || clean.endsWith(QLatin1Char(' '))) clean.chop(1);
    if (clean.isEmpty()) return QStringLiteral("file");
    if (isDeviceName(clean)) clean.prepend(QLatin1Char('_'));
    return clean;
}

namespace {

// The n-th candidate for the name in the folder: the safe name itself for n = 1, else "<base> (n)<ext>".
QString candidatePath(const QDir& dir, const QString& clean, qint64 n) {
    if (n == 1) return dir.filePath(clean);
    // The last dot splits the name, so for n = 2 "archive.tar.gz" becomes "archive.tar (2).gz" and
    // ".profile" becomes ".profile (2)".
    const qsizetype dot = clean.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0;  // a name that starts with its only dot has no extension
    const QString base = hasExtension ? clean.left(dot) : clean;
    const QString extension = hasExtension ? clean.mid(dot) : QString();
    return dir.filePath(base + QStringLiteral(" (") + QString::number(n) + QLatin1Char(')') + extension);
}

}  // namespace

// Nothing is created here, so the path is free only as of the check; reservePartPath is the one
// that holds a name. The ".part" name is checked too, so that a download still under way keeps its
// final name.
QCoro::Task<QString> uniquePath(QString folder, QString name) {
    const QString clean = safeName(name);
    const QDir dir(folder);
    QString candidate = candidatePath(dir, clean, 1);
    for (qint64 n = 2; taken(candidate) || taken(candidate + QStringLiteral(".part")); ++n)
        candidate = candidatePath(dir, clean, n);
    co_return candidate;
}

// The folder must already exist, as opening the ".part" file does not create it.
QCoro::Task<QString> reservePartPath(QString folder, QString name) {
    const QString clean = safeName(name);
    const QDir dir(folder);
    for (qint64 n = 1;; ++n) {
        const QString candidate = candidatePath(dir, clean, n);
        if (taken(candidate)) continue;
        QFile part(candidate + QStringLiteral(".part"));
        // Created only when it does not exist: the name is this download's from now on.
        if (part.open(QIODevice::WriteOnly | QIODevice::NewOnly)) co_return candidate;
        // When the ".part" file is there, someone else holds this name and the next number is
        // tried. When it is not, the cause is another one, such as a missing folder, and trying
        // further numbers might never end.
        if (!taken(part.fileName())) fail(part);
    }
}

QCoro::Task<void> copyStreamTo(QCoro::AsyncGenerator<QByteArray> stream, QString path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) fail(file);
    std::exception_ptr failure;
    // A failure of the stream or of a write is kept rather than passed on at once, so that the
    // file is flushed and closed first. It also takes precedence over a failed flush.
    try {
        QCORO_FOREACH(const QByteArray& chunk, stream) {
            if (file.write(chunk) != chunk.size()) fail(file);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    const bool flushed = file.flush();
    // Taken before close, which clears the error text.
    const FileError flushError(file.errorString().toStdString());
    file.close();
    if (failure) std::rethrow_exception(failure);
    if (!flushed) throw flushError;
}

void setFreeSpaceSourceForTest(FreeSpaceSource source) {
    freeSpaceSource() = std::move(source);
}

}  // namespace bigfile_io
