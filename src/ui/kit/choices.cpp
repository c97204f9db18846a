/*
 * Supplies the controls for picking among options: a round check mark, a chip, two containers for
 * chips and a segmented switch. A chip reports its own size, which grows with its tick, and both
 * containers listen to `toggled` to lay their chips out again. ChipRow wraps chips over as many
 * lines as they need, while ChipLine keeps to one line, shows the run starting at m_first that
 * fits, and shifts it by arrows or wheel. SegmentedSwitch paints the track, and its segments paint
 * their text and the chosen fill over it.
 */
#include "ui/kit/choices.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>

#include "ui/kit/glyph_button.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

void paintCheckMark(QPainter& painter, const QRectF& box, bool checked) {
    // Font, pen, brush and render hint all change below, and the painter belongs to the caller.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring = box.adjusted(1, 1, -1, -1);
    if (checked) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::primary());
        painter.drawEllipse(ring);
        painter.setFont(AppIcons::font(box.height() * 0.72));
        painter.setPen(AppColors::onPrimary());
        painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(Icon::Check));
    } else {
        painter.setPen(QPen(AppColors::muted(), 2));
        painter.setBrush(Qt::NoBrush);
        // The extra inset makes up for half of the 2 px pen, so both states have the same outer
        // size: in a box of 24 the disc spans 1 to 23, and the ring's path of 2 to 22 is drawn out
        // to 1 and 23.
        painter.drawEllipse(ring.adjusted(1, 1, -1, -1));
    }
    painter.restore();
}

namespace {

constexpr int kChipHeight = 32;
constexpr int kChipPad = 14;
constexpr int kTick = 16;
constexpr int kArrow = 32;  // the chip line's arrows

// One segment: only its text, the switch paints the track and the chosen fill.
class Segment : public QAbstractButton {
public:
    Segment(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setCheckable(true);
        setFont(AppFonts::button());
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return {QFontMetrics(font()).horizontalAdvance(text()) + 24, 36};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(AppColors::primary());
            // At the hinted height of 36 the fill is 30 high, so a radius of 15 rounds its ends
            // fully and 3 px of the track stay visible around it.
            painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 15, 15);
        }
        painter.setFont(font());
        painter.setPen(isChecked() ? AppColors::onPrimary() : AppColors::ink());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

Chip::Chip(const QString& text, bool choice, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(choice);
    setFont(AppFonts::chip());
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(text);
    // A chosen chip is wider by its tick: the layout around it makes room.
    connect(this, &QAbstractButton::toggled, this, [this] { updateGeometry(); });
}

QSize Chip::sizeHint() const {
    // A text 40 px wide needs 40 + 28 = 68 px, and 90 once the tick and its gap of 6 are added.
    // paintEvent() moves the text by the same 22 px, so change both together.
    const int tick = isCheckable() && isChecked() && m_tick ? kTick + 6 : 0;
    return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * kChipPad + tick, kChipHeight};
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool chosen = isCheckable() && isChecked();
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(chosen ? QPen(AppColors::primary(), 1) : QPen(AppColors::line(), 1));
    QColor fill = chosen ? AppColors::primarySoft() : AppColors::surface();
    // A chosen chip already has this fill, so hover and press show only on the others.
    if (!chosen && (m_hover || isDown())) fill = AppColors::primarySoft();
    painter.setBrush(fill);
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    QRect textRect = rect().adjusted(kChipPad, 0, -kChipPad, 0);
    if (chosen && m_tick) {
        painter.setFont(AppIcons::font(kTick));
        painter.setPen(AppColors::primaryInk());
        painter.drawText(QRect(textRect.left(), (height() - kTick) / 2, kTick, kTick), Qt::AlignCenter,
                         AppIcons::glyph(Icon::Check));
        // The text is left-aligned in what remains, so it starts right after the tick.
        textRect.setLeft(textRect.left() + kTick + 6);
    }
    painter.setFont(font());
    painter.setPen(chosen ? AppColors::primaryInk() : AppColors::ink());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
}

void Chip::enterEvent(QEnterEvent*) {
    m_hover = true;
    update();
}

void Chip::leaveEvent(QEvent*) {
    m_hover = false;
    update();
}

ChipRow::ChipRow(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Tells the parent layout to ask heightForWidth(); without it the row would get the single
    // line of height from sizeHint(), however many lines it wraps to.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The row takes over the chips and disposes of the previous ones. A chip from the old list must
// not be passed in again, since its deletion is already scheduled by the time the new list is
// stored.
void ChipRow::setChips(const QList<Chip*>& chips) {
    // Later, not now: the old chips may be in the middle of answering their own tap.
    for (Chip* old : m_chips) {
        old->hide();
        old->deleteLater();
    }
    m_chips = chips;
    for (Chip* chip : m_chips) {
        chip->setParent(this);
        // setParent() hides a widget, so each chip has to be shown again.
        chip->show();
        // A choice chip grows by its tick when chosen.
        connect(chip, &QAbstractButton::toggled, this, [this] {
            arrange(width(), true);
            updateGeometry();
        });
    }
    arrange(width(), true);
    updateGeometry();
}

// Fills lines from left to right and returns the height used; with `place` false it only measures,
// so heightForWidth() and the real layout share one wrapping rule. With a width of 200, a gap of 8
// and chips of 90, 90 and 60, the second ends at 188, the third would end at 256 and wraps to y =
// 40, and the height is 72.
int ChipRow::arrange(int width, bool place) {
    int x = 0, y = 0;
    for (Chip* chip : m_chips) {
        const QSize size = chip->sizeHint();
        // The x > 0 test keeps a chip wider than the row from wrapping off a line that is still
        // empty; it stays there and is cut to the row's width.
        if (x > 0 && x + size.width() > width) {
            x = 0;
            y += kChipHeight + m_gap;
        }
        if (place) chip->setGeometry(x, y, qMin(size.width(), qMax(width, 1)), size.height());
        x += size.width() + m_gap;
    }
    return m_chips.isEmpty() ? 0 : y + kChipHeight;
}

QSize ChipRow::sizeHint() const {
    int width = 0;
    for (Chip* chip : m_chips) width += chip->sizeHint().width() + m_gap;
    return {width, m_chips.isEmpty() ? 0 : kChipHeight};
}

void ChipRow::setGap(int gap) {
    m_gap = gap;
    arrange(width(), true);
    updateGeometry();
}

// The cast is harmless because arrange() moves nothing when `place` is false.
int ChipRow::heightForWidth(int width) const { return const_cast<ChipRow*>(this)->arrange(width, false); }

void ChipRow::resizeEvent(QResizeEvent*) { arrange(width(), true); }

ChipLine::ChipLine(QWidget* parent) : QWidget(parent) {
    m_back = new GlyphButton(Icon::ChevronLeft, QStringLiteral("Earlier filters"), kArrow, this);
    m_back->setObjectName(QStringLiteral("chips-back"));
    m_next = new GlyphButton(Icon::ChevronRight, QStringLiteral("More filters"), kArrow, this);
    m_next->setObjectName(QStringLiteral("chips-next"));
    connect(m_back, &QAbstractButton::clicked, this, [this] { step(-1); });
    connect(m_next, &QAbstractButton::clicked, this, [this] { step(1); });
    // Both arrows stay hidden until arrange() finds chips beyond that end.
    m_back->hide();
    m_next->hide();
}

void ChipLine::setChips(const QList<Chip*>& chips) {
    // Later, not now: the old chips may be in the middle of answering their own tap.
    for (Chip* old : m_chips) {
        old->hide();
        old->deleteLater();
    }
    m_chips = chips;
    // m_first is an index into m_chips, so it means nothing once the list is replaced.
    m_first = 0;
    for (Chip* chip : m_chips) {
        chip->setParent(this);
        // A choice chip grows by its tick when chosen.
        connect(chip, &QAbstractButton::toggled, this, [this] {
            arrange();
            updateGeometry();
        });
    }
    // Needs its own loop: bringIntoView() arranges and shows chips from the whole list, and one
    // without its new parent yet would open as a separate window.
    for (Chip* chip : m_chips)
        if (chip->isChecked()) bringIntoView(chip);
    arrange();
    updateGeometry();
}

void ChipLine::setGap(int gap) {
    m_gap = gap;
    arrange();
    updateGeometry();
}

// Counts the chips from `first` on that fit whole beside the given arrows. With a width of 300, a
// gap of 8 and chips of 90, three fit without arrows (14 px left over), but only two once one
// arrow takes its 40 px.
int ChipLine::fitting(int first, bool back, bool next) const {
    int room = width() - (back ? kArrow + m_gap : 0) - (next ? kArrow + m_gap : 0);
    int count = 0;
    for (int i = first; i < m_chips.size(); ++i) {
        room -= m_chips[i]->sizeHint().width() + (count > 0 ? m_gap : 0);
        if (room < 0) break;
        ++count;
    }
    return count;
}

// Tries first without the forward arrow and reserves room for it only if chips remain. In the
// example of fitting(), three chips all show, while with four the arrow is needed and the last one
// shown is index 1.
int ChipLine::lastShown(int first) const {
    const bool back = first > 0;
    int count = fitting(first, back, false);
    if (first + count < m_chips.size()) count = fitting(first, back, true);
    // Too narrow for even one chip: the first still shows, cut by nothing but the line's end.
    return first + std::max(count, 1) - 1;
}

// Moves m_first no further than needed: straight back to a chip before the run, or forward one at
// a time, since each step changes both the widths and the need for a back arrow. The forward loop
// ends at the chip itself at the latest, because lastShown() is never below its argument. A chip
// not in the list changes nothing.
void ChipLine::bringIntoView(const Chip* chip) {
    const int index = int(m_chips.indexOf(const_cast<Chip*>(chip)));
    if (index < 0) return;
    if (index < m_first) m_first = index;
    while (m_first < index && lastShown(m_first) < index) ++m_first;
    arrange();
}

void ChipLine::step(int by) {
    const int first = std::clamp(m_first + by, 0, std::max(0, int(m_chips.size()) - 1));
    // Once the last chip shows, going further would only empty the end of the line. An empty list
    // also stops here when stepping forward.
    if (by > 0 && lastShown(m_first) >= m_chips.size() - 1) return;
    m_first = first;
    arrange();
}

// Places the visible run and hides the rest. Whatever changes m_first, the gap, a chip's size or
// the line's width has to end up here.
void ChipLine::arrange() {
    if (m_chips.isEmpty()) {
        m_back->hide();
        m_next->hide();
        return;
    }
    // A line that has grown wide enough starts earlier again.
    while (m_first > 0 && lastShown(m_first - 1) >= m_chips.size() - 1) --m_first;
    const int last = lastShown(m_first);
    const bool back = m_first > 0;
    const bool next = last < m_chips.size() - 1;
    // At least the arrow's 32 px, so chips and arrows are centred on the same middle line.
    const int height = sizeHint().height();
    int x = 0;
    if (back) {
        m_back->setGeometry(0, (height - kArrow) / 2, kArrow, kArrow);
        x = kArrow + m_gap;
    }
    m_back->setVisible(back);
    for (int i = 0; i < m_chips.size(); ++i) {
        Chip* chip = m_chips[i];
        const bool shown = i >= m_first && i <= last;
        if (shown) {
            const QSize size = chip->sizeHint();
            chip->setGeometry(x, (height - size.height()) / 2, size.width(), size.height());
            x += size.width() + m_gap;
        }
        chip->setVisible(shown);
    }
    // Pinned to the right edge instead of following the last chip, so it stays put while the user
    // steps through chips of different widths.
    m_next->setGeometry(width() - kArrow, (height - kArrow) / 2, kArrow, kArrow);
    m_next->setVisible(next);
}

// The width is that of all chips side by side without arrows: 90 and 60 with a gap of 8 ask for
// 158.
QSize ChipLine::sizeHint() const {
    int width = 0, height = kArrow;
    for (const Chip* chip : m_chips) {
        const QSize size = chip->sizeHint();
        width += size.width() + (width > 0 ? m_gap : 0);
        height = std::max(height, size.height());
    }
    return {width, height};
}

// A width of 0 lets a layout squeeze the line below its full hint, which is when the arrows come
// in, while the height is held.
QSize ChipLine::minimumSizeHint() const { return {0, sizeHint().height()}; }

void ChipLine::resizeEvent(QResizeEvent*) {
    // The chosen chip stays in view as the line's width changes.
    for (const Chip* chip : m_chips)
        if (chip->isChecked()) {
            // bringIntoView() arranges as well, so nothing is left to do; with several chosen
            // chips the first one decides.
            bringIntoView(chip);
            return;
        }
    arrange();
}

void ChipLine::wheelEvent(QWheelEvent* event) {
    // A sideways wheel, or the wheel with Shift; a plain wheel scrolls what holds the line.
    const QPoint delta = event->angleDelta();
    // A sideways delta takes precedence; the vertical one counts only with Shift held.
    const int amount = delta.x() != 0 ? delta.x() : (event->modifiers() & Qt::ShiftModifier ? delta.y() : 0);
    // isHidden() tells whether the arrow itself was hidden, even when a parent is not on screen.
    // With neither arrow there is nowhere to go, and the ignored event passes on to the parent.
    if (amount == 0 || (m_back->isHidden() && m_next->isHidden())) {
        event->ignore();
        return;
    }
    // Each event moves by one chip, however large its delta.
    step(amount < 0 ? 1 : -1);
    event->accept();
}

SegmentedSwitch::SegmentedSwitch(const QStringList& labels, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto* segment = new Segment(labels[i], this);
        segment->setChecked(i == 0);
        // By now the click has toggled the segment, so tapping the current one has unchecked it;
        // setCurrent() checks it again. `chosen` is emitted for such a tap too.
        connect(segment, &QAbstractButton::clicked, this, [this, i] {
            setCurrent(i);
            emit chosen(i);
        });
        m_segments.append(segment);
        row->addWidget(segment, 1);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Emits no `chosen`, so code can set the choice without being answered as if the user had tapped.
// An index outside the list leaves no segment checked.
void SegmentedSwitch::setCurrent(int index) {
    m_current = index;
    for (int i = 0; i < m_segments.size(); ++i) m_segments[i]->setChecked(i == index);
}

QSize SegmentedSwitch::sizeHint() const {
    int width = 0;
    for (QAbstractButton* segment : m_segments) width += segment->sizeHint().width();
    return {width, 36};
}

// A parent is painted before its children, so the track ends up beneath the segments.
void SegmentedSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
}
