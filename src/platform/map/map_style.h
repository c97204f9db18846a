// A map style document of the published vector style format (version 8), read into what the painter
// draws: the vector tile sources and the layers of the kinds a base map needs (background, fill, line,
// circle and symbol text), with their zoom ranges, filters and paint and layout properties. Values are
// constants, zoom and property functions ("stops") or expressions. Anything the painter cannot draw
// (another layer kind, a sprite picture, an unknown expression or property) refuses the whole style, so
// that the map shows its raster tiles instead of a half-drawn one. Sizes and nesting are bounded.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <array>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "core/base/json.h"
#include "platform/map/vector_tile.h"

// What style expressions give: a tile value, a colour or a list of numbers (dashes, offsets).
using StyleValue = std::variant<std::monostate, bool, double, QString, QColor, std::vector<double>>;

// What an expression is read from: the zoom and, for data-driven values, one feature of a tile layer.
struct StyleInput {
    double zoom = 0;
    const VectorTileLayer* layer = nullptr;
    const VectorFeature* feature = nullptr;
};

// One compiled expression.
struct StyleExpression {
    enum class Op : quint8 {
        Literal, Get, Has, GeometryType, Id, Zoom, Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual,
        All, Any, Not, In, Match, Case, Coalesce, Interpolate, Step, ToString, ToNumber, Concat, Upcase, Downcase,
    };
    Op op = Op::Literal;
    StyleValue literal;
    QString key;
    std::vector<StyleExpression> args;
    // Interpolate and Step: the stop inputs (args are the input, then one output per stop).
    std::vector<double> stops;
    double base = 1;
    // Match and In: the labels of each arm (In: one list).
    std::vector<std::vector<StyleValue>> labels;
    // Whether the value depends on the feature (else only on the zoom).
    bool perFeature = false;

    StyleValue evaluate(const StyleInput& input) const;
};

enum class StyleLayerType : quint8 { Background, Fill, Line, Circle, Symbol };

// The properties the painter draws with.
enum class StyleProperty : quint8 {
    BackgroundColor, BackgroundOpacity,
    FillColor, FillOpacity, FillOutlineColor,
    LineColor, LineOpacity, LineWidth, LineDasharray, LineCap, LineJoin,
    CircleColor, CircleRadius, CircleOpacity, CircleStrokeColor, CircleStrokeWidth, CircleStrokeOpacity,
    TextField, TextSize, TextColor, TextOpacity, TextHaloColor, TextHaloWidth, TextTransform, TextAnchor,
    TextOffset, SymbolPlacement,
    Count
};

struct StyleLayer {
    QString id;
    StyleLayerType type = StyleLayerType::Background;
    int source = -1;  // index into the style's sources; none for the background
    QString sourceLayer;
    double minZoom = 0;
    double maxZoom = 24;
    std::optional<StyleExpression> filter;
    bool visible = true;
    bool boldText = false;  // the text font's name asks for a bold face
    std::array<std::optional<StyleExpression>, std::size_t(StyleProperty::Count)> properties;

    const StyleExpression* property(StyleProperty which) const {
        const auto& p = properties[std::size_t(which)];
        return p ? &*p : nullptr;
    }
    // Whether the layer draws at the zoom.
    bool showsAt(double zoom) const { return visible && zoom >= minZoom && zoom < maxZoom; }
};

struct StyleSource {
    QString name;
    QStringList tiles;  // address templates with {z}, {x} and {y}
    QUrl url;           // a tile description to fetch the templates from, when there are none
    int minZoom = 0;
    int maxZoom = 14;
    int tileSize = 512;
    bool tms = false;   // rows counted from the south

    // The address of one tile.
    QUrl tileUrl(int z, int x, int y) const;
};

struct VectorStyle {
    QString name;
    std::vector<StyleSource> sources;
    std::vector<StyleLayer> layers;
};

namespace map_style {

inline constexpr qsizetype kMaxBytes = 1024 * 1024;
inline constexpr int kMaxSources = 16;
inline constexpr int kMaxLayers = 1000;
inline constexpr int kMaxDepth = 24;        // nesting of one expression
inline constexpr int kMaxNodes = 200'000;   // expression parts in the whole style
inline constexpr int kMaxStops = 256;

// The style read from the document's text, its relative addresses resolved against `address`; none
// when it is not a style this reader can draw in full, with the reason in `error`.
std::optional<VectorStyle> read(const QByteArray& text, const QUrl& address, QString* error = nullptr);
// Takes the tile templates and zoom range from a fetched tile description into the source.
bool readTileDescription(const QByteArray& text, const QUrl& address, StyleSource& source, QString* error = nullptr);

// A colour of the style format's text forms (#rgb, #rrggbb, #rrggbbaa, rgb(), rgba(), hsl(), hsla(), names).
std::optional<QColor> colour(const QString& text);

// Conversions the painter uses on evaluated values, with the property's default.
double number(const StyleValue& value, double otherwise);
QColor colourOf(const StyleValue& value, const QColor& otherwise);
QString text(const StyleValue& value);

}  // namespace map_style
