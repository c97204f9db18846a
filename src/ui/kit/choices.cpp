#include "ui/kit/choices.h"

#include <QHBoxLayout>
#include <QPainter>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace {

constexpr int kChipHeight = 32;
constexpr int kChipPad = 14;
constexpr int kTick = 16;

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
    const int tick = isCheckable() && isChecked() ? kTick + 6 : 0;
    return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * kChipPad + tick, kChipHeight};
}

void Chip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool chosen = isCheckable() && isChecked();
    const QRectF pill = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(chosen ? QPen(AppColors::primary(), 1) : QPen(AppColors::line(), 1));
    QColor fill = chosen ? AppColors::primarySoft() : AppColors::surface();
    if (!chosen && (m_hover || isDown())) fill = AppColors::primarySoft();
    painter.setBrush(fill);
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    QRect textRect = rect().adjusted(kChipPad, 0, -kChipPad, 0);
    if (chosen) {
        painter.setFont(AppIcons::font(kTick));
        painter.setPen(AppColors::primaryInk());
        painter.drawText(QRect(textRect.left(), (height() - kTick) / 2, kTick, kTick), Qt::AlignCenter,
                         AppIcons::glyph(Icon::Check));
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
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ChipRow::setChips(const QList<Chip*>& chips) {
    // Later, not now: the old chips may be in the middle of answering their own tap.
    for (Chip* old : m_chips) {
        old->hide();
        old->deleteLater();
    }
    m_chips = chips;
    for (Chip* chip : m_chips) {
        chip->setParent(this);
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

int ChipRow::arrange(int width, bool place) {
    int x = 0, y = 0;
    for (Chip* chip : m_chips) {
        const QSize size = chip->sizeHint();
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

int ChipRow::heightForWidth(int width) const { return const_cast<ChipRow*>(this)->arrange(width, false); }

void ChipRow::resizeEvent(QResizeEvent*) { arrange(width(), true); }

SegmentedSwitch::SegmentedSwitch(const QStringList& labels, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (int i = 0; i < labels.size(); ++i) {
        auto* segment = new Segment(labels[i], this);
        segment->setChecked(i == 0);
        connect(segment, &QAbstractButton::clicked, this, [this, i] {
            setCurrent(i);
            emit chosen(i);
        });
        m_segments.append(segment);
        row->addWidget(segment, 1);
    }
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SegmentedSwitch::setCurrent(int index) {
    m_current = index;
    for (int i = 0; i < m_segments.size(); ++i) m_segments[i]->setChecked(i == index);
}

QSize SegmentedSwitch::sizeHint() const {
    int width = 0;
    for (QAbstractButton* segment : m_segments) width += segment->sizeHint().width();
    return {width, 36};
}

void SegmentedSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
}
