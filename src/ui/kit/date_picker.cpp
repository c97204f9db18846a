/*
 * Shows one month as a grid painted by hand under a header of real widgets, and lets the mouse or
 * the arrow keys pick a day. The selected day and the month on show are separate: paging changes
 * only the month, while setting a date changes both. Month changes go through showMonth, which
 * keeps them within the range and ends in refresh. Painting and hit testing both take their cells
 * from cellOf, so they cannot drift apart. Only user picks emit picked; the setters stay silent.
 */
#include "ui/kit/date_picker.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>

#include "core/base/clock.h"
#include "core/base/uk_dates.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kHeader = 48;
constexpr int kNames = 28;
constexpr int kCell = 40;
// Six rows hold the longest case: 31 days starting on a Sunday need 6 empty cells before them, 37
// in all.
constexpr int kRows = 6;
constexpr int kColumns = 7;
constexpr int kSides = 8;

QString monthTitle(const QDate& month) { return UkMaterialLocalizations::month(month.month()) + u' ' + QString::number(month.year()); }

}  // namespace

DatePicker::DatePicker(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Pick a date"));
    auto* header = new QHBoxLayout;
    header->setContentsMargins(kSides + 4, 0, kSides - 4, 0);
    header->setSpacing(4);
    m_title = new TextLabel(QString(), AppFonts::mediumTitle(), &AppColors::ink, this);
    m_title->setObjectName(QStringLiteral("date-picker-month"));
    header->addWidget(m_title, 1);
    m_previous = new GlyphButton(Icon::ChevronLeft, QStringLiteral("Previous month"), 40, this);
    m_previous->setObjectName(QStringLiteral("date-picker-previous"));
    m_next = new GlyphButton(Icon::ChevronRight, QStringLiteral("Next month"), 40, this);
    m_next->setObjectName(QStringLiteral("date-picker-next"));
    header->addWidget(m_previous);
    header->addWidget(m_next);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addLayout(header);
    // The stretch keeps the header at the top; the space below it belongs to the painted grid,
    // which the layout does not know about.
    column->addStretch(1);
    connect(m_previous, &QAbstractButton::clicked, this, [this] { showMonth(m_month.addMonths(-1)); });
    connect(m_next, &QAbstractButton::clicked, this, [this] { showMonth(m_month.addMonths(1)); });
    const QDate today = Clock::now().date();
    m_selected = today;
    // Comes last because refresh() uses the title and both arrows. No range is set yet, so today
    // is taken as it is.
    showMonth(today);
}

QSize DatePicker::sizeHint() const { return {kColumns * kCell + 2 * kSides, kHeader + kNames + kRows * kCell + 8}; }

// An invalid date leaves that side open. The selection is set again so that it moves into the new
// range, which also brings its month back on show.
void DatePicker::setDateRange(const QDate& first, const QDate& last) {
    m_min = first;
    m_max = last;
    setSelectedDate(m_selected);
}

// An invalid date is ignored; one outside the range becomes the nearest end, so with a minimum of
// 10 March, 5 March selects the 10th.
void DatePicker::setSelectedDate(const QDate& date) {
    if (!date.isValid()) return;
    QDate kept = date;
    if (m_min.isValid() && kept < m_min) kept = m_min;
    if (m_max.isValid() && kept > m_max) kept = m_max;
    m_selected = kept;
    showMonth(kept);
}

// Keeps m_month on the first day of a month, which the day loops and firstCell rely on. Bounds are
// compared by month: with a minimum of 15 March, February turns into 1 March, not the 15th.
void DatePicker::showMonth(const QDate& anyDay) {
    QDate month(anyDay.year(), anyDay.month(), 1);
    if (m_min.isValid() && month < QDate(m_min.year(), m_min.month(), 1)) month = QDate(m_min.year(), m_min.month(), 1);
    if (m_max.isValid() && month > QDate(m_max.year(), m_max.month(), 1)) month = QDate(m_max.year(), m_max.month(), 1);
    m_month = month;
    refresh();
}

void DatePicker::refresh() {
    m_title->setText(monthTitle(m_month));
    m_previous->setEnabled(!m_min.isValid() || m_month > QDate(m_min.year(), m_min.month(), 1));
    m_next->setEnabled(!m_max.isValid() || m_month < QDate(m_max.year(), m_max.month(), 1));
    update();
}

QRect DatePicker::grid() const {
    const int width = kColumns * kCell;
    return QRect((this->width() - width) / 2, kHeader + kNames, width, kRows * kCell);
}

// The Monday on or before the first of the month. dayOfWeek() counts Monday as 1, so a month
// starting on a Thursday goes back 3 days.
QDate DatePicker::firstCell() const { return m_month.addDays(-(m_month.dayOfWeek() - 1)); }

bool DatePicker::pickable(const QDate& date) const {
    return (!m_min.isValid() || date >= m_min) && (!m_max.isValid() || date <= m_max);
}

QRect DatePicker::cellOf(const QDate& date) const {
    if (date.year() != m_month.year() || date.month() != m_month.month()) return {};
    // Days since the first cell give column and row. In a month starting on a Thursday the 10th
    // has index 12: row 1, column 5, a Saturday.
    const int index = int(firstCell().daysTo(date));
    const QRect area = grid();
    return QRect(area.left() + (index % kColumns) * kCell, area.top() + (index / kColumns) * kCell, kCell, kCell);
}

void DatePicker::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect area = grid();
    painter.setFont(AppFonts::font(12, QFont::DemiBold));
    painter.setPen(AppColors::muted());
    for (int column = 0; column < kColumns; ++column)
        painter.drawText(QRect(area.left() + column * kCell, kHeader, kCell, kNames), Qt::AlignCenter,
                         UkMaterialLocalizations::shortWeekday(column + 1));
    const QDate today = Clock::now().date();
    const QFont dayFont = AppFonts::font(14);
    const QFont pickedFont = AppFonts::font(14, QFont::Bold);
    // Stops at the first day of the next month, so cells of neighbouring months stay blank.
    for (QDate date = m_month; date.month() == m_month.month(); date = date.addDays(1)) {
        const QRectF cell = QRectF(cellOf(date)).adjusted(3, 3, -3, -3);
        const bool picked = date == m_selected;
        const bool open = pickable(date);
        if (picked) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppColors::primary());
            painter.drawEllipse(cell);
        } else if (date == today) {
            painter.setPen(QPen(AppColors::primary(), 1.5));
            painter.setBrush(Qt::NoBrush);
            // Moving in by half the pen's width keeps the ring within the circle a picked day
            // fills. A picked today gets the filled circle alone.
            painter.drawEllipse(cell.adjusted(0.75, 0.75, -0.75, -0.75));
        }
        QColor ink = picked ? AppColors::onPrimary() : open ? AppColors::ink() : AppColors::muted();
        if (!open) ink.setAlphaF(0.55f);
        painter.setFont(picked ? pickedFont : dayFont);
        painter.setPen(ink);
        painter.drawText(cell, Qt::AlignCenter, QString::number(date.day()));
    }
}

void DatePicker::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    for (QDate date = m_month; date.month() == m_month.month(); date = date.addDays(1)) {
        // The whole square cell counts, not just its circle.
        if (!cellOf(date).contains(event->position().toPoint())) continue;
        if (!pickable(date)) return;
        m_selected = date;
        update();
        // Sent after m_selected is set, so a listener reads the new day; tapping the selected day
        // again sends it too.
        emit picked(date);
        return;
    }
}

void DatePicker::keyPressEvent(QKeyEvent* event) {
    int step = 0;
    switch (event->key()) {
        case Qt::Key_Left: step = -1; break;
        case Qt::Key_Right: step = 1; break;
        case Qt::Key_Up: step = -7; break;
        case Qt::Key_Down: step = 7; break;
        // Other keys go on to the base class, so a surrounding dialog can still react to them.
        default: QWidget::keyPressEvent(event); return;
    }
    // Steps from the selected day, not from the month on show, so after paging a key returns to
    // the selection's month. A step beyond the range does nothing rather than stopping at its end.
    const QDate next = m_selected.addDays(step);
    if (!pickable(next)) return;
    setSelectedDate(next);
    emit picked(next);
}

void DatePicker::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    update();
}
