/*
 * Keeps files in memory by id; removal drops the bytes but remembers the id, so add() cannot hand
 * it out again.
 */
#include "devserver/media_store.h"

#include <QRandomGenerator>

namespace dev {

QString MediaStore::add(MediaBlob blob) {
    QString id;
    do {
        QByteArray raw(16, Qt::Uninitialized);
        // Four 32-bit words overwrite all 16 uninitialized bytes.
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), 4);
        id = QString::fromLatin1(raw.toHex());
    } while (m_blobs.contains(id) || m_gone.contains(id));
    m_blobs.emplace(id, std::move(blob));
    return id;
}

// The pointer survives other additions and removals, but not this file's own removal.
const MediaBlob* MediaStore::find(const QString& id) const {
    const auto it = m_blobs.find(id);
    return it == m_blobs.end() ? nullptr : &it->second;
}

void MediaStore::remove(const QString& id) {
    // An id not held here is not marked gone.
    if (m_blobs.erase(id) > 0) m_gone.insert(id);
}

void MediaStore::acknowledge(qint64 deviceId, const QStringList& ids) {
    for (const QString& id : ids) {
        const auto it = m_blobs.find(id);
        if (it == m_blobs.end() || !it->second.viewOnce) continue;
        it->second.waitingDevices.remove(deviceId);
        // This erases the entry, so `it` is invalid afterwards.
        if (it->second.waitingDevices.isEmpty()) remove(id);
    }
}

}  // namespace dev
