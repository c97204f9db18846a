// One tile of the published vector tile format (protocol buffers, version 2): named layers of features,
// each a point set, a line set or a polygon set with its properties. The reader is made for bytes from a
// server: every count, length, index and coordinate is checked against bounds, and a tile that breaks one
// is refused whole rather than read in part.
#pragma once

#include <QByteArray>
#include <QPainterPath>
#include <QPointF>
#include <QString>
#include <QStringView>
#include <optional>
#include <variant>
#include <vector>

// A property value of a feature, and the values a style's expressions work with.
using MapValue = std::variant<std::monostate, bool, double, QString>;

enum class GeometryKind : quint8 { Unknown = 0, Point = 1, Line = 2, Polygon = 3 };

struct VectorFeature {
    GeometryKind kind = GeometryKind::Unknown;
    std::optional<double> id;
    // Pairs of indexes into the layer's keys and values.
    std::vector<std::pair<quint32, quint32>> tags;
    // Lines and polygon rings, in tile pixels (0..256 across the tile; a little outside is the buffer).
    QPainterPath path;
    // The points of a point feature, in tile pixels.
    std::vector<QPointF> points;
};

struct VectorTileLayer {
    QString name;
    std::vector<QString> keys;
    std::vector<MapValue> values;
    std::vector<VectorFeature> features;

    // The feature's value under the key, or none.
    const MapValue* value(const VectorFeature& feature, QStringView key) const;
};

struct VectorTile {
    std::vector<VectorTileLayer> layers;
    // About what the tile takes in memory, for the cache's bound.
    qsizetype bytes = 0;

    const VectorTileLayer* layer(QStringView name) const;
};

namespace vector_tile {

// Bounds a tile must keep to be read.
inline constexpr qsizetype kMaxBytes = 4 * 1024 * 1024;
inline constexpr int kMaxLayers = 256;
inline constexpr int kMaxFeatures = 100'000;
inline constexpr int kMaxPoints = 1'000'000;
inline constexpr int kMaxKeysAndValues = 65'536;
inline constexpr quint32 kMaxExtent = 1u << 16;

// The tile, or none when the bytes are not a vector tile within the bounds above; `error` says why.
std::optional<VectorTile> read(const QByteArray& bytes, QString* error = nullptr);

}  // namespace vector_tile
