// Uploaded media files: sealed bytes the server never opens, each kept under a random id with the chat it
// was sent to. A view-once file is removed once every other device of the chat has acknowledged it; a
// removed file's id answers "gone" from then on.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>

namespace dev {

struct MediaBlob {
    QByteArray bytes;
    qint64 chatId = 0;
    qint64 uploaderDeviceId = 0;
    bool viewOnce = false;
    QSet<qint64> waitingDevices;  // view-once: the devices that have not acknowledged it yet
    // A status post's file belongs to no chat: its uploader and, when the upload named one, the user ids
    // that may fetch it (otherwise everyone who shares a direct chat with the uploader).
    qint64 statusOwner = 0;
    std::optional<QSet<qint64>> statusAudience;
};

class MediaStore {
public:
    // The largest file accepted: 200 MiB of plain bytes with the nonce and the tag.
    static constexpr qint64 kMaxBytes = 209'715'200 + 28;
    qint64 maxBytes = kMaxBytes;

    // Keeps the file under a fresh random id (32 lowercase hex digits) and gives the id.
    QString add(MediaBlob blob);
    const MediaBlob* find(const QString& id) const;
    // The file was here and has been removed.
    bool gone(const QString& id) const { return m_gone.contains(id); }
    void remove(const QString& id);
    // The device has the listed files; a view-once file that no device waits for any more is removed.
    void acknowledge(qint64 deviceId, const QStringList& ids);
    const std::map<QString, MediaBlob>& all() const { return m_blobs; }

private:
    friend struct StateCodec;
    std::map<QString, MediaBlob> m_blobs;
    QSet<QString> m_gone;
};

}  // namespace dev
