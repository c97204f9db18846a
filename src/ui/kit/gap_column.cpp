/*
 * Stacks items in a column, using arrange both to measure and to place them, so the height asked
 * for matches the height used. The layout owns its items until takeAt hands one over, and adding
 * or taking one invalidates the cached layout.
 */
#include "ui/kit/gap_column.h"

#include <QWidget>

GapColumn::GapColumn(QWidget* parent, int gap) : QLayout(parent), m_gap(gap) { setContentsMargins(0, 0, 0, 0); }

GapColumn::~GapColumn() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void GapColumn::addItem(QLayoutItem* item) {
    m_items.append(item);
    invalidate();
}

QLayoutItem* GapColumn::takeAt(int index) {
    if (index < 0 || index >= m_items.size()) return nullptr;
    QLayoutItem* item = m_items.takeAt(index);
    invalidate();
    return item;
}

int GapColumn::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize GapColumn::sizeHint() const {
    const QMargins margins = contentsMargins();
    int width = 0;
    for (QLayoutItem* item : m_items)
        if (!item->isEmpty()) width = qMax(width, item->sizeHint().width());
    width += margins.left() + margins.right();
    return {width, arrange(QRect(0, 0, width, 0), false)};
}

QSize GapColumn::minimumSize() const {
    const QMargins margins = contentsMargins();
    int width = 0;
    for (QLayoutItem* item : m_items)
        if (!item->isEmpty()) width = qMax(width, item->minimumSize().width());
    // Asks for no minimum height; the height needed at a given width comes from heightForWidth.
    return {width + margins.left() + margins.right(), 0};
}

void GapColumn::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Heights 20, 0 and 30 with a gap of 8 and no margins give 58: the second item adds nothing and
// the third starts at 28.
int GapColumn::arrange(const QRect& rect, bool place) const {
    const QRect inside = rect.marginsRemoved(contentsMargins());
    const int width = qMax(inside.width(), 0);
    int y = inside.y();
    bool any = false;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty()) continue;
        const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
        if (height <= 0) {
            // Still placed, so that it doesn't keep the room of an earlier layout.
            if (place) item->setGeometry(QRect(inside.x(), y, width, 0));
            continue;
        }
        if (any) y += m_gap;
        any = true;
        if (place) item->setGeometry(QRect(inside.x(), y, width, height));
        y += height;
    }
    // y started below the top margin, so only the bottom one is added.
    return y - rect.y() + contentsMargins().bottom();
}
