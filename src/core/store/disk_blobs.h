// Stored file contents as one sealed file each (AES-256-GCM under the store key) in the account's blob
// folder, named by the escaped media id. The folder (0700) and its files (0600) are its owner's alone.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

class DiskBlobs {
public:
    DiskBlobs(QString folder, QByteArray key);

    const QString& folder() const { return folder_; }

    // The media id with every character outside A-Z, a-z, 0-9, "_", "." and "-" written as "%" and its
    // UTF-16 code in two lowercase hex digits, or as "%u" and four digits for a code above ff, so that
    // two ids never share a name. The ids "." and ".." are escaped whole and the empty id becomes "%", so
    // that no id names the folder itself or its parent.
    static QString fileName(const QString& mediaId);
    QString pathOf(const QString& mediaId) const;
    // The name a blob is written under until it is complete: "~" + its file name + ".tmp". No file name
    // begins with "~" (it is escaped), so this is never another blob's file.
    static QString partialName(const QString& mediaId);

    // Seals the bytes and moves them over the blob's file once complete. Throws std::runtime_error when
    // the file cannot be written.
    void write(const QString& mediaId, QByteArrayView bytes) const;
    // The bytes, or nothing when the blob is missing or does not open (console line "store file: ").
    std::optional<QByteArray> read(const QString& mediaId) const;
    // Deletes the blob and a half-written copy of it; failures are ignored.
    void remove(const QString& mediaId) const;
    // Deletes the blob folder with everything in it; failures are ignored.
    void removeAll() const;
    // Waits until every blob file and the folder's entries are on the disk; false when one could not be.
    bool syncAll() const;

private:
    QString folder_;
    QByteArray key_;
};
