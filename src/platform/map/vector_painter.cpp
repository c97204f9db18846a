/*
 * Turns a style and the tiles at hand into painter calls for one view. For each style layer that
 * shows at the zoom, paint() makes a Values to evaluate its properties, gets the source's tiles
 * through tilesFor() and drawnTiles(), and hands both to the function for the layer's type. Fills,
 * lines and circles are painted at once in style order, while symbol layers only gather labels,
 * which paintLabels() draws after all the rest. Resolved tiles are shared by the layers of one
 * source within a paint() call, and nothing is kept from one call to the next.
 */
#include "platform/map/vector_painter.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <map>

#include "platform/map/night.h"

namespace vector_painter {

namespace {

// Caps a source's own last zoom, so that 1 << z, the tiles along one side of the world, stays at
// most 4194304 and fits an int.
constexpr int kMaxTileZoom = 22;
// Four levels up, one ancestor tile is stretched 16 times in each direction.
constexpr int kParentsTried = 4;
constexpr int kMaxLabels = 2000;  // labels placed on one view

// A tile drawn on the view: which one, how its pixels land on the view, and the part of the view it covers.
struct Drawn {
    // Borrowed from the TileOf callback and used until paint() returns, so a tile handed out must
    // stay alive that long.
    const VectorTile* tile;
    QTransform toView;
    // The square of the wanted tile even when `tile` is an ancestor, so that a stretched tile
    // fills only the gap it stands in for.
    QRectF clip;
};

// Larger tiles need a lower zoom for the same detail: with 512-pixel tiles at view zoom 10.4 this
// gives 10.4 - 1 = 9.4, so 9. The 1e-9 keeps a whole zoom that rounding left just short from
// dropping a level. The clamp needs minZoom to be no greater than the capped maxZoom.
int tileZoom(const StyleSource& source, double viewZoom) {
    const double z = std::floor(viewZoom - std::log2(source.tileSize / 256.0) + 1e-9);
    return int(std::clamp(z, double(source.minZoom), double(std::min(source.maxZoom, kMaxTileZoom))));
}

// For each spot the nearest tile at hand wins: the exact one first, then its ancestors in turn. A
// spot with none is left out and shows what lies beneath. Neighbouring spots may share one
// ancestor, each with its own clip.
std::vector<Drawn> drawnTiles(int index, const StyleSource& source, const VectorView& view, const TileOf& tileOf) {
    std::vector<Drawn> out;
    for (const TileSpot& spot : tilesFor(source, view)) {
        for (int up = 0; up <= kParentsTried && spot.id.z - up >= 0; ++up) {
            // Each level up halves the tile's column and row: x 13 and y 6 two levels up are x 3
            // and y 1.
            const TileId id{spot.id.z - up, spot.id.x >> up, spot.id.y >> up};
            if (const VectorTile* tile = tileOf(index, id)) {
                const double side = spot.rect.width() * (1 << up);
                // Steps back from the spot to the ancestor's own corner. With x 13, two levels up
                // and 256-pixel spots, the ancestor's first column is 3 << 2 = 12, so its corner
                // lies 256 pixels left of the spot and its side is 1024.
                const QPointF corner(spot.rect.left() - (spot.id.x - (id.x << up)) * spot.rect.width(),
                                     spot.rect.top() - (spot.id.y - (id.y << up)) * spot.rect.height());
                QTransform t;
                // Qt applies the last call to a point first, so points are scaled from the 256
                // units of a tile and then moved to the corner.
                t.translate(corner.x(), corner.y());
                t.scale(side / 256, side / 256);
                out.push_back({tile, t, spot.rect});
                break;
            }
        }
    }
    return out;
}

// The values of one layer's properties: those that depend on the zoom alone are read once.
class Values {
public:
    Values(const StyleLayer& layer, double zoom, bool night) : m_layer(layer), m_zoom(zoom), m_night(night) {}

    // An unset property gives monostate. A property that doesn't vary by feature is evaluated on
    // first use with no layer or feature and kept; the others are evaluated on every call.
    StyleValue get(StyleProperty which, const VectorTileLayer* layer = nullptr, const VectorFeature* feature = nullptr) {
        const StyleExpression* e = m_layer.property(which);
        if (!e) return std::monostate{};
        if (!e->perFeature) {
            auto& kept = m_fixed[std::size_t(which)];
            if (!kept) kept = e->evaluate({m_zoom, nullptr, nullptr});
            return *kept;
        }
        return e->evaluate({m_zoom, layer, feature});
    }
    double number(StyleProperty which, double otherwise, const VectorTileLayer* l = nullptr, const VectorFeature* f = nullptr) {
        return map_style::number(get(which, l, f), otherwise);
    }
    // The colour at the opacity, in the night colours when it is night.
    QColor colour(StyleProperty which, const QColor& otherwise, double opacity, const VectorTileLayer* l = nullptr,
                  const VectorFeature* f = nullptr) {
        QColor c = map_style::colourOf(get(which, l, f), otherwise);
        // The night colour is taken before the opacity is multiplied in, so the opacity acts on
        // the alpha that night::colour() returns.
        if (m_night) c = night::colour(c);
        // Multiplies the two: alpha 0.5 at opacity 0.5 gives 0.25. The clamp holds results from
        // opacities below 0 or above 1 within the range Qt takes.
        c.setAlphaF(float(std::clamp(c.alphaF() * opacity, 0.0, 1.0)));
        return c;
    }
    QString text(StyleProperty which, const VectorTileLayer* l = nullptr, const VectorFeature* f = nullptr) {
        return map_style::text(get(which, l, f));
    }

private:
    // A reference, so the layer must outlive this object.
    const StyleLayer& m_layer;
    double m_zoom;
    bool m_night;
    // Indexed by property. An empty slot means not evaluated yet, which differs from a kept
    // monostate. The kept values hold for m_zoom only, so paint() makes a new object for each
    // layer.
    std::array<std::optional<StyleValue>, std::size_t(StyleProperty::Count)> m_fixed;
};

// A layer without a filter takes every feature. A filter that yields anything but a boolean true
// rejects the feature.
bool passes(const StyleLayer& layer, double zoom, const VectorTileLayer& tileLayer, const VectorFeature& feature) {
    if (!layer.filter) return true;
    const StyleValue v = layer.filter->evaluate({zoom, &tileLayer, &feature});
    const auto* b = std::get_if<bool>(&v);
    return b && *b;
}

// Any other text, an empty one included, gives a flat cap; joinOf() likewise falls back to a miter
// join.
Qt::PenCapStyle capOf(const QString& cap) {
    if (cap == u"round") return Qt::RoundCap;
    if (cap == u"square") return Qt::SquareCap;
    return Qt::FlatCap;
}

Qt::PenJoinStyle joinOf(const QString& join) {
    if (join == u"round") return Qt::RoundJoin;
    if (join == u"bevel") return Qt::BevelJoin;
    return Qt::MiterJoin;
}

void paintFill(QPainter& painter, const StyleLayer& layer, Values& values, double zoom, const std::vector<Drawn>& tiles) {
    for (const Drawn& d : tiles) {
        const VectorTileLayer* source = d.tile->layer(layer.sourceLayer);
        if (!source) continue;
        painter.save();
        // The clip is in view pixels and must be set before the tile's transform, because Qt reads
        // a clip rectangle in the coordinates current at the call.
        painter.setClipRect(d.clip);
        painter.setTransform(d.toView);
        for (const VectorFeature& f : source->features) {
            if (f.kind != GeometryKind::Polygon || !passes(layer, zoom, *source, f)) continue;
            const double opacity = values.number(StyleProperty::FillOpacity, 1, source, &f);
            const QColor fill = values.colour(StyleProperty::FillColor, Qt::black, opacity, source, &f);
            // A fill with no alpha drops the feature's outline too.
            if (fill.alpha() == 0) continue;
            if (layer.property(StyleProperty::FillOutlineColor)) {
                QPen outline(values.colour(StyleProperty::FillOutlineColor, fill, opacity, source, &f), 1);
                // Cosmetic keeps the outline one pixel wide whatever the scale of toView.
                outline.setCosmetic(true);
                painter.setPen(outline);
            } else {
                painter.setPen(Qt::NoPen);
            }
            painter.setBrush(fill);
            painter.drawPath(f.path);
        }
        painter.restore();
    }
}

void paintLine(QPainter& painter, const StyleLayer& layer, Values& values, double zoom, const std::vector<Drawn>& tiles) {
    for (const Drawn& d : tiles) {
        const VectorTileLayer* source = d.tile->layer(layer.sourceLayer);
        if (!source) continue;
        painter.save();
        painter.setClipRect(d.clip);
        painter.setTransform(d.toView);
        painter.setBrush(Qt::NoBrush);
        for (const VectorFeature& f : source->features) {
            // Polygons are let through as well, so a line layer can stroke their rings.
            if (f.kind == GeometryKind::Point || !passes(layer, zoom, *source, f)) continue;
            const double width = std::clamp(values.number(StyleProperty::LineWidth, 1, source, &f), 0.0, 64.0);
            const double opacity = values.number(StyleProperty::LineOpacity, 1, source, &f);
            const QColor colour = values.colour(StyleProperty::LineColor, Qt::black, opacity, source, &f);
            if (width <= 0 || colour.alpha() == 0) continue;
            QPen pen(colour, width);
            pen.setCosmetic(true);
            pen.setCapStyle(capOf(values.text(StyleProperty::LineCap, source, &f)));
            pen.setJoinStyle(joinOf(values.text(StyleProperty::LineJoin, source, &f)));
            const StyleValue dashes = values.get(StyleProperty::LineDasharray, source, &f);
            // An empty list, or one of more than 16 entries, leaves the line solid.
            if (const auto* list = std::get_if<std::vector<double>>(&dashes); list && !list->empty() && list->size() <= 16) {
                QList<qreal> pattern;
                // Qt measures dashes in pen widths: 2, 1 on a 4-pixel line gives dashes of 8
                // pixels and gaps of 4. The lower bound keeps each entry above zero.
                for (double v : *list) pattern << std::clamp(v, 0.01, 1000.0);
                // Qt needs an even count of dashes and gaps, so an odd list is repeated: 3, 1, 2
                // becomes 3, 1, 2, 3, 1, 2.
                if (pattern.size() % 2) {
                    const QList<qreal> once = pattern;
                    pattern << once;
                }
                pen.setDashPattern(pattern);
            }
            painter.setPen(pen);
            painter.drawPath(f.path);
        }
        painter.restore();
    }
}

// Only the centres go through toView and the painter itself stays untransformed, so radius and
// stroke width are view pixels at any tile scale. No clip is set either, so a circle may reach
// over its tile's edge.
void paintCircle(QPainter& painter, const StyleLayer& layer, Values& values, double zoom, const std::vector<Drawn>& tiles) {
    for (const Drawn& d : tiles) {
        const VectorTileLayer* source = d.tile->layer(layer.sourceLayer);
        if (!source) continue;
        for (const VectorFeature& f : source->features) {
            if (f.kind != GeometryKind::Point || !passes(layer, zoom, *source, f)) continue;
            const double radius = std::clamp(values.number(StyleProperty::CircleRadius, 5, source, &f), 0.0, 256.0);
            const double opacity = values.number(StyleProperty::CircleOpacity, 1, source, &f);
            const double strokeWidth = std::clamp(values.number(StyleProperty::CircleStrokeWidth, 0, source, &f), 0.0, 64.0);
            painter.setBrush(values.colour(StyleProperty::CircleColor, Qt::black, opacity, source, &f));
            if (strokeWidth > 0) {
                const double strokeOpacity = values.number(StyleProperty::CircleStrokeOpacity, 1, source, &f);
                painter.setPen(QPen(values.colour(StyleProperty::CircleStrokeColor, Qt::black, strokeOpacity, source, &f),
                                    strokeWidth));
            } else {
                painter.setPen(Qt::NoPen);
            }
            for (const QPointF& p : f.points) {
                const QPointF at = d.toView.map(p);
                // A centre outside the clip is a buffer point or belongs to another part of a
                // stretched tile, and is left to the tile that covers that spot.
                if (d.clip.contains(at)) painter.drawEllipse(at, radius, radius);
            }
        }
    }
}

// A label with everything already evaluated, so that placing it needs neither the tile nor the
// style.
struct Label {
    QString text;
    QPointF at;  // the anchor on the view
    double size;
    bool bold;
    QColor colour;
    QColor halo;
    double haloWidth;
    QString anchor;
    // In multiples of the text size, with y growing downwards.
    QPointF offsetEms;
};

// Evaluates one symbol layer's text for each feature and adds a label for each anchor, without
// regard to overlaps; those are settled in paintLabels().
void collectLabels(const StyleLayer& layer, Values& values, double zoom, const std::vector<Drawn>& tiles,
                   std::vector<Label>& out) {
    for (const Drawn& d : tiles) {
        const VectorTileLayer* source = d.tile->layer(layer.sourceLayer);
        if (!source) continue;
        // The part of the tile that this spot shows. When several spots share a stretched
        // ancestor, it keeps each label to the one spot its anchor falls in.
        const QRectF own = d.toView.mapRect(QRectF(0, 0, 256, 256)).intersected(d.clip);
        for (const VectorFeature& f : source->features) {
            // Checked once per feature, against the list for this symbol layer.
            if (int(out.size()) >= kMaxLabels) return;
            if (!passes(layer, zoom, *source, f)) continue;
            // Trims the text and turns line breaks and runs of spaces into single spaces, so a
            // label is one line and a blank one is dropped.
            QString text = values.text(StyleProperty::TextField, source, &f).simplified();
            if (text.isEmpty()) continue;
            const QString transform = values.text(StyleProperty::TextTransform, source, &f);
            if (transform == u"uppercase") text = text.toUpper();
            else if (transform == u"lowercase") text = text.toLower();
            // Cut after the change of case, which can lengthen a text: "ß" becomes "SS".
            text.truncate(200);
            std::vector<QPointF> anchors;
            if (f.kind == GeometryKind::Point) {
                anchors = f.points;
            } else if (f.kind == GeometryKind::Line) {
                // Halfway along the path by length. The text itself is still drawn level.
                anchors.push_back(f.path.pointAtPercent(0.5));
            } else {
                anchors.push_back(f.path.boundingRect().center());
            }
            Label label;
            label.text = text;
            label.size = std::clamp(values.number(StyleProperty::TextSize, 16, source, &f), 1.0, 96.0);
            label.bold = layer.boldText;
            const double opacity = values.number(StyleProperty::TextOpacity, 1, source, &f);
            label.colour = values.colour(StyleProperty::TextColor, Qt::black, opacity, source, &f);
            label.halo = values.colour(StyleProperty::TextHaloColor, QColor(0, 0, 0, 0), opacity, source, &f);
            label.haloWidth = std::clamp(values.number(StyleProperty::TextHaloWidth, 0, source, &f), 0.0, 10.0);
            label.anchor = values.text(StyleProperty::TextAnchor, source, &f);
            const StyleValue offset = values.get(StyleProperty::TextOffset, source, &f);
            // Anything but a list of exactly two numbers leaves the offset at zero.
            if (const auto* o = std::get_if<std::vector<double>>(&offset); o && o->size() == 2)
                label.offsetEms = {std::clamp((*o)[0], -10.0, 10.0), std::clamp((*o)[1], -10.0, 10.0)};
            for (const QPointF& p : anchors) {
                const QPointF at = d.toView.map(p);
                // A point in a tile's buffer belongs to its neighbour.
                if (!own.contains(at)) continue;
                label.at = at;
                out.push_back(label);
            }
        }
    }
}

// Places and draws the labels, the first ones first; those that would touch a placed one are left out.
void paintLabels(QPainter& painter, const std::vector<Label>& labels, const VectorView& view) {
    std::vector<QRectF> placed;
    // Keyed by the size in quarter pixels and the weight, so labels alike share a font: size 12.3
    // has the key 49 and is set at 12 pixels.
    std::map<std::pair<int, bool>, QFont> fonts;
    const QRectF screen(QPointF(0, 0), QSizeF(view.size));
    painter.save();
    painter.resetTransform();
    // Labels may cross tile borders, so no clip applies to them.
    painter.setClipping(false);
    for (const Label& label : labels) {
        auto [it, added] = fonts.try_emplace({int(std::lround(label.size * 4)), label.bold}, view.font);
        QFont& font = it->second;
        if (added) {
            font.setPixelSize(std::max(1, int(std::lround(label.size))));
            if (label.bold) font.setWeight(QFont::Bold);
        }
        const QFontMetricsF metrics(font);
        const double w = metrics.horizontalAdvance(label.text);
        const double h = metrics.height();
        // Starts centred on both axes; each anchor word below then replaces one axis, naming the
        // side of the box that sits at the point. For a 60 by 20 box at (100, 50), size 16 and
        // offset (0, 1), the anchor "top" gives a corner at (70, 66).
        QPointF topLeft = label.at - QPointF(w / 2, h / 2) + label.offsetEms * label.size;
        const QString& a = label.anchor;
        if (a.contains(u"left")) topLeft.rx() = label.at.x() + label.offsetEms.x() * label.size;
        if (a.contains(u"right")) topLeft.rx() = label.at.x() - w + label.offsetEms.x() * label.size;
        if (a.startsWith(u"top")) topLeft.ry() = label.at.y() + label.offsetEms.y() * label.size;
        if (a.startsWith(u"bottom")) topLeft.ry() = label.at.y() - h + label.offsetEms.y() * label.size;
        const QRectF box(topLeft, QSizeF(w, h));
        // Both the new and the placed boxes carry this margin, so two labels stay at least 6
        // pixels apart sideways or 4 up and down.
        const QRectF room = box.adjusted(-3, -2, 3, 2);
        // Tested before the room is claimed, so a label wholly off the view cannot push out a
        // visible one.
        if (!screen.intersects(box)) continue;
        if (std::any_of(placed.begin(), placed.end(), [&room](const QRectF& r) { return r.intersects(room); })) continue;
        placed.push_back(room);
        QPainterPath path;
        // addText() takes the baseline, which lies one ascent below the top of the box.
        path.addText(QPointF(box.left(), box.top() + metrics.ascent()), font, label.text);
        if (label.haloWidth > 0 && label.halo.alpha() > 0) {
            // A stroke is centred on the outline, so half of it falls inside the glyphs: a halo of
            // 1.5 needs a pen of 3. The text must be filled afterwards to lie over that inner
            // half.
            QPen halo(label.halo, 2 * label.haloWidth);
            halo.setJoinStyle(Qt::RoundJoin);
            painter.strokePath(path, halo);
        }
        painter.fillPath(path, label.colour);
    }
    painter.restore();
}

}  // namespace

std::vector<TileSpot> tilesFor(const StyleSource& source, const VectorView& view) {
    std::vector<TileSpot> out;
    // Below the source's first zoom it has nothing to show.
    if (view.zoom - std::log2(source.tileSize / 256.0) < source.minZoom - 1e-9) return out;
    const int z = tileZoom(source, view.zoom);
    // The tile's side at the view's zoom: view zoom 10.4 with tiles of zoom 9 gives 256 * 2^1.4,
    // about 676 pixels.
    const double side = 256.0 * std::exp2(view.zoom - z);
    const int count = 1 << z;
    // Columns and rows are cut to the world, which isn't repeated sideways. With an origin at
    // 1000, a side of 676 and a width of 800, columns 1 to 2 result. A view wholly outside leaves
    // the first index above the last, so the loops add nothing.
    const int x0 = std::max(0, int(std::floor(view.origin.x() / side)));
    const int y0 = std::max(0, int(std::floor(view.origin.y() / side)));
    const int x1 = std::min(count - 1, int(std::floor((view.origin.x() + view.size.width()) / side)));
    const int y1 = std::min(count - 1, int(std::floor((view.origin.y() + view.size.height()) / side)));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            out.push_back({{z, x, y}, QRectF(x * side - view.origin.x(), y * side - view.origin.y(), side, side)});
    return out;
}

// The painter should come without a transform of its own, as the fill, line and label painters
// replace it while the background and circles use it as it stands.
void paint(QPainter& painter, const VectorStyle& style, const VectorView& view, const TileOf& tileOf) {
    // Properties, filters and layer ranges take this zoom, while the choice of tiles goes by
    // view.zoom.
    const double zoom = styleZoom(view.zoom);
    // An empty optional means the source hasn't been asked yet; an empty list means it had
    // nothing. The vector never grows, so the references handed out below stay valid.
    std::vector<std::optional<std::vector<Drawn>>> bySource(style.sources.size());
    const auto tiles = [&](int source) -> const std::vector<Drawn>& {
        auto& drawn = bySource[std::size_t(source)];
        if (!drawn) drawn = drawnTiles(source, style.sources[std::size_t(source)], view, tileOf);
        return *drawn;
    };
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    std::vector<std::vector<Label>> labelLayers;
    for (const StyleLayer& layer : style.layers) {
        if (!layer.showsAt(zoom)) continue;
        Values values(layer, zoom, view.night);
        switch (layer.type) {
            case StyleLayerType::Background: {
                const double opacity = values.number(StyleProperty::BackgroundOpacity, 1);
                painter.fillRect(QRectF(QPointF(0, 0), QSizeF(view.size)),
                                 values.colour(StyleProperty::BackgroundColor, Qt::black, opacity));
                break;
            }
            case StyleLayerType::Fill: paintFill(painter, layer, values, zoom, tiles(layer.source)); break;
            case StyleLayerType::Line: paintLine(painter, layer, values, zoom, tiles(layer.source)); break;
            case StyleLayerType::Circle: paintCircle(painter, layer, values, zoom, tiles(layer.source)); break;
            // Each symbol layer gets a list of its own, so that their order can be reversed below.
            case StyleLayerType::Symbol:
                labelLayers.emplace_back();
                collectLabels(layer, values, zoom, tiles(layer.source), labelLayers.back());
                break;
        }
    }
    // The topmost layer's labels have the first claim on their place.
    std::vector<Label> labels;
    // Lists of layers A, B, C are joined as C, B, A, while the labels within each keep the order
    // of their tiles and features.
    for (auto it = labelLayers.rbegin(); it != labelLayers.rend(); ++it)
        labels.insert(labels.end(), std::make_move_iterator(it->begin()), std::make_move_iterator(it->end()));
    paintLabels(painter, labels, view);
    painter.restore();
}

}  // namespace vector_painter
