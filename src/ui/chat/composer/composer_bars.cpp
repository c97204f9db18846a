/*
 * Draws the cards that stand above the writing row and the frame around the row itself. The cards
 * decide nothing: their owner pushes texts in through set() or setName() and shows or hides them,
 * and button presses come back as signals. Colours are read from AppColors at each paint, so a
 * repaint is enough to pick up changed ones.
 */
#include "ui/chat/composer/composer_bars.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/kit/buttons.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

OneLineText::OneLineText(const QFont& font, QWidget* parent) : QWidget(parent) {
    setFont(font);
    // The width is ignored so that a long text can't widen the composer; paintEvent() shortens it
    // to the space there is.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

void OneLineText::setText(const QString& text) {
    // One line: breaks of the text show as spaces.
    QString flat = text;
    flat.replace(u'\n', u' ');
    // Compared after flattening, so "a\nb" following "a b" counts as unchanged and causes no
    // repaint.
    if (flat == m_text) return;
    m_text = flat;
    // Carries the full text, also when the painted line is cut short.
    setAccessibleName(m_text);
    // A repaint is enough, with no new layout: the height depends on the font alone and the hinted
    // width is ignored.
    update();
}

QSize OneLineText::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(m_text), metrics.height()};
}

QSize OneLineText::minimumSizeHint() const {
    return {0, QFontMetrics(font()).height()};
}

void OneLineText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(AppColors::muted());
    // Shortened at each paint from the full text, so a wider widget shows more of it again.
    const QString shown = QFontMetrics(font()).elidedText(m_text, Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

QuoteCard::QuoteCard(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 8, 6, 8);
    layout->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QFont titleFont = AppFonts::font(12, QFont::Bold);
    m_title = new TextLabel(QString(), titleFont, &AppColors::primary, this);
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_line = new OneLineText(AppFonts::small(), this);
    texts->addWidget(m_title);
    texts->addWidget(m_line);
    layout->addLayout(texts, 1);
    m_close = new RoundIconButton(Icon::Close, 28, 18, RoundIconButton::Look::Flat, this);
    m_close->setToolTip(QStringLiteral("Cancel"));
    m_close->setAccessibleName(QStringLiteral("Cancel"));
    layout->addWidget(m_close, 0, Qt::AlignVCenter);
    // The card only reports the press; it neither hides itself nor clears its texts, which is left
    // to the owner.
    connect(m_close, &QAbstractButton::clicked, this, &QuoteCard::closed);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void QuoteCard::set(const QString& title, const QString& line) {
    m_title->setText(title);
    m_line->setText(line);
}

QString QuoteCard::title() const {
    return m_title->text();
}

QString QuoteCard::line() const {
    return m_line->text();
}

void QuoteCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // Half a pixel inwards on each side, so the 1-pixel border, centred on the path, covers whole
    // pixels and isn't cut at the widget's edge.
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    painter.drawPath(card);
    // Set after the border is drawn and before the stripe, so the 4-pixel stripe follows the
    // card's rounded left corners.
    painter.setClipPath(card);
    painter.fillRect(QRectF(0, 0, 4, height()), AppColors::primary());
}

AiOfferBar::AiOfferBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("ai-offer"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(8);
    m_text = new TextLabel(QString(), AppFonts::small(), &AppColors::ink, this);
    m_text->setWordWrap(true);
    layout->addWidget(m_text);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Has no text until setName() is called, so the owner names the assistant before showing the
    // bar.
    m_add = new IconTextButton(Icon::AutoAwesome, QString(), IconTextButton::Look::Outlined, this);
    m_add->setObjectName(QStringLiteral("ai-offer-add"));
    auto* send = new TextButton(QStringLiteral("Send as a message"), this);
    send->setObjectName(QStringLiteral("ai-offer-send"));
    buttons->addWidget(m_add);
    buttons->addWidget(send);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(m_add, &QAbstractButton::clicked, this, &AiOfferBar::addPressed);
    connect(send, &QAbstractButton::clicked, this, &AiOfferBar::sendPressed);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void AiOfferBar::setName(const QString& name) {
    m_text->setText(QStringLiteral("Add ") + name +
                    QStringLiteral(" to this chat? The AI isn't in it, so this would go to the chat as a normal "
                                   "message."));
    m_add->setText(QStringLiteral("Add ") + name);
}

QString AiOfferBar::text() const {
    return m_text->text();
}

void AiOfferBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

void WritingBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Up to a box height of 48 the ends are half circles; above that the corners stay at 24. A
    // widget 46 high gives a box of 45 and a radius of 22.5, while one of 101 gives a box of 100
    // and a radius of 24, so a field of several lines keeps straight sides.
    const qreal radius = std::min<qreal>(24, box.height() / 2);
    painter.drawRoundedRect(box, radius, radius);
}
