// Files and folders under the program's data folder, which only their owner may read or list: folders are
// made 0700 and files 0600 as they are created, never opened up first and narrowed later. A file or folder
// left more open by an earlier version is narrowed when it is written again.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <functional>

namespace private_files {

inline constexpr unsigned kFolderMode = 0700;
inline constexpr unsigned kFileMode = 0600;

// Makes the folder and its missing parents (0700). False when it is not a folder afterwards.
bool makeFolder(const QString& path);
// Writes the whole file (made 0600 when missing), replacing what it held, and hands it to the system.
bool writeWhole(const QString& path, QByteArrayView bytes);
// Opens the file for writing, creating it 0600 when missing; the descriptor or -1. extraFlags are
// further open(2) flags (O_TRUNC, O_EXCL, O_APPEND).
int openForWriting(const QString& path, int extraFlags);
// Writes all of the bytes at the descriptor's position, carrying on after short writes.
bool writeAll(int fd, QByteArrayView bytes);

// Waits until the file's contents, or a folder's entries (names made, renamed or removed in it), are on
// the disk.
bool syncFile(const QString& path);
bool syncFolder(const QString& path);

// Called with the path of every file or folder synced; for tests that check what reached the disk when.
void setSyncObserverForTests(std::function<void(const QString& path)> observer);

}  // namespace private_files
