/*
 * Draws the vector base map from tiles held in memory and fetches the missing ones. paint() first
 * asks tile() for each spot the view needs, which starts load() where necessary, then draws
 * through cached() alone. A finished load stores the parsed tile and emits tileReady, the cue to
 * paint again.
 */
#include "platform/map/vector_layer.h"

#include <algorithm>

#include "core/base/console.h"

size_t qHash(const SourceTile& tile, size_t seed) {
    return ::qHash(qHash(tile.id, seed) ^ (size_t(quint32(tile.source)) << 7), seed);
}

VectorLayer::VectorLayer(std::shared_ptr<const VectorStyle> style, Fetch fetch, QObject* parent)
    : QObject(parent), m_style(std::move(style)), m_fetch(std::move(fetch)), m_tiles(kCacheBytes) {}

VectorLayer::~VectorLayer() {
    *m_alive = false;
}

const VectorTile* VectorLayer::cached(const SourceTile& tile) const {
    return m_tiles.object(tile);
}

const VectorTile* VectorLayer::tile(const SourceTile& tile) {
    if (const VectorTile* kept = m_tiles.object(tile)) return kept;
    if (tile.source < 0 || std::size_t(tile.source) >= m_style->sources.size()) return nullptr;
    const StyleSource& source = m_style->sources[std::size_t(tile.source)];
    const TileId& id = tile.id;
    // The zoom is tested first, so the shifts run only for zooms within the source's range; at
    // zoom 3, x and y go from 0 to 7.
    if (id.z < source.minZoom || id.z > source.maxZoom || id.x < 0 || id.y < 0 || id.x >= (1 << id.z) ||
        id.y >= (1 << id.z))
        return nullptr;
    if (m_pending.contains(tile)) return nullptr;
    if (const auto failed = m_failedAt.constFind(tile);
        failed != m_failedAt.cend() && failed->msecsTo(QDateTime::currentDateTimeUtc()) < kRetryAfterMs)
        return nullptr;
    const QUrl address = source.tileUrl(id.z, id.x, id.y);
    // Leaves before the pending mark is set, because only load() clears it.
    if (!address.isValid()) return nullptr;
    m_pending.insert(tile);
    ++m_fetches;
    runDetached(load(tile, address), "map");
    return nullptr;
}

QCoro::Task<void> VectorLayer::load(SourceTile tile, QUrl address) {
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<QByteArray> bytes;
    try {
        QCoro::Task<QByteArray> fetching = m_fetch(address);
        bytes = co_await fetching;
    } catch (const std::exception&) {
    }
    // The coroutine's own copy of the pointer keeps the flag readable after the layer is gone;
    // members are touched only past this point.
    if (!*alive) co_return;
    m_pending.remove(tile);
    std::optional<VectorTile> read;
    if (bytes) read = vector_tile::read(*bytes);
    // A tile larger than the whole cache could never be kept: it counts as failed.
    if (!read || read->bytes > kCacheBytes) {
        m_failedAt.insert(tile, QDateTime::currentDateTimeUtc());
        co_return;
    }
    m_failedAt.remove(tile);
    const qsizetype cost = std::max<qsizetype>(1, read->bytes);
    m_tiles.insert(tile, new VectorTile(std::move(*read)), cost);
    emit tileReady();
}

void VectorLayer::paint(QPainter& painter, const VectorView& view) {
    // The returned tiles are dropped: these calls start fetches and mark the tiles at hand as
    // recently used.
    for (std::size_t i = 0; i < m_style->sources.size(); ++i)
        for (const vector_painter::TileSpot& spot : vector_painter::tilesFor(m_style->sources[i], view))
            tile({int(i), spot.id});
    vector_painter::paint(painter, *m_style, view,
                          [this](int source, const TileId& id) { return cached({source, id}); });
}
