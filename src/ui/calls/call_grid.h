// The tiles of a call laid out in equal cells that fill the space given: as many columns and rows as make
// the tiles largest without leaving many cells empty. The group call screen uses it for its main grid and
// for its floating form.
#pragma once

#include <QList>
#include <QPointer>
#include <QWidget>
#include <utility>

namespace call_grid {
// Columns and rows for `count` tiles in a space of width by height.
std::pair<int, int> callGrid(int count, double width, double height);
}  // namespace call_grid

class CallTileGrid : public QWidget {
    Q_OBJECT
public:
    // The tiles in reading order (the grid takes them as children); `gap` is the space between tiles and
    // between the tiles and the grid's edge.
    explicit CallTileGrid(QList<QWidget*> tiles = {}, qreal gap = 8, QWidget* parent = nullptr);

    // Puts new tiles in place of the old ones; old tiles that are not among them are deleted.
    void setTiles(QList<QWidget*> tiles);
    QList<QWidget*> tiles() const;
    qreal gap() const { return m_gap; }
    void setGap(qreal gap);
    // The columns and rows of the current layout.
    std::pair<int, int> shape() const { return m_shape; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    // The call's dark ground, under the gaps and an empty last cell alike.
    void paintEvent(QPaintEvent* event) override;

private:
    void place();

    QList<QPointer<QWidget>> m_tiles;
    qreal m_gap;
    std::pair<int, int> m_shape{1, 1};
};
