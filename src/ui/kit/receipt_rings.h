// The delivery mark behind the time of one's own messages: one hollow ring for sent, two hollow rings for
// delivered, two filled rings for read.
#pragma once

#include <QPointF>
#include <QSize>
#include <QString>
#include <QWidget>

class QPainter;

class ReceiptRings : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 10;

    explicit ReceiptRings(int count, QWidget* parent = nullptr);

    int count() const { return m_count; }
    // Repaints only when the count changes.
    void setCount(int count);

    // The drawing's size: nothing below 1, 12 by 10 for sent, 18 by 10 from delivered on.
    static QSize sizeFor(int count);
    // "Sent", "Delivered", "Read", or nothing below 1.
    static QString labelFor(int count);
    // Draws the rings with their top left corner at the origin.
    static void paint(QPainter& painter, QPointF origin, int count);

    QSize sizeHint() const override { return sizeFor(m_count); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_count = 0;
};
