#pragma once

#include <QLayout>
#include <QList>

// Items stacked top to bottom across the whole width, with a gap only between items that take room: a
// hidden item, or one that asks for no height (a bar with nothing to say), leaves neither space nor gap.
class GapColumn : public QLayout {
public:
    explicit GapColumn(QWidget* parent = nullptr, int gap = 8);
    ~GapColumn() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> m_items;
    int m_gap;
};
