// Whole files in the user's temporary folder and elsewhere: paths, reads, writes and deletes.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

namespace tmp_io {

// The user's temporary folder joined with the name; the file is not created.
QCoro::Task<QString> tempPath(QString name);
// The whole file; a missing or unreadable file fails.
QCoro::Task<QByteArray> readFileBytes(QString path);
// Replaces the whole file and waits until it is on the disk; the folder must exist. Fails when it cannot.
QCoro::Task<void> writeFileBytes(QString path, QByteArray bytes);
// Deletes the file; every failure, a missing file included, is ignored.
QCoro::Task<void> deleteFile(QString path);

}  // namespace tmp_io
