// Pieces the photo pages share: the top bar (a leading close or back button, the title and actions on
// the right), white icon and word buttons, and the painters of the editor's strokes and the crop page's
// dimmed surround, thirds grid and corner marks.
#pragma once

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPushButton>
#include <QRectF>
#include <QWidget>

#include "ui/theme/app_icons.h"

class QHBoxLayout;
class QPainter;
class RoundIconButton;
class TextLabel;

// One free-hand drawing: the points in canvas coordinates (at least one) and its colour.
struct PhotoStroke {
    QList<QPointF> points;
    QColor colour;
};

namespace photo_page {

// A white flat icon button with a tooltip, dim while disabled.
RoundIconButton* iconButton(Icon icon, const QString& tooltip, const QString& key, QWidget* parent);
// A bold white word ("Done", "Apply"), dim while disabled.
QPushButton* wordButton(const QString& text, const QString& key, QWidget* parent);

// Each stroke as one path through its points, 4 px wide, round caps and joins; one point as a dot of
// radius 2.
void paintStrokes(QPainter& painter, const QList<PhotoStroke>& strokes);
// 54 % black over the area except the rectangle (even-odd fill).
void paintDim(QPainter& painter, const QRectF& area, const QRectF& clear);
// Lines at one and two thirds across and down, 1 px, 38 % white.
void paintGrid(QPainter& painter, const QRectF& area);
// A white 16 × 16 mark with corners rounded 3 px and a soft black shadow (54 %, blur 3), centred on the
// point.
void paintCorner(QPainter& painter, const QPointF& centre);

}  // namespace photo_page

// The bar at the top of a photo page.
class PhotoBar : public QWidget {
    Q_OBJECT
public:
    PhotoBar(Icon leading, const QString& leadingTip, const QString& leadingKey, const QString& title,
             QWidget* parent = nullptr);
    RoundIconButton* leading() const { return m_leading; }
    TextLabel* title() const { return m_title; }
    void addAction(QWidget* action);

private:
    RoundIconButton* m_leading;
    TextLabel* m_title;
    QHBoxLayout* m_row;
};
