/*
 * Builds the small fixed pieces that chat screens share: bars that stand where a composer would
 * be, rounded text tags and a tappable footer. The bars differ only in the icon, text and vertical
 * margin they pass to ComposerBar, which lays them out and paints the ground. The tags likewise
 * hand text, font, colours and measures to Pill, whose size hint and painting work from the same
 * stored values. Pill takes its colours as functions and calls them on each paint, so it keeps no
 * colour that could go stale.
 */
#include "ui/kit/badges.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

ComposerBar::ComposerBar(Icon icon, const QString& text, int vertical, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, vertical, 16, vertical);
    layout->setSpacing(10);
    layout->addWidget(new IconView(icon, 20, &AppColors::muted, this), 0, Qt::AlignVCenter);
    auto* label = new TextLabel(text, AppFonts::bar(), &AppColors::muted, this);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ComposerBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), AppColors::surface());
}

GoneBar::GoneBar(QWidget* parent)
    : ComposerBar(Icon::PersonOff, QStringLiteral("This account was deleted. You can't send messages here."), 12,
                  parent) {
    setObjectName(QStringLiteral("gone-bar"));
}

LeftBehindBar::LeftBehindBar(QWidget* parent)
    : ComposerBar(Icon::History,
                  QStringLiteral("You left this chat behind when you changed your username. You can read it, but "
                                 "not write here."),
                  10, parent) {
    setObjectName(QStringLiteral("left-behind-bar"));
}

// textFor() is static because it runs here while the base is being built, before there is a
// CopyBar to call it on.
CopyBar::CopyBar(const std::optional<QString>& copyFrom, QWidget* parent)
    : ComposerBar(Icon::Copy, textFor(copyFrom), 12, parent) {
    setObjectName(QStringLiteral("copy-bar"));
}

// With "ann" the text reads "A copy of a chat from @ann. Only you see it, ..."; with no value the
// part from " from @" up to the full stop drops out. Only a missing value does that: an empty
// string would still leave " from @".
QString CopyBar::textFor(const std::optional<QString>& copyFrom) {
    QString text = QStringLiteral("A copy of a chat");
    if (copyFrom) text += QStringLiteral(" from @") + *copyFrom;
    return text + QStringLiteral(". Only you see it, and nobody can write here.");
}

namespace {
constexpr int kPillGap = 6;  // space on the left of a tag
}

Pill::Pill(const QString& text, const QFont& font, ColorFn ink, ColorFn fill, int radius, int sides,
           QWidget* parent)
    : QWidget(parent), m_text(text), m_ink(std::move(ink)), m_fill(std::move(fill)), m_radius(radius),
      m_sides(sides) {
    // A QPainter opened on a widget starts with that widget's font, so setting it here keeps the
    // drawn text equal to what sizeHint() measures.
    setFont(font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Pill::sizeHint() const {
    const QFontMetrics metrics(font());
    // A text 40 px wide with sides of 6 gives 6 + 12 + 40 = 58 px; the gap counts once, on the
    // left only.
    return {kPillGap + m_sides * 2 + metrics.horizontalAdvance(m_text), metrics.height() + 2};
}

void Pill::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The gap stays unpainted, so the tag brings its own distance from whatever stands before it.
    // Text is centred in this box and not in the whole widget.
    const QRectF box = QRectF(rect()).adjusted(kPillGap, 0, 0, 0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill());
    painter.drawRoundedRect(box, m_radius, m_radius);
    painter.setPen(m_ink());
    painter.drawText(box, Qt::AlignCenter, m_text);
}

AutoFeedTag::AutoFeedTag(QWidget* parent)
    : Pill(QStringLiteral("Auto feed"), AppFonts::tag(), &AppColors::muted, &AppColors::ground, 8, 6, parent) {
    setObjectName(QStringLiteral("auto-feed-tag"));
    setAccessibleName(text());
}

AdultsBadge::AdultsBadge(QWidget* parent)
    : Pill(QStringLiteral("18+"), AppFonts::adultsBadge(), [] { return QColor(Qt::white); },
           &AppColors::fixedRed, 6, 5, parent) {
    setAccessibleName(QStringLiteral("for adults only"));
}

PrivateFooter::PrivateFooter(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("private-footer"));
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 18, 16, 18);
    layout->setSpacing(0);
    // Equal stretches at both ends keep the lock and the words centred.
    layout->addStretch(1);
    layout->addWidget(new IconView(Icon::Lock, 14, &AppColors::muted, this), 0, Qt::AlignVCenter);
    layout->addSpacing(6);
    // a narrow list cuts the lead-in with an ellipsis and keeps the words that matter
    auto* lead = new ElidedLabel(QStringLiteral("Your personal messages are "), AppFonts::footer(), &AppColors::muted, this);
    lead->setObjectName(QStringLiteral("private-footer-lead"));
    lead->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    layout->addWidget(lead, 0);
    layout->addWidget(new TextLabel(QStringLiteral("End-to-End Encrypted"), AppFonts::footerStrong(),
                                    &AppColors::primary, this));
    layout->addStretch(1);
    // Joins the two labels into one sentence for screen readers.
    setAccessibleName(QStringLiteral("Your personal messages are End-to-End Encrypted"));
}

void PrivateFooter::mouseReleaseEvent(QMouseEvent* event) {
    // The widget that took the press also gets the release when the pointer has left it, so the
    // bounds test lets the user slide off to cancel.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit tapped();
}
