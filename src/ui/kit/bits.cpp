/*
 * Draws the pills for roles and unread counts, and the ground that chips share. RoleMarker is a
 * widget and a set of static helpers at once: its own size hint and painting go through sizeFor()
 * and paint(), so a row that draws itself gets the same marker from the same role string.
 * UnreadBadge fixes its text when it is built, so a new count needs a new badge.
 */
#include "ui/kit/bits.h"

#include <QPainter>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kMarkerSides = 8;
constexpr int kMarkerTopBottom = 2;
constexpr qreal kMarkerRadius = 8;
constexpr qreal kMarkerFill = 0.12;
constexpr qreal kMarkerBorder = 0.5;
constexpr int kBadgeSides = 7;

QColor withAlpha(QColor colour, qreal share) {
    // Scales the alpha the colour already has instead of replacing it: 0.5 with a share of 0.12
    // becomes 0.06.
    colour.setAlphaF(colour.alphaF() * share);
    return colour;
}

}  // namespace

RoleMarker::RoleMarker(const QString& role, QWidget* parent)
    : QWidget(parent), m_role(role), m_text(textFor(role)) {
    setFont(AppFonts::roleMarker());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(m_text);
}

// The match is exact and case-sensitive, and an empty or unknown role falls through to "Member".
QString RoleMarker::textFor(const QString& role) {
    if (role == u"owner") return QStringLiteral("Owner");
    if (role == u"admin") return QStringLiteral("Admin");
    return QStringLiteral("Member");
}

QColor RoleMarker::colour() const {
    return AppColors::forRole(m_role);
}

QSize RoleMarker::sizeFor(const QString& role) {
    const QFontMetrics metrics(AppFonts::roleMarker());
    return {metrics.horizontalAdvance(textFor(role)) + 2 * kMarkerSides, metrics.height() + 2 * kMarkerTopBottom};
}

QSize RoleMarker::sizeHint() const { return sizeFor(m_role); }

// Pen, brush and font stay changed on the caller's painter, and antialiasing is left to the caller
// to switch on.
void RoleMarker::paint(QPainter& painter, const QRectF& box, const QString& role) {
    const QColor colour = AppColors::forRole(role);
    painter.setPen(QPen(withAlpha(colour, kMarkerBorder), 1));
    painter.setBrush(withAlpha(colour, kMarkerFill));
    // A 1 px pen is centred on its path, so half a pixel of inset keeps the whole border inside
    // the box.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kMarkerRadius, kMarkerRadius);
    // Set here because a row's painter may carry another font, while sizeFor() measured with this
    // one.
    painter.setFont(AppFonts::roleMarker());
    painter.setPen(AppColors::roleInk(role));
    painter.drawText(box, Qt::AlignCenter, textFor(role));
}

void RoleMarker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(painter, QRectF(rect()), m_role);
}

UnreadBadge::UnreadBadge(qint64 count, QWidget* parent) : QWidget(parent), m_text(QString::number(count)) {
    setFont(AppFonts::unreadBadge());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(m_text);
}

QSize UnreadBadge::sizeHint() const {
    const QFontMetrics metrics(font());
    // A digit 8 px wide needs 8 + 14 = 22 and gives a circle; a text of 24 px gives a pill 38
    // wide.
    return {qMax(kHeight, metrics.horizontalAdvance(m_text) + 2 * kBadgeSides), kHeight};
}

void UnreadBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppColors::secondary());
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setPen(AppColors::onSecondary());
    painter.drawText(box, Qt::AlignCenter, m_text);
}

void paintChipGround(QPainter& painter, const QRect& rect, bool down) {
    const QRectF box = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(down ? AppColors::primarySoft() : AppColors::surface());
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
}
