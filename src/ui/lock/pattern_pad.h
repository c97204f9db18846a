// The pattern pad: nine dots in a 260 by 260 square. A drag picks every dot it comes within 30 of, once
// each, in order; at its end a pattern of at least minLength dots goes out with `done` as the dot indices
// (0-8, row by row) joined by "-", and the drawing clears.
#pragma once

#include <QList>
#include <QPointF>
#include <QWidget>
#include <optional>

class PatternPad : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 260;
    static constexpr qreal kHitRadius = 30;

    explicit PatternPad(bool light, int minLength = 4, QWidget* parent = nullptr);

    // The centre of dot i.
    static QPointF centre(int index);
    const QList<int>& chosen() const { return m_chosen; }
    QColor padColour() const;

signals:
    void done(const QString& code);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void reach(const QPointF& point);

    bool m_light;
    int m_minLength;
    QList<int> m_chosen;
    std::optional<QPointF> m_finger;
};
