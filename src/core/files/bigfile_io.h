// The program's file-system helpers: its private files folder, the folder received big files are saved
// in, whole-file reads and writes, unique file names, folder listings and sizes, free disk space, making a
// file exactly a given size, and copying a byte stream into a file.
//
// Every operation is a task on the main thread's event loop. A failure of the file system is a FileError
// whose what() is the system's own description ("No space left on device", ...), fit to follow a line
// such as "Couldn't write the file: ".
#pragma once

#include <QByteArray>
#include <QCoro/QCoroAsyncGenerator>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <stdexcept>

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace bigfile_io {

// The block sizeFile writes at a time.
inline constexpr qint64 kSizeBlock = 1048576;

// "files" inside the application support folder, created (owner-only) with its parents when missing.
QCoro::Task<QString> appFilesDir();
// "Quilvaret" inside the user's Downloads folder, or inside Documents when there is no Downloads folder;
// created with its parents when missing.
QCoro::Task<QString> bigFilesDir();

// Creates the parent folder with its parents, then replaces the file's content with the bytes and flushes
// them to disk. The old content stays whole until the new one is complete.
QCoro::Task<void> writeWhole(QString path, QByteArray bytes);
// The whole content; nothing when no file is at the path.
QCoro::Task<std::optional<QByteArray>> readWhole(QString path);
QCoro::Task<void> renameFile(QString path, QString newPath);
QCoro::Task<bool> fileExists(QString path);
// Fails when no file is at the path.
QCoro::Task<qint64> fileLength(QString path);
// Failures are ignored.
QCoro::Task<void> deleteBigFile(QString path);
// Deletes the folder with everything in it; failures are ignored.
QCoro::Task<void> deleteDir(QString path);
QCoro::Task<void> ensureDir(QString path);
// The names of the plain files directly inside the folder, in the order the system lists them; empty
// when the folder does not exist.
QCoro::Task<QStringList> listNames(QString folder);
// The total length of the files anywhere under the folder, links not followed, files named "reserve.bin"
// left out; 0 when the folder does not exist. A file whose length cannot be read is skipped.
QCoro::Task<qint64> dirBytes(QString folder);
// The free space of the disk holding the path; nothing when the system cannot tell.
QCoro::Task<std::optional<qint64>> freeBytes(QString path);

// Makes the file exactly `size` bytes long and gives its final length. A size of 0 or less deletes the
// file. Growing writes zero blocks of at most kSizeBlock bytes, asking `stop` before each; a true answer
// or a failing write (a full disk) ends the growth early, so the result is then below the size.
QCoro::Task<qint64> sizeFile(QString path, qint64 size, std::function<bool()> stop = {});

// A file name that is safe to create inside a folder: backslash, "/", ":", "*", "?", '"', "<", ">", "|"
// and control characters become "_"; surrounding blanks and trailing dots go; a name the system reserves
// for a device (CON, NUL, COM1, ...) gets a leading "_"; an empty result (also from "." and "..") is
// "file". The result never names the folder itself, its parent or anything outside it.
QString safeName(const QString& name);
// A free path for the name in the folder: the safe name, else "<base> (n)<extension>" for n = 2, 3, ...;
// a candidate is free when neither it nor it with ".part" appended exists.
QCoro::Task<QString> uniquePath(QString folder, QString name);
// A free path for the name in the folder as uniquePath gives it, held at once by creating its ".part" file
// (empty, and only when no file of that name exists), so two downloads never share one. Throws FileError
// when no ".part" file can be made.
QCoro::Task<QString> reservePartPath(QString folder, QString name);

// Writes the chunks of the stream into the file (created, or emptied when it exists) and closes it once
// every byte is written. When the stream fails, the file keeps what was written and the failure passes on.
QCoro::Task<void> copyStreamTo(QCoro::AsyncGenerator<QByteArray> stream, QString path);

// The system's answer for the free space of the disk holding a path, in megabytes as a real number, or
// nothing. Tests replace it; an empty function restores the system's.
using FreeSpaceSource = std::function<std::optional<double>(const QString& path)>;
void setFreeSpaceSourceForTest(FreeSpaceSource source);

}  // namespace bigfile_io
