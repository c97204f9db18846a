// A small keeper of decoded stills, so pictures drawn again and again are decoded once: at most `limit`
// entries, the oldest going first when a new one comes to a full cache.
#pragma once

#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>

// The picture of a still in base64; null when the text or the picture does not decode.
inline QImage stillFromBase64(const QString& text) {
    const QByteArray bytes = QByteArray::fromBase64(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return bytes.isEmpty() ? QImage() : QImage::fromData(bytes);
}

class StillCache {
public:
    explicit StillCache(int limit) : m_limit(limit) {}

    std::optional<QImage> find(const QString& key) const {
        const auto found = m_images.constFind(key);
        if (found == m_images.constEnd()) return std::nullopt;
        return *found;
    }
    void insert(const QString& key, QImage image) {
        if (m_images.contains(key)) return;
        if (m_order.size() > m_limit - 1) m_images.remove(m_order.takeFirst());
        m_images.insert(key, std::move(image));
        m_order.append(key);
    }

private:
    int m_limit;
    QHash<QString, QImage> m_images;
    QStringList m_order;
};
