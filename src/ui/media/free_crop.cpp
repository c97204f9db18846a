/*
 * Lets the user drag a crop frame over a photo and turns it into a rectangle of picture pixels.
 * CropFrame holds the geometry as plain functions, and FreeCropScreen holds the state: the image's
 * place on the page, the frame, the handle being dragged and the last pointer position. CropArea
 * passes the mouse to pressAt(), dragTo() and release(), and the child widgets draw what the
 * screen holds. Nothing can be chosen until layOut() has placed the image, which also makes the
 * first frame.
 */
#include "ui/media/free_crop.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "core/media/photo_tools.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/media/photo_page.h"
#include "ui/theme/photo_look.h"

namespace CropFrame {

namespace {

// v limited to lo … hi; when the range is empty (the picture is too small) v stays where it was.
qreal limit(qreal value, qreal lo, qreal hi, qreal unchanged) {
    // std::clamp is undefined when hi is below lo, so the empty range has to be answered first.
    if (hi < lo) return unchanged;
    return std::clamp(value, lo, hi);
}

}  // namespace

std::optional<QString> handleAt(const QRectF& c, const QPointF& p) {
    const bool left = std::abs(p.x() - c.left()) <= kReach;
    const bool right = std::abs(p.x() - c.right()) <= kReach;
    const bool top = std::abs(p.y() - c.top()) <= kReach;
    const bool bottom = std::abs(p.y() - c.bottom()) <= kReach;
    const QRectF grown = c.adjusted(-kReach, -kReach, kReach, kReach);
    // The four tests above measure the distance to endless lines. For a frame from (100, 100) to
    // (300, 200), a press at (100, 400) lies on the left line but far below the frame, and is
    // refused here.
    if (p.x() < grown.left() || p.x() > grown.right() || p.y() < grown.top() || p.y() > grown.bottom())
        return std::nullopt;
    // Corners come before edges, as a press near a corner is near two edges as well. At the
    // smallest width of 48 the reaches of 24 meet in the middle, and left wins there. "move" is
    // left for presses more than 24 from every edge.
    if (top && left) return QStringLiteral("tl");
    if (top && right) return QStringLiteral("tr");
    if (bottom && left) return QStringLiteral("bl");
    if (bottom && right) return QStringLiteral("br");
    if (top) return QStringLiteral("t");
    if (bottom) return QStringLiteral("b");
    if (left) return QStringLiteral("l");
    if (right) return QStringLiteral("r");
    if (p.x() >= c.left() && p.x() <= c.right() && p.y() >= c.top() && p.y() <= c.bottom())
        return QStringLiteral("move");
    return std::nullopt;
}

QRectF drag(const QRectF& c, const QString& handle, const QPointF& d, const QRectF& i) {
    if (handle == QLatin1String("move")) {
        // The size stays and only the position is limited. With an image from 20 to 380, a frame
        // 100 wide at 250 moved by 60 stops at 280, not 310. The std::max keeps the range valid
        // when the frame is larger than the image.
        const qreal left = std::clamp(c.left() + d.x(), i.left(), std::max(i.left(), i.right() - c.width()));
        const qreal top = std::clamp(c.top() + d.y(), i.top(), std::max(i.top(), i.bottom() - c.height()));
        return QRectF(left, top, c.width(), c.height());
    }
    qreal left = c.left();
    qreal right = c.right();
    qreal top = c.top();
    qreal bottom = c.bottom();
    // A corner's name holds two letters, so it passes two of these lines, an edge's only one, and
    // the opposite edge stays put. With edges at 100 and 200, dragging "l" by 80 stops at 152 to
    // leave 48.
    if (handle.contains(u'l')) left = limit(left + d.x(), i.left(), right - kSmallest, left);
    if (handle.contains(u'r')) right = limit(right + d.x(), left + kSmallest, i.right(), right);
    if (handle.contains(u't')) top = limit(top + d.y(), i.top(), bottom - kSmallest, top);
    if (handle.contains(u'b')) bottom = limit(bottom + d.y(), top + kSmallest, i.bottom(), bottom);
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

QRect toPixels(const QRectF& c, const QRectF& i, QSize picture) {
    const int w = picture.width();
    const int h = picture.height();
    const qreal sx = i.width() > 0 ? w / i.width() : 0;
    const qreal sy = i.height() > 0 ? h / i.height() : 0;
    const int x = std::clamp(int(std::round((c.left() - i.left()) * sx)), 0, std::max(0, w - 1));
    const int y = std::clamp(int(std::round((c.top() - i.top()) * sy)), 0, std::max(0, h - 1));
    // Position and width are rounded apart and can overshoot together. At scale 1 in a picture 10
    // wide, a left of 0.5 gives 1 and a width of 9.5 gives 10, so the width is cut to 9.
    const int width = std::clamp(int(std::round(c.width() * sx)), 1, std::max(1, w - x));
    const int height = std::clamp(int(std::round(c.height() * sy)), 1, std::max(1, h - y));
    return QRect(x, y, width, height);
}

QRectF imageRect(QSizeF body, QSize picture) {
    if (picture.width() < 1 || picture.height() < 1) return {};
    // The tighter direction sets the scale. A 4000 × 3000 picture in a 400 × 600 body gets
    // min(0.09, 0.187), so it is drawn 360 × 270 at (20, 165). Small pictures are enlarged, and a
    // body of 40 or less either way gives an empty rectangle.
    const qreal s = std::min((body.width() - 2 * kMargin) / picture.width(),
                             (body.height() - 2 * kMargin) / picture.height());
    if (s <= 0) return {};
    const qreal w = picture.width() * s;
    const qreal h = picture.height() * s;
    return QRectF((body.width() - w) / 2, (body.height() - h) / 2, w, h);
}

QRectF carry(const std::optional<QRectF>& crop, const QRectF& oldImage, const QRectF& newImage) {
    if (!crop || oldImage.width() <= 0 || oldImage.height() <= 0) return newImage;
    // An edge keeps its share of the image. If the old image runs from 20 to 380, an edge at 110
    // is a quarter across, and in a new image from 20 to 740 it lands at 200.
    const auto across = [&](qreal edge) {
        return newImage.left() + (edge - oldImage.left()) / oldImage.width() * newImage.width();
    };
    const auto down = [&](qreal edge) {
        return newImage.top() + (edge - oldImage.top()) / oldImage.height() * newImage.height();
    };
    return QRectF(QPointF(across(crop->left()), down(crop->top())),
                  QPointF(across(crop->right()), down(crop->bottom())));
}

}  // namespace CropFrame

namespace {

// The body: the picture, the dimmed surround, and the pointer's drags.
class CropArea : public QWidget {
public:
    CropArea(FreeCropScreen* screen, const QImage* picture) : QWidget(screen), m_screen(screen), m_picture(picture) {
        setObjectName(QStringLiteral("crop-area"));
        setMouseTracking(false);
        setCursor(Qt::CrossCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The target comes from the picture's full size, so a copy decoded smaller still fills the
        // right place.
        if (!m_picture->isNull()) p.drawImage(m_screen->imageRect(), *m_picture);
        if (const std::optional<QRectF> crop = m_screen->cropRect()) photo_page::paintDim(p, rect(), *crop);
    }
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) m_screen->pressAt(event->position());
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        // In a move event button() is always NoButton; the held buttons are in buttons().
        if (event->buttons() & Qt::LeftButton) m_screen->dragTo(event->position());
    }
    void mouseReleaseEvent(QMouseEvent*) override { m_screen->release(); }
    void resizeEvent(QResizeEvent*) override { m_screen->layOut(); }

private:
    FreeCropScreen* m_screen;
    const QImage* m_picture;
};

// The frame: a 2 px white border with the thirds grid inside.
class FrameView : public QWidget {
public:
    explicit FrameView(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("crop-frame"));
        // The frame lies over the crop area, so presses must pass through it to reach CropArea.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRectF box = QRectF(rect());
        photo_page::paintGrid(p, box);
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(Qt::NoBrush);
        // The pen is centred on its line, so an inset of 1 keeps the whole 2 px border inside the
        // widget.
        p.drawRect(box.adjusted(1, 1, -1, -1));
    }
};

// The four corner marks over the frame's corners.
class CornerMarks : public QWidget {
public:
    CornerMarks(QWidget* parent, const FreeCropScreen* screen) : QWidget(parent), m_screen(screen) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const std::optional<QRectF> crop = m_screen->cropRect();
        if (!crop) return;
        QPainter p(this);
        for (const QPointF& corner : {crop->topLeft(), crop->topRight(), crop->bottomLeft(), crop->bottomRight()})
            photo_page::paintCorner(p, corner);
    }

private:
    const FreeCropScreen* m_screen;
};

}  // namespace

FreeCropScreen::FreeCropScreen(const QByteArray& bytes, QSize size, QWidget* parent)
    : QWidget(parent), m_size(size.expandedTo(QSize(1, 1))) {
    setObjectName(QStringLiteral("free-crop"));
    // This copy is only for showing. chosen() reckons with m_size, so the pixels refer to the full
    // picture however small the copy is.
    m_picture = photo_tools::decodeCapped(bytes, 2400, bytes.size());
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_bar = new PhotoBar(Icon::Close, QStringLiteral("Close"), QStringLiteral("crop-close"), QStringLiteral("Crop"), this);
    RoundIconButton* whole = photo_page::iconButton(photo_look::kFullscreen, QStringLiteral("Whole photo"),
                                                    QStringLiteral("crop-reset"), m_bar);
    QPushButton* apply = photo_page::wordButton(QStringLiteral("Apply"), QStringLiteral("crop-apply"), m_bar);
    m_bar->addAction(whole);
    m_bar->addAction(apply);
    connect(m_bar->leading(), &QAbstractButton::clicked, this, &FreeCropScreen::closeClicked);
    connect(whole, &QAbstractButton::clicked, this, &FreeCropScreen::reset);
    connect(apply, &QPushButton::clicked, this, [this] {
        if (const std::optional<QRect> pixels = chosen()) emit applied(*pixels);
    });
    column->addWidget(m_bar);
    m_area = new CropArea(this, &m_picture);
    column->addWidget(m_area, 1);
    m_frame = new FrameView(m_area);
    m_corners = new CornerMarks(m_area, this);
    m_frame->hide();
}

std::optional<QRect> FreeCropScreen::chosen() const {
    if (!m_crop) return std::nullopt;
    return CropFrame::toPixels(*m_crop, m_image, m_size);
}

void FreeCropScreen::layOut() {
    const QRectF image = CropFrame::imageRect(QSizeF(m_area->size()), m_size);
    if (image != m_image) {
        // carry() needs the old image rectangle, so m_image may change only afterwards. On the
        // first layout there is no frame yet, and carry() answers with the whole image.
        m_crop = CropFrame::carry(m_crop, m_image, image);
        m_image = image;
    }
    m_corners->setGeometry(m_area->rect());
    placeFrame();
}

void FreeCropScreen::reset() {
    m_crop = m_image;
    placeFrame();
}

void FreeCropScreen::pressAt(const QPointF& p) {
    // The handle is settled at the press and kept until release, so a drag can't switch to another
    // edge on its way.
    m_handle = m_crop ? CropFrame::handleAt(*m_crop, p) : std::nullopt;
    m_last = p;
}

void FreeCropScreen::dragTo(const QPointF& p) {
    if (!m_handle || !m_crop) return;
    m_crop = CropFrame::drag(*m_crop, *m_handle, p - m_last, m_image);
    // The last position moves on even when the frame was held at a limit, so it follows at once
    // when the pointer turns back.
    m_last = p;
    placeFrame();
}

void FreeCropScreen::release() {
    m_handle.reset();
}

void FreeCropScreen::placeFrame() {
    if (m_crop) {
        // The widget gets whole pixels that enclose the frame, while m_crop keeps its fractions,
        // so rounding doesn't add up during a drag.
        m_frame->setGeometry(m_crop->toAlignedRect());
        m_frame->show();
    } else {
        m_frame->hide();
    }
    m_corners->raise();
    m_area->update();
    m_corners->update();
}

void FreeCropScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layOut();
}

void FreeCropScreen::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), photo_look::ground());
}

QCoro::Task<std::optional<QRect>> showFreeCrop(QWidget* context, QByteArray bytes, QSize size) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    auto* page = new FreeCropScreen(bytes, size);
    QPointer<FreeCropScreen> guard(page);
    QObject::connect(page, &FreeCropScreen::applied, page, [guard](QRect pixels) {
        if (guard) Navigator::closeRouteOf(guard, pixels);
    });
    QObject::connect(page, &FreeCropScreen::closeClicked, page, [guard] {
        if (guard) Navigator::closeRouteOf(guard, {});
    });
    QCoro::Task<QVariant> shown = root->pushForResult(page, QStringLiteral("FreeCropScreen"), RouteKind::FullscreenDialog);
    const QVariant answer = co_await std::move(shown);
    // Closing answers with an invalid QVariant, which becomes none. An applied rectangle is at
    // least one pixel each way, so it is never taken for null.
    if (!answer.canConvert<QRect>() || answer.isNull()) co_return std::nullopt;
    co_return answer.toRect();
}
