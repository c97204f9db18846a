// A small square picture with rounded corners (a photo in a list row): the picture cut to fill the square,
// or, until it has come, the ground with a photo mark.
#pragma once

#include <QImage>
#include <QWidget>

class Thumbnail : public QWidget {
    Q_OBJECT
public:
    explicit Thumbnail(int side = 48, QWidget* parent = nullptr);
    void setPicture(const QImage& picture);
    const QImage& picture() const { return m_picture; }
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_side;
    QImage m_picture;
};
