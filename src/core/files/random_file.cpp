#include "core/files/random_file.h"

#include <QFileInfo>
#include <utility>

// The file work of each operation is done before the operation's task returns, on the main thread, so the
// order of issue is the order of execution and no operation can overlap another on the same handle.

RandomFile::RandomFile(QString path) : path_(std::move(path)), file_(path_) {}

QCoro::Task<std::shared_ptr<RandomFile>> RandomFile::open(QString path, bool write) {
    if (write) co_await bigfile_io::ensureDir(QFileInfo(path).absolutePath());
    std::shared_ptr<RandomFile> opened(new RandomFile(std::move(path)));
    const QIODevice::OpenMode mode =
        (write ? QIODevice::ReadWrite : QIODevice::ReadOnly | QIODevice::ExistingOnly) | QIODevice::Unbuffered;
    if (!opened->file_.open(mode)) throw FileError(opened->file_.errorString().toStdString());
    co_return opened;
}

void RandomFile::seekTo(qint64 offset) {
    if (!file_.isOpen()) throw FileError("The file is closed");
    if (offset < 0) throw FileError("Invalid file position");
    if (!file_.seek(offset)) throw FileError(file_.errorString().toStdString());
}

QCoro::Task<QByteArray> RandomFile::read(qint64 offset, qint64 length) {
    seekTo(offset);
    if (length < 0) throw FileError("Invalid read length");
    QByteArray bytes(length, Qt::Uninitialized);
    qint64 got = 0;
    while (got < length) {
        const qint64 n = file_.read(bytes.data() + got, length - got);
        if (n < 0) throw FileError(file_.errorString().toStdString());
        if (n == 0) break;  // the end of the file
        got += n;
    }
    bytes.truncate(got);
    co_return bytes;
}

QCoro::Task<void> RandomFile::write(qint64 offset, QByteArray bytes) {
    seekTo(offset);
    if (!file_.isWritable()) throw FileError("The file is open for reading only");
    if (file_.write(bytes) != bytes.size()) throw FileError(file_.errorString().toStdString());
    co_return;
}

QCoro::Task<void> RandomFile::close() {
    if (!file_.isOpen()) throw FileError("The file is closed");
    file_.flush();
    file_.unsetError();  // neither the flush nor an earlier operation's failure is the close's
    file_.close();
    if (file_.error() != QFileDevice::NoError) throw FileError(file_.errorString().toStdString());
    co_return;
}
