// A round progress indicator: a ring that fills with a fraction, or spins while the fraction is unknown.
#pragma once

#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class Spinner : public QWidget {
    Q_OBJECT
public:
    using ColorFn = std::function<QColor()>;
    Spinner(int size, qreal stroke, ColorFn colour, QWidget* parent = nullptr);

    // A fraction from 0 to 1 fills the ring; none (or 0 and less) spins.
    void setFraction(std::optional<qreal> fraction);
    std::optional<qreal> fraction() const { return m_fraction; }
    bool spinning() const { return !m_fraction; }
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_size;
    qreal m_stroke;
    ColorFn m_colour;
    std::optional<qreal> m_fraction;
    QTimer m_turn;
    int m_angle = 0;
};
