/*
 * Small themed widgets that keep a function for their colour, not the colour itself. The labels
 * call it when applyColour() fills their palette, the dot and the icon each time they paint. The
 * eliding label holds the whole text apart from the cut text that QLabel shows, and cuts again
 * from the whole one.
 */
#include "ui/kit/text.h"

#include <QPainter>

#include "ui/theme/theme.h"

TextLabel::TextLabel(const QString& text, const QFont& font, ColorFn colour, QWidget* parent)
    : QLabel(parent), m_colour(std::move(colour)) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(font);
    Theme::follow(this, [this] { applyColour(); });
}

void TextLabel::setColour(ColorFn colour) {
    m_colour = std::move(colour);
    applyColour();
}

void TextLabel::applyColour() {
    // Starts from the present palette, so the roles not set here keep their colours.
    QPalette p = palette();
    p.setColor(QPalette::WindowText, m_colour());
    p.setColor(QPalette::Text, m_colour());
    // Inside a button a label takes the button's roles and draws in ButtonText.
    p.setColor(QPalette::ButtonText, m_colour());
    setPalette(p);
}

Dot::Dot(int size, ColorFn colour, const QString& label, QWidget* parent) : QWidget(parent), m_colour(std::move(colour)) {
    setFixedSize(size, size);
    setAccessibleName(label);
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_colour());
    painter.drawEllipse(rect());
}

IconView::IconView(Icon icon, int size, ColorFn colour, QWidget* parent)
    : QWidget(parent), m_icon(icon), m_size(size), m_colour(std::move(colour)) {
    setFixedSize(size, size);
}

void IconView::setIcon(Icon icon, ColorFn colour) {
    m_icon = icon;
    m_colour = std::move(colour);
    update();
}

void IconView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(AppIcons::font(m_size));
    painter.setPen(m_colour());
    painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(m_icon));
}

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, ColorFn colour, QWidget* parent)
    : TextLabel(QString(), font, std::move(colour), parent), m_full(text) {
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setMinimumWidth(1);
    // Ignored lets a layout make the label narrower than its text; together with the minimum width
    // of 1 this is what leaves something to cut.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(text);
}

QSize ElidedLabel::minimumSizeHint() const { return {1, QLabel::minimumSizeHint().height()}; }

QSize ElidedLabel::sizeHint() const {
    // Measured from the whole text, not the one shown; otherwise a label once cut would go on
    // asking for the shorter width.
    return {QFontMetrics(font()).horizontalAdvance(m_full) + 2, QLabel::sizeHint().height()};
}

void ElidedLabel::setFull(const QString& text) {
    if (text == m_full) return;
    m_full = text;
    setText(QFontMetrics(font()).elidedText(m_full, Qt::ElideRight, width()));
    // The size hint follows m_full, which can change while the cut text stays the same, so the
    // layout is told here.
    updateGeometry();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    TextLabel::resizeEvent(event);
    setText(QFontMetrics(font()).elidedText(m_full, Qt::ElideRight, width()));
}
