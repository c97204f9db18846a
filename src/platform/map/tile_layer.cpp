/*
 * Serves raster tiles from memory and fetches the missing ones in a coroutine. A call to tile()
 * that finds nothing starts load() and returns null; once the picture is decoded and stored,
 * tileReady tells the caller to ask again. The pending set and the failure times keep repeated
 * calls from starting needless fetches.
 */
#include "platform/map/tile_layer.h"

#include <QtGlobal>
#include <algorithm>
#include <cmath>

#include "core/base/console.h"
#include "core/media/photo_tools.h"
#include "platform/map/night.h"

// Up to zoom 19, x and y stay below 2^19, so the shifted fields do not overlap and distinct tiles
// give distinct keys before the final hash.
size_t qHash(const TileId& id, size_t seed) {
    return ::qHash((quint64(quint32(id.z)) << 48) ^ (quint64(quint32(id.x)) << 24) ^ quint64(quint32(id.y)), seed);
}

// Works on straight alpha, so the matrix sees the real colours: a first row of -1, 0, 0, 0, 255
// turns a red of 200 into 55.
QImage filtered(const QImage& picture, const ColourMatrix& m) {
    QImage out = picture.convertToFormat(QImage::Format_ARGB32);
    const auto clamp = [](double v) { return std::clamp(int(std::lround(v)), 0, 255); };
    for (int row = 0; row < out.height(); ++row) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(row));
        for (int col = 0; col < out.width(); ++col) {
            const QRgb p = line[col];
            const double in[4] = {double(qRed(p)), double(qGreen(p)), double(qBlue(p)), double(qAlpha(p))};
            int c[4];
            for (int k = 0; k < 4; ++k)
                c[k] = clamp(m[k][0] * in[0] + m[k][1] * in[1] + m[k][2] * in[2] + m[k][3] * in[3] + m[k][4]);
            line[col] = qRgba(c[0], c[1], c[2], c[3]);
        }
    }
    return out;
}

TileLayer::TileLayer(Fetch fetch, std::optional<ColourMatrix> filter, QObject* parent)
    : QObject(parent), m_fetch(std::move(fetch)), m_filter(filter), m_tiles(kCacheBytes), m_nightTiles(kCacheBytes) {}

TileLayer::~TileLayer() {
    *m_alive = false;
}

const QImage* TileLayer::cached(const TileId& id, bool night) const {
    const QImage* day = m_tiles.object(id);
    // The day tile decides even at night: once it is evicted, its night copy is not used.
    if (!night || !day) return day;
    if (const QImage* dark = m_nightTiles.object(id)) return dark;
    QImage dark = night::picture(*day).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const qsizetype cost = std::max<qsizetype>(1, dark.sizeInBytes());
    m_nightTiles.insert(id, new QImage(std::move(dark)), cost);
    return m_nightTiles.object(id);
}

const QImage* TileLayer::tile(const TileId& id, bool night) {
    if (const QImage* image = cached(id, night)) return image;
    // The clamp keeps the shift defined for a zoom that the next line turns away.
    const int side = 1 << std::clamp(id.z, 0, kMaxZoom);
    if (id.z < 0 || id.z > kMaxZoom || id.x < 0 || id.y < 0 || id.x >= side || id.y >= side) return nullptr;
    if (m_pending.contains(id)) return nullptr;
    if (const auto failed = m_failedAt.constFind(id);
        failed != m_failedAt.cend() && failed->msecsTo(QDateTime::currentDateTimeUtc()) < kRetryAfterMs)
        return nullptr;
    // Marked before load() starts, since the task runs at once until it first waits and may
    // already clear the mark.
    m_pending.insert(id);
    ++m_fetches;
    runDetached(load(id), "map");
    return nullptr;
}

QCoro::Task<void> TileLayer::load(TileId id) {
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<QByteArray> bytes;
    try {
        QCoro::Task<QByteArray> fetching = m_fetch(id);
        bytes = co_await fetching;
    } catch (const std::exception&) {
    }
    // The layer may be gone after the wait, so no member is touched before this check.
    if (!*alive) co_return;
    m_pending.remove(id);
    // Read at most at the size a tile is drawn at on a screen of two pixels per point: a server's picture
    // claiming more is scaled while it is read, or refused when its format could only be read whole and
    // that would take more than a small picture may.
    QImage image;
    if (bytes) image = photo_tools::decodeCapped(*bytes, kMaxTilePixels, kMaxTileBytes, photo_tools::kSmallWholePixels);
    if (image.isNull()) {
        m_failedAt.insert(id, QDateTime::currentDateTimeUtc());
        co_return;
    }
    m_failedAt.remove(id);
    if (m_filter) image = filtered(image, *m_filter);
    else image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const qsizetype cost = std::max<qsizetype>(1, image.sizeInBytes());
    // A night copy can outlast its evicted day tile; dropping it makes the next one come from the
    // new picture.
    m_nightTiles.remove(id);
    m_tiles.insert(id, new QImage(std::move(image)), cost);
    emit tileReady(id);
}
