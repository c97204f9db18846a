/*
 * Makes a checkable card from child widgets on a painted ground. The layout of mark, title and
 * line decides the size, paintEvent() draws the fill and border behind them, and `toggled`
 * refreshes mark and ground together. Cards know nothing of each other, so whoever holds several
 * must uncheck the rest when one is chosen.
 */
#include "ui/kit/choice_card.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

ChoiceCard::ChoiceCard(const QString& title, const QString& line, QWidget* parent) : ChoiceCard(title, line, Look{}, parent) {}

ChoiceCard::ChoiceCard(const QString& title, const QString& line, Look look, QWidget* parent)
    : QAbstractButton(parent), m_look(look) {
    // A click toggles, so tapping the chosen card unchecks it unless the owner sets it again in
    // answer to `clicked`, which comes after `toggled`.
    setCheckable(true);
    setAutoExclusive(false);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(title);
    setAccessibleDescription(line);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(14);
    m_mark = new IconView(Icon::RadioUnchecked, 22, &AppColors::muted, this);
    // Lets presses fall through to the card; the labels below get the same, so the whole surface
    // acts as one button.
    m_mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(m_mark, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = new TextLabel(title, AppFonts::font(15, QFont::Bold), &AppColors::ink, this);
    heading->setObjectName(QStringLiteral("choice-title"));
    auto* under = new TextLabel(line, AppFonts::font(13), &AppColors::muted, this);
    under->setObjectName(QStringLiteral("choice-line"));
    under->setWordWrap(true);
    for (QWidget* label : {static_cast<QWidget*>(heading), static_cast<QWidget*>(under)}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    // `toggled` reports only changes, so the first mark is set by hand; this also applies
    // accentMark to the empty one.
    showMark(false);
    connect(this, &QAbstractButton::toggled, this, [this](bool on) {
        showMark(on);
        update();
    });
}

void ChoiceCard::showMark(bool chosen) {
    const ColorFn colour = chosen || m_look.accentMark ? ColorFn(&AppColors::primary) : ColorFn(&AppColors::muted);
    m_mark->setIcon(chosen ? Icon::RadioChecked : Icon::RadioUnchecked, colour);
}

// The line wraps, so a narrower card is a taller one; the layout's answer already includes the
// margins.
int ChoiceCard::heightForWidth(int width) const { return layout()->heightForWidth(width); }

// Each side is raised on its own: a layout hint of 200 x 70 becomes 240 x 70.
QSize ChoiceCard::sizeHint() const { return layout()->sizeHint().expandedTo({240, 64}); }

void ChoiceCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The chosen border is 2 px wide and centred on this path, so an inset of 1 keeps it from
    // being cut at the widget's edge.
    path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), m_look.radius, m_look.radius);
    // Chosen wins over hover, and hover over the card colour; with none of them nothing is filled
    // and the page shows through.
    if (isChecked()) painter.fillPath(path, AppColors::primarySoft());
    else if (underMouse()) painter.fillPath(path, AppColors::line());
    else if (m_look.filled) painter.fillPath(path, AppColors::surface());
    painter.setPen(QPen(isChecked() ? AppColors::primary() : AppColors::line().darker(110), isChecked() ? 2 : 1));
    painter.drawPath(path);
}

// paintEvent() asks underMouse() itself, so entering and leaving only need a repaint.
void ChoiceCard::enterEvent(QEnterEvent*) { update(); }
void ChoiceCard::leaveEvent(QEvent*) { update(); }
