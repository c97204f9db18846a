/*
 * Draws switches, tappable rows, check rows and dividers by hand, asking the theme for its colours
 * while painting, so a repaint is enough to show new ones. The buttons leave clicks and the
 * checked state to QAbstractButton and add drawing, sizes and hover. TapRow puts its text over the
 * ground HoverRow paints, while SwitchRow keeps no state and passes taps to its Switch. The text
 * rows compute their sizes from the insets their painting uses, so the two must change together.
 */
#include "ui/kit/controls.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset keeps the 1.5 wide outline inside the widget; at the fixed 44 by 26 the track is
    // 42 by 24.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.setPen(isChecked() ? Qt::NoPen : QPen(AppColors::muted(), 1.5));
    painter.setBrush(isChecked() ? AppColors::primary() : AppColors::line());
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob grows when on: in a track 24 high it is 16 across at x 23, 4 short of the right
    // end; when off it is 12 across at x 7, 6 in from the left.
    const qreal knob = isChecked() ? track.height() - 8 : track.height() - 12;
    const qreal x = isChecked() ? track.right() - 4 - knob : track.left() + 6;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? AppColors::onPrimary() : AppColors::muted());
    painter.drawEllipse(QRectF(x, track.center().y() - knob / 2, knob, knob));
}

SwitchRow::SwitchRow(const QString& text, bool on, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 10, 20, 10);
    layout->setSpacing(12);
    auto* label = new TextLabel(text, AppFonts::body(), &AppColors::ink, this);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    m_switch = new Switch(this);
    m_switch->setChecked(on);
    layout->addWidget(m_switch, 0, Qt::AlignVCenter);
    setCursor(Qt::PointingHandCursor);
}

bool SwitchRow::isOn() const { return m_switch->isChecked(); }

void SwitchRow::mouseReleaseEvent(QMouseEvent* event) {
    // A click on the switch itself is consumed by that button, so it does not flip a second time
    // here. A release outside the row cancels the tap. toggle() emits toggled but not clicked, so
    // a listener that wants both ways of flipping needs toggled.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) m_switch->toggle();
}

HoverRow::HoverRow(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void HoverRow::paintEvent(QPaintEvent*) {
    // An idle row paints nothing and lets its parent's ground show; isDown() covers a press that
    // comes without a hover.
    if (!m_hover && !isDown()) return;
    QPainter painter(this);
    painter.fillRect(rect(), AppColors::primarySoft());
}

void HoverRow::enterEvent(QEnterEvent*) {
    m_hover = true;
    update();
}

void HoverRow::leaveEvent(QEvent*) {
    m_hover = false;
    update();
}

TapRow::TapRow(const QString& text, QWidget* parent) : HoverRow(parent) {
    setText(text);
    setFont(AppFonts::font(15));
}

QSize TapRow::sizeHint() const {
    const QFontMetrics metrics(font());
    // 20 on each side, as in paintEvent, and 14 above and below the text.
    return {metrics.horizontalAdvance(text()) + 40, metrics.height() + 28};
}

void TapRow::setMuted(bool muted) {
    m_muted = muted;
    update();
}

void TapRow::paintEvent(QPaintEvent* event) {
    // The base opens and closes its own painter, so this must come before the next one: a widget
    // takes one active painter at a time, and the ground has to lie under the text.
    HoverRow::paintEvent(event);
    QPainter painter(this);
    painter.setPen(m_muted ? AppColors::muted() : AppColors::ink());
    painter.drawText(rect().adjusted(20, 0, -20, 0), Qt::AlignVCenter | Qt::AlignLeft, text());
}

namespace {
constexpr int kBox = 18;
constexpr int kBoxGap = 14;
}  // namespace

CheckRow::CheckRow(const QString& title, const QString& line, QWidget* parent)
    : QAbstractButton(parent), m_line(line) {
    setText(title);
    setCheckable(true);
    setFont(AppFonts::body());
    setCursor(Qt::PointingHandCursor);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Mirrors paintEvent: the text wraps beside the box, the line sits 2 under the title, and 6 is
// left above and below. At width 360 the text gets 328; a row is at least 30 high, so the box fits
// beside a short title.
int CheckRow::heightForWidth(int width) const {
    const int textWidth = qMax(1, width - kBox - kBoxGap);
    const QFontMetrics title(font());
    int height = title.boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, text()).height();
    if (!m_line.isEmpty())
        height += 2 + QFontMetrics(AppFonts::font(13)).boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, m_line).height();
    return qMax(height, kBox) + 12;
}

QSize CheckRow::sizeHint() const { return {360, heightForWidth(360)}; }

void CheckRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(1, 7, kBox - 2, kBox - 2);
    if (isChecked()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::primary());
        painter.drawRoundedRect(box, 4, 4);
        painter.setFont(AppIcons::font(kBox - 2));
        painter.setPen(AppColors::onPrimary());
        painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(Icon::Check));
    } else {
        painter.setPen(QPen(AppColors::muted(), 2));
        painter.setBrush(Qt::NoBrush);
        // The 2 wide pen straddles the edge, so drawing 1 further in gives the outline the same
        // outer bounds as the filled box, and radius 3 the same outer corner of 4.
        painter.drawRoundedRect(box.adjusted(1, 1, -1, -1), 3, 3);
    }
    const int left = kBox + kBoxGap;
    const int textWidth = width() - left;
    painter.setFont(font());
    painter.setPen(AppColors::ink());
    const QRect titleRect = painter.boundingRect(QRect(left, 6, textWidth, 10000), Qt::TextWordWrap, text());
    painter.drawText(titleRect, Qt::TextWordWrap, text());
    if (!m_line.isEmpty()) {
        painter.setFont(AppFonts::font(13));
        painter.setPen(AppColors::muted());
        // QRect::bottom() is the last row inside the rectangle, so adding 3 leaves the gap of 2
        // that heightForWidth counts.
        painter.drawText(QRect(left, titleRect.bottom() + 3, textWidth, 10000), Qt::TextWordWrap, m_line);
    }
}

Divider::Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

void Divider::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), AppColors::line()); }
