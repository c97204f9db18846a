/*
 * Reads, writes and deletes whole files by path, with blocking calls that finish before the
 * coroutine returns. Reading and writing report a failure by throwing std::runtime_error with the
 * path in its text, while deleting stays silent.
 */
#include "core/files/tmp_io.h"

#include <QDir>
#include <QFile>
#include <stdexcept>

#include "core/base/private_files.h"

namespace tmp_io {

QCoro::Task<QString> tempPath(QString name) { co_return QDir(QDir::tempPath()).filePath(name); }

QCoro::Task<QByteArray> readFileBytes(QString path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("could not read " + path + ": " + file.errorString()).toStdString());
    QByteArray bytes = file.readAll();
    co_return bytes;
}

QCoro::Task<void> writeFileBytes(QString path, QByteArray bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(("could not write " + path + ": " + file.errorString()).toStdString());
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error(("could not write " + path + ": " + file.errorString()).toStdString());
    file.close();
    // flush() only hands the data to the system; this further step, taken once the handle is
    // closed, waits for the disk.
    if (!private_files::syncFile(path)) throw std::runtime_error(("could not flush " + path).toStdString());
    co_return;
}

QCoro::Task<void> deleteFile(QString path) {
    QFile::remove(path);
    co_return;
}

}  // namespace tmp_io
