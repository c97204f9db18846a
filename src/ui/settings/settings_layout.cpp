/*
 * Shows a given list of rows as one plain list or as cards, and swaps between the two as the space
 * changes. New rows and resizes both lead to arrange, which counts headings and tiles, asks
 * settings::hubLayout for the arrangement and, when that differs or the rows are new, builds a
 * fresh scroll area around the same row widgets. The rows are parked in a hidden holder while the
 * old scroll area is discarded, so they outlive it. When tiles go two by two, a small grid widget
 * places each group's rows itself.
 */
#include "ui/settings/settings_layout.h"

#include <QHBoxLayout>
#include <QLayout>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/kit/page_elements.h"
#include "ui/kit/tiles.h"

namespace {

constexpr int kCardRadius = 16;
constexpr int kCardPadding = 6;
constexpr int kCardGap = 16;

bool isHeading(const QWidget* row) { return qobject_cast<const SectionTitle*>(row) != nullptr; }

// List rows have room to breathe; rows in cards sit closer.
void setCompact(QWidget* row, bool compact) {
    // Both margins are set each time, since a row is reused when the arrangement changes from
    // cards to list or back. Rows that are no Tile keep their own margins.
    auto* tile = qobject_cast<Tile*>(row);
    if (!tile || !tile->layout()) return;
    QMargins margins = tile->layout()->contentsMargins();
    margins.setTop(compact ? 8 : 12);
    margins.setBottom(compact ? 8 : 12);
    tile->layout()->setContentsMargins(margins);
}

// A group's rows two by two: a heading across the full width, every other row half of it rounded down,
// the rows of one line as tall as the taller of them.
class PairGrid : public QWidget {
public:
    explicit PairGrid(const QList<QWidget*>& rows, QWidget* parent = nullptr) : QWidget(parent) {
        for (QWidget* row : rows) {
            row->setParent(this);
            row->show();
            m_rows.append(row);
        }
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    bool hasHeightForWidth() const override { return true; }
    // Measuring and moving share place, so the height promised to the layout matches where the
    // rows end up.
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override { return {480, place(480, false)}; }
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent*) override { place(width(), true); }

private:
    static int heightOf(QWidget* row, int width) {
        return row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
    }
    // Returns the total height for a width and moves the rows only if asked. At width 401 half is
    // 200: a heading takes all 401, the next two rows sit at x 0 and x 200, and a third row gets
    // the left half of a line of its own.
    int place(int width, bool move) const {
        const int half = width / 2;
        int y = 0;
        for (int i = 0; i < m_rows.size();) {
            QWidget* row = m_rows[i];
            if (!row) {
                ++i;
                continue;
            }
            if (isHeading(row)) {
                const int h = heightOf(row, width);
                if (move) row->setGeometry(0, y, width, h);
                y += h;
                ++i;
                continue;
            }
            // A row pairs only with its direct neighbour; at the end, before a heading or before a
            // deleted row it stays alone on its line.
            QWidget* next = i + 1 < m_rows.size() && m_rows[i + 1] && !isHeading(m_rows[i + 1]) ? m_rows[i + 1].data()
                                                                                                : nullptr;
            const int h = qMax(heightOf(row, half), next ? heightOf(next, half) : 0);
            if (move) {
                row->setGeometry(0, y, half, h);
                if (next) next->setGeometry(half, y, half, h);
            }
            y += h;
            i += next ? 2 : 1;
        }
        return y;
    }

    QList<QPointer<QWidget>> m_rows;
};

}  // namespace

SettingsLayout::SettingsLayout(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("settings-layout"));
    m_outer = new QVBoxLayout(this);
    m_outer->setContentsMargins(0, 0, 0, 0);
    m_holder = new QWidget(this);
    m_holder->hide();
}

// Rows before the first heading set head and are not counted as tiles: two rows, a heading, three
// rows, a heading and one row give head true, groups 2 and tiles 4.
settings::HubShape SettingsLayout::shapeOf(const QList<QWidget*>& rows) {
    settings::HubShape shape;
    bool grouped = false;
    for (const QWidget* row : rows) {
        if (isHeading(row)) {
            grouped = true;
            ++shape.groups;
        } else if (grouped) {
            ++shape.tiles;
        } else {
            shape.head = true;
        }
    }
    return shape;
}

void SettingsLayout::setRows(const QList<QWidget*>& rows) {
    QList<QPointer<QWidget>> next;
    for (QWidget* row : rows) next.append(row);
    // The same widgets in the same order need no new arrangement, but while there is no scroll
    // area one must still be built, even for an empty list.
    if (next == m_rows && m_scroll) return;
    m_rows = next;
    arrange(true);
}

QList<QWidget*> SettingsLayout::cards() const {
    QList<QWidget*> out;
    for (const QPointer<QWidget>& card : m_cards)
        if (card) out.append(card);
    return out;
}

void SettingsLayout::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange(false);
}

void SettingsLayout::arrange(bool force) {
    QList<QWidget*> rows;
    for (const QPointer<QWidget>& row : m_rows)
        if (row) rows.append(row);
    const settings::HubLayout layout = settings::hubLayout(width(), height(), shapeOf(rows));
    // A resize that leads to the same arrangement stops here and leaves the rows and the scroll
    // area untouched.
    if (!force && m_shown == layout) return;
    m_shown = layout;

    // The rows stay; only what holds them is made again.
    for (QWidget* row : rows) row->setParent(m_holder);
    // By now the rows belong to the holder; had they stayed in the old column, they would be
    // deleted with it. The change of parent also hid them, so they are shown again once placed.
    if (m_scroll) {
        m_outer->removeWidget(m_scroll);
        m_scroll->deleteLater();
        m_scroll = nullptr;
    }
    m_cards.clear();

    auto* column = new QWidget;
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    QMargins padding;
    if (!layout.cards) {
        stack->setSpacing(0);
        for (QWidget* row : rows) {
            setCompact(row, false);
            stack->addWidget(row);
            row->show();
        }
        padding = pagePadding(this, {.bottom = 40, .sides = 0, .top = 8});
    } else {
        stack->setSpacing(kCardGap);
        // The head first, then a card per heading.
        QList<QList<QWidget*>> groups{{}};
        for (QWidget* row : rows) {
            if (isHeading(row)) groups.append(QList<QWidget*>{});
            groups.last().append(row);
            setCompact(row, true);
        }
        for (const QList<QWidget*>& group : groups) {
            // When the very first row is a heading, the head group stays empty and gets no card.
            if (group.isEmpty()) continue;
            auto* card = new SurfaceCard(kCardRadius);
            card->setObjectName(QStringLiteral("settings-card"));
            auto* inside = new QVBoxLayout(card);
            inside->setContentsMargins(1, kCardPadding, 1, kCardPadding);
            inside->setSpacing(0);
            // The head is no group: its rows always take the full width.
            if (layout.two && isHeading(group.first())) {
                inside->addWidget(new PairGrid(group));
            } else {
                for (QWidget* row : group) {
                    inside->addWidget(row);
                    row->show();
                }
            }
            stack->addWidget(card);
            m_cards.append(card);
        }
        padding = pagePadding(this, {.bottom = 40, .sides = 24, .top = 12});
    }
    m_scroll = scrollingColumn(column, layout.maxWidth, padding);
    m_scroll->setObjectName(QStringLiteral("settings-scroll"));
    m_outer->addWidget(m_scroll);
}
