/*
 * Splits a call's space into equal cells and keeps the tile widgets placed in them. A free
 * function picks the column and row counts from the number of tiles and the space; the widget
 * calls it again when its tiles, gap or size change, then sets the tiles' geometry in reading
 * order. Tiles are held by weak pointers, so one destroyed elsewhere drops out at the next layout.
 */
#include "ui/calls/call_grid.h"

#include <QPainter>
#include <QtMath>
#include <algorithm>
#include <optional>

#include "ui/theme/app_colors.h"

namespace call_grid {

std::pair<int, int> callGrid(int count, double width, double height) {
    if (count <= 1) return {1, 1};
    // A widget smaller than its gap leaves a zero or negative inner size; one column still gives
    // place() nonzero divisors.
    if (width <= 0 || height <= 0) return {1, count};
    struct Candidate {
        int columns;
        int rows;
        double side;
    };
    QList<Candidate> candidates;
    double best = 0;
    for (int columns = 1; columns <= count; ++columns) {
        const int rows = (count + columns - 1) / columns;
        // Each row count only with the fewest columns that hold every tile.
        if ((count + rows - 1) / rows != columns) continue;
        const double side = std::min(width / columns, height / rows);
        candidates.append({columns, rows, side});
        best = std::max(best, side);
    }
    std::optional<Candidate> winner;
    // Among shapes within a tenth of the largest side, the fewest empty cells win, then the larger
    // side. Three tiles in 300 by 200 get a side of 100 both as 2 by 2 and as 3 by 1; the second
    // wins with no empty cell. The largest candidate passes the filter, so there is always a
    // winner.
    for (const Candidate& c : candidates) {
        if (c.side < 0.9 * best) continue;
        if (!winner) {
            winner = c;
            continue;
        }
        const int empty = c.columns * c.rows - count;
        const int winnerEmpty = winner->columns * winner->rows - count;
        if (empty < winnerEmpty || (empty == winnerEmpty && c.side > winner->side)) winner = c;
    }
    return {winner->columns, winner->rows};
}

}  // namespace call_grid

CallTileGrid::CallTileGrid(QList<QWidget*> tiles, qreal gap, QWidget* parent) : QWidget(parent), m_gap(gap) {
    setObjectName(QStringLiteral("call-tile-grid"));
    setTiles(std::move(tiles));
}

void CallTileGrid::setTiles(QList<QWidget*> tiles) {
    for (const QPointer<QWidget>& old : m_tiles)
        if (old && !tiles.contains(old.data())) old->deleteLater();
    m_tiles.clear();
    for (QWidget* tile : tiles) {
        // Reparenting hides a widget, so the tile has to be shown again.
        tile->setParent(this);
        tile->show();
        m_tiles.append(tile);
    }
    place();
}

QList<QWidget*> CallTileGrid::tiles() const {
    QList<QWidget*> all;
    for (const QPointer<QWidget>& tile : m_tiles)
        if (tile) all.append(tile);
    return all;
}

void CallTileGrid::setGap(qreal gap) {
    m_gap = gap;
    place();
}

void CallTileGrid::resizeEvent(QResizeEvent*) {
    place();
}

void CallTileGrid::place() {
    const QList<QWidget*> all = tiles();
    // The grid as a whole is padded by half the gap, and so is each cell.
    const QRectF inner = QRectF(rect()).adjusted(m_gap / 2, m_gap / 2, -m_gap / 2, -m_gap / 2);
    m_shape = call_grid::callGrid(int(all.size()), inner.width(), inner.height());
    const auto [columns, rows] = m_shape;
    const double cellWidth = inner.width() / columns;
    const double cellHeight = inner.height() / rows;
    for (int index = 0; index < all.size(); ++index) {
        const int row = index / columns;
        const int column = index % columns;
        const QRectF cell(inner.left() + column * cellWidth, inner.top() + row * cellHeight, cellWidth, cellHeight);
        all[index]->setGeometry(cell.adjusted(m_gap / 2, m_gap / 2, -m_gap / 2, -m_gap / 2).toRect());
    }
}

void CallTileGrid::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), AppColors::callGround()); }
