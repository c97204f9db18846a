// One open file with positioned reads and writes. Every operation sets its own position, so callers that
// interleave their reads and writes never see each other's. Operations are carried out one after another
// in the order they are issued, also when the caller does not wait for one before issuing the next; each
// result or failure goes to its own caller only, and a failed operation does not stop later ones.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QString>
#include <memory>

#include "core/files/bigfile_io.h"

class RandomFile {
public:
    // With `write`, creates the file and its parent folders when missing and opens it for reading and
    // writing without emptying it; otherwise opens it for reading only. Fails with FileError.
    static QCoro::Task<std::shared_ptr<RandomFile>> open(QString path, bool write = false);

    RandomFile(const RandomFile&) = delete;
    RandomFile& operator=(const RandomFile&) = delete;

    const QString& path() const { return path_; }
    bool isOpen() const { return file_.isOpen(); }

    // Up to `length` bytes from `offset`; fewer at the end of the file.
    QCoro::Task<QByteArray> read(qint64 offset, qint64 length);
    // All the bytes at `offset`.
    QCoro::Task<void> write(qint64 offset, QByteArray bytes);
    // Flushes (a failure is ignored) and closes; a failure to close passes on. Later operations fail.
    QCoro::Task<void> close();

private:
    explicit RandomFile(QString path);
    void seekTo(qint64 offset);

    QString path_;
    // Unbuffered: each operation reaches the system before it ends, so its failure is its own.
    QFile file_;
};
