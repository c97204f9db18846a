/*
 * Builds the controls and draws the overlays that the photo pages share. The two button makers
 * hand back ready-made widgets named by a key, and PhotoBar uses one for its leading button while
 * callers append their own actions to its row. The painters keep no state: they draw on the
 * caller's painter in its current coordinates, so scaling or moving has to be set up before the
 * call.
 */
#include "ui/media/photo_page.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/theme/photo_look.h"

namespace {

// The word button: white words, dim while disabled, a soft ring of light under the pointer.
class WordButton : public QPushButton {
public:
    WordButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        setFont(photo_look::action());
        setCursor(Qt::PointingHandCursor);
        setFlat(true);
        setMinimumHeight(40);
    }
    // The width is the measured text cut to whole pixels plus 16 px of room on each side: 41.6 px
    // of text gives 41 + 32 = 73.
    QSize sizeHint() const override {
        return {int(QFontMetricsF(font()).horizontalAdvance(text())) + 32, 40};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isEnabled() && (underMouse() || isDown())) {
            p.setPen(Qt::NoPen);
            p.setBrush(photo_look::white(isDown() ? 56 : 32));
            // The 1 px inset keeps the smoothed edge inside the widget, and a radius of half the
            // height rounds the ends into half circles.
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), height() / 2.0, height() / 2.0);
        }
        p.setFont(font());
        p.setPen(isEnabled() ? photo_look::ink() : photo_look::white(97));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

namespace photo_page {

RoundIconButton* iconButton(Icon icon, const QString& tooltip, const QString& key, QWidget* parent) {
    auto* button = new RoundIconButton(icon, 44, 24, RoundIconButton::Look::Flat, parent);
    button->setObjectName(key);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setInk([] { return photo_look::ink(); });
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QPushButton* wordButton(const QString& text, const QString& key, QWidget* parent) {
    auto* button = new WordButton(text, parent);
    button->setObjectName(key);
    button->setAccessibleName(text);
    return button;
}

void paintStrokes(QPainter& painter, const QList<PhotoStroke>& strokes) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    for (const PhotoStroke& stroke : strokes) {
        if (stroke.points.isEmpty()) continue;
        if (stroke.points.size() == 1) {
            // A path of one point has no line to stroke, so the dot is a filled circle as wide as
            // the 4 px pen.
            painter.setPen(Qt::NoPen);
            painter.setBrush(stroke.colour);
            painter.drawEllipse(stroke.points.first(), 2.0, 2.0);
            continue;
        }
        QPainterPath path(stroke.points.first());
        for (qsizetype k = 1; k < stroke.points.size(); ++k) path.lineTo(stroke.points[k]);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(stroke.colour, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(path);
    }
    painter.restore();
}

void paintDim(QPainter& painter, const QRectF& area, const QRectF& clear) {
    QPainterPath path;
    // Points inside both rectangles count twice and stay unpainted. This holds only while the
    // clear rectangle lies within the area: a part sticking out would count once and be darkened.
    path.setFillRule(Qt::OddEvenFill);
    path.addRect(area);
    path.addRect(clear);
    painter.fillPath(path, QColor(0, 0, 0, 138));
}

void paintGrid(QPainter& painter, const QRectF& area) {
    painter.save();
    painter.setPen(QPen(photo_look::white(97), 1));
    for (int k = 1; k <= 2; ++k) {
        // For an area starting at 10 and 300 wide the upright lines fall at 110 and 210.
        const qreal x = area.left() + area.width() * k / 3.0;
        const qreal y = area.top() + area.height() * k / 3.0;
        painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        painter.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    }
    painter.restore();
}

void paintCorner(QPainter& painter, const QPointF& centre) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF mark(centre.x() - 8, centre.y() - 8, 16, 16);
    painter.setPen(Qt::NoPen);
    // The shadow: rings fading out over 3 px.
    for (int k = 3; k >= 1; --k) {
        // The widest ring comes first with alpha 34, then 46, then 69. They overlap, so the shadow
        // is darkest next to the mark; the extra 1 px at top and bottom moves it down a little.
        painter.setBrush(QColor(0, 0, 0, 138 / (k + 1)));
        painter.drawRoundedRect(mark.adjusted(-k, -k + 1, k, k + 1), 3 + k, 3 + k);
    }
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(mark, 3, 3);
    painter.restore();
}

}  // namespace photo_page

PhotoBar::PhotoBar(Icon leading, const QString& leadingTip, const QString& leadingKey, const QString& title,
                   QWidget* parent)
    : QWidget(parent) {
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(8, 8, 8, 8);
    m_row->setSpacing(4);
    m_leading = photo_page::iconButton(leading, leadingTip, leadingKey, this);
    m_title = new TextLabel(title, photo_look::barTitle(), [] { return photo_look::ink(); }, this);
    m_title->setObjectName(QStringLiteral("photo-title"));
    m_row->addWidget(m_leading);
    m_row->addSpacing(8);
    // The title takes the spare width, which pushes whatever addAction() appends to the right
    // edge.
    m_row->addWidget(m_title, 1);
}

void PhotoBar::addAction(QWidget* action) {
    m_row->addWidget(action, 0, Qt::AlignVCenter);
}
