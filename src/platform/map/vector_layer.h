// The vector base map of a map view: a style and the vector tiles of its sources, fetched on demand by the
// layer's fetch operation, read, and kept in memory up to a number of bytes (least recently used go
// first). A tile that could not be had or read is asked for again after a pause.
#pragma once

#include <QCache>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QUrl>
#include <functional>
#include <memory>

#include "platform/map/map_style.h"
#include "platform/map/tile_layer.h"
#include "platform/map/vector_painter.h"
#include "platform/map/vector_tile.h"

struct SourceTile {
    int source = 0;
    TileId id;
    bool operator==(const SourceTile&) const = default;
};
size_t qHash(const SourceTile& tile, size_t seed = 0);

class VectorLayer : public QObject {
    Q_OBJECT
public:
    // The bytes at the address; throws when they cannot be had.
    using Fetch = std::function<QCoro::Task<QByteArray>(QUrl address)>;

    VectorLayer(std::shared_ptr<const VectorStyle> style, Fetch fetch, QObject* parent = nullptr);
    ~VectorLayer() override;

    const VectorStyle& style() const { return *m_style; }
    // The tile when it is in memory; else none, and it is fetched unless a fetch runs or failed just now.
    const VectorTile* tile(const SourceTile& tile);
    const VectorTile* cached(const SourceTile& tile) const;
    // Fetches the tiles the view needs and draws what is at hand.
    void paint(QPainter& painter, const VectorView& view);

    int fetches() const { return m_fetches; }
    int pending() const { return int(m_pending.size()); }
    qsizetype cachedBytes() const { return m_tiles.totalCost(); }

    static constexpr int kRetryAfterMs = 10'000;
    static constexpr qsizetype kCacheBytes = 48 * 1024 * 1024;

signals:
    void tileReady();

private:
    QCoro::Task<void> load(SourceTile tile, QUrl address);

    std::shared_ptr<const VectorStyle> m_style;
    Fetch m_fetch;
    mutable QCache<SourceTile, VectorTile> m_tiles;
    QSet<SourceTile> m_pending;
    QHash<SourceTile, QDateTime> m_failedAt;
    int m_fetches = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
