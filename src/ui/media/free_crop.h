// The "Crop" page: the user chooses any rectangle of a photo (no fixed aspect ratio) by dragging its
// corners, edges or the whole frame, and gets it back in pixels of the upright picture. The page only
// chooses; the editor cuts.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QWidget>
#include <optional>

// The crop page's geometry, in the page's logical pixels. Handles: "tl", "tr", "bl", "br" (corners),
// "t", "b", "l", "r" (edges) and "move" (the whole frame).
namespace CropFrame {

inline constexpr qreal kReach = 24;    // how near an edge a press takes it
inline constexpr qreal kSmallest = 48;  // the frame's least width and height
inline constexpr qreal kMargin = 20;   // around the picture inside the body

// The handle under a press at p, or none.
std::optional<QString> handleAt(const QRectF& crop, const QPointF& p);
// The frame after moving the handle by the movement, kept inside the image and at least kSmallest
// across where the image allows.
QRectF drag(const QRectF& crop, const QString& handle, const QPointF& movement, const QRectF& image);
// The frame in picture pixels (x, y, width, height), inside the picture and at least one pixel.
QRect toPixels(const QRectF& crop, const QRectF& image, QSize picture);
// Where a w × h picture is drawn in a body of that size: as large as fits with kMargin around, centred.
QRectF imageRect(QSizeF body, QSize picture);
// The frame carried over to a new image rectangle, keeping its relative place (the whole image when
// there was none before or the old image was empty).
QRectF carry(const std::optional<QRectF>& crop, const QRectF& oldImage, const QRectF& newImage);

}  // namespace CropFrame

class PhotoBar;
class QPushButton;
class RoundIconButton;

class FreeCropScreen : public QWidget {
    Q_OBJECT
public:
    // `size`: the picture's upright size in pixels (both at least 1).
    FreeCropScreen(const QByteArray& bytes, QSize size, QWidget* parent = nullptr);

    QRectF imageRect() const { return m_image; }
    std::optional<QRectF> cropRect() const { return m_crop; }
    std::optional<QString> activeHandle() const { return m_handle; }
    // The chosen rectangle in picture pixels; none before the first layout.
    std::optional<QRect> chosen() const;
    QWidget* area() const { return m_area; }
    PhotoBar* bar() const { return m_bar; }

    // The body's layout at its current size.
    void layOut();
    void reset();
    // Drag steps of the crop area, in its coordinates.
    void pressAt(const QPointF& p);
    void dragTo(const QPointF& p);
    void release();

signals:
    void applied(QRect pixels);
    void closeClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void placeFrame();

    QImage m_picture;
    QSize m_size;
    QRectF m_image;
    std::optional<QRectF> m_crop;
    std::optional<QString> m_handle;
    QPointF m_last;
    PhotoBar* m_bar;
    QWidget* m_area;
    QWidget* m_frame;
    QWidget* m_corners;
};

// Opens the crop page as a full-screen dialog; the rectangle chosen, or none when closed.
QCoro::Task<std::optional<QRect>> showFreeCrop(QWidget* context, QByteArray bytes, QSize size);
