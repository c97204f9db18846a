// A raster tile layer: tiles of the Web Mercator grid fetched on demand by the layer's fetch operation,
// decoded at most at the size they are drawn at, passed once through the layer's colour filter and kept
// in memory up to a number of bytes (least recently used go first). A tile that could not be had is asked
// for again after a pause.
#pragma once

#include <QCache>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <array>
#include <functional>
#include <memory>
#include <optional>

struct TileId {
    int z = 0;
    int x = 0;
    int y = 0;
    bool operator==(const TileId&) const = default;
};
size_t qHash(const TileId& id, size_t seed = 0);

// A 4 × 5 colour matrix over red, green, blue and alpha (rows: out red, green, blue, alpha; columns: in
// red, green, blue, alpha and an offset on the 0..255 scale).
using ColourMatrix = std::array<std::array<double, 5>, 4>;
// Each pixel of the picture through the matrix, clamped to 0..255.
QImage filtered(const QImage& picture, const ColourMatrix& matrix);

class TileLayer : public QObject {
    Q_OBJECT
public:
    // The bytes of one encoded tile image; throws when it cannot be had.
    using Fetch = std::function<QCoro::Task<QByteArray>(TileId tile)>;

    explicit TileLayer(Fetch fetch, std::optional<ColourMatrix> filter = std::nullopt, QObject* parent = nullptr);
    ~TileLayer() override;

    // The tile when it is in memory; else none, and it is fetched unless a fetch runs or failed just now.
    // At night, the tile in the night colours (made once from the day's picture and kept beside it).
    const QImage* tile(const TileId& id, bool night = false);
    // The tile when it is in memory, without fetching.
    const QImage* cached(const TileId& id, bool night = false) const;
    int fetches() const { return m_fetches; }
    int pending() const { return int(m_pending.size()); }
    static constexpr int kRetryAfterMs = 10'000;
    // The tiles in memory take at most this many bytes: 256 tiles of 256 × 256 pixels.
    static constexpr qsizetype kCacheBytes = 256 * 256 * 256 * 4;
    // A tile is kept at most this many pixels on a side (a 256-point tile on a screen of two pixels per
    // point), and read from at most this many bytes.
    static constexpr int kMaxTilePixels = 512;
    static constexpr qint64 kMaxTileBytes = 4 * 1024 * 1024;
    static constexpr int kMaxZoom = 19;

signals:
    void tileReady(TileId tile);

private:
    QCoro::Task<void> load(TileId id);

    Fetch m_fetch;
    std::optional<ColourMatrix> m_filter;
    mutable QCache<TileId, QImage> m_tiles;
    mutable QCache<TileId, QImage> m_nightTiles;
    QSet<TileId> m_pending;
    QHash<TileId, QDateTime> m_failedAt;
    int m_fetches = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
