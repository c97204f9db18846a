// A slider with two thumbs over a span of values: the part between them drawn in the primary colour, each
// thumb labelled above it. Dragging a thumb (or the arrow keys on the one last touched) proposes a new pair
// of values; the owner takes it with setValues or leaves the slider where it was.
#pragma once

#include <QWidget>
#include <functional>

class RangeSlider : public QWidget {
    Q_OBJECT
public:
    RangeSlider(double minimum, double maximum, QWidget* parent = nullptr);

    double low() const { return m_low; }
    double high() const { return m_high; }
    void setValues(double low, double high);
    // The text over a thumb at that value; none by default.
    void setLabel(std::function<QString(double)> label);
    // The value under an x position, clamped into the span.
    double valueAt(double x) const;
    // The x position of a value.
    double xOf(double value) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void moved(double low, double high);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void propose(bool lowThumb, double value);

    double m_minimum;
    double m_maximum;
    double m_low;
    double m_high;
    std::function<QString(double)> m_label;
    enum class Thumb { None, Low, High } m_dragging = Thumb::None;
    bool m_lastLow = true;
};
