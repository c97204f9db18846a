// Draws vector tiles with a style: layer by layer, bottom to top, each tile clipped to its own square; text
// labels are placed last, the topmost layer's first, and a label that would touch one already placed is
// left out. Zoom levels of the style count 512-pixel worlds, those of the view 256-pixel ones.
#pragma once

#include <QFont>
#include <QPainter>
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <functional>
#include <vector>

#include "platform/map/map_style.h"
#include "platform/map/tile_layer.h"
#include "platform/map/vector_tile.h"

struct VectorView {
    QPointF origin;  // the world pixel at the view's top left corner, at `zoom`
    double zoom = 0;
    QSize size;
    bool night = false;  // the night colours
    QFont font;          // the typeface of the labels
};

namespace vector_painter {

// The style's zoom at a view zoom.
inline double styleZoom(double viewZoom) {
    return viewZoom - 1;
}

struct TileSpot {
    TileId id;
    QRectF rect;  // where the tile lands on the view
};
// The tiles of the source that cover the view, at the source's zoom for the view.
std::vector<TileSpot> tilesFor(const StyleSource& source, const VectorView& view);

// The tile of a source that is at hand, or none.
using TileOf = std::function<const VectorTile*(int source, const TileId& id)>;

// Draws the style over the view; a tile that is not at hand is drawn from a coarser one that is.
void paint(QPainter& painter, const VectorStyle& style, const VectorView& view, const TileOf& tileOf);

}  // namespace vector_painter
