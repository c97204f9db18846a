// The mascot logo, drawn from vector shapes at any size in the current theme's colours.
#pragma once

#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <QWidget>

class QPainter;

// Paints the logo in design units, 800 of which span the shorter side of the area.
class ZuliPainter {
public:
    ZuliPainter(QColor body, QColor belly) : m_body(body), m_belly(belly) {}

    void paint(QPainter& painter, QSizeF size) const;
    // Whether this painter draws differently from the previous one.
    bool shouldRepaint(const ZuliPainter& previous) const {
        return m_body != previous.m_body || m_belly != previous.m_belly;
    }

    // The scale for an area: (shorter side) / 800.
    static qreal scaleFor(QSizeF size);
    // Where a design point lands in an area.
    static QPointF place(QPointF design, QSizeF size);

    static QColor bodyColour();   // of the current theme
    static QColor bellyColour();

private:
    QColor m_body;
    QColor m_belly;
};

// A square of the given side with the logo; screen readers see an image labelled "Quilvaret".
class ZuliLogo : public QWidget {
    Q_OBJECT
public:
    explicit ZuliLogo(int size, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_size;
};
