/*
 * Wraps plain text with `QTextLayout` and draws it line by line. `linesAt` does the wrapping for
 * both `heightForWidth` and `paintEvent`, so the height asked for matches the lines drawn. Nothing
 * is cached: each call lays the text out anew from the widget's current font.
 */
#include "ui/chats/lines_text.h"

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

LinesText::LinesText(const QString& text, const QFont& font, ColorFn colour, int maxLines, QWidget* parent)
    : QWidget(parent), m_text(text), m_colour(std::move(colour)), m_maxLines(qMax(1, maxLines)) {
    setFont(font);
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QStringList LinesText::linesAt(int width) const {
    QStringList out;
    if (width <= 0) return out;
    QString text = m_text;
    // A one-for-one swap, so the positions the layout reports also fit `text`.
    text.replace(u'\n', QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // With three lines allowed, this is reached at the third. Text that fits passes through
        // the eliding unchanged.
        if (out.size() == m_maxLines - 1) {
            // The last line takes the rest and is cut.
            const QString rest = text.mid(line.textStart()).replace(QChar::LineSeparator, u' ');
            out << QFontMetrics(font()).elidedText(rest, Qt::ElideRight, width);
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).remove(QChar::LineSeparator).trimmed();
    }
    layout.endLayout();
    return out;
}

int LinesText::heightForWidth(int width) const {
    // Empty text or a width of zero still takes the height of one line.
    const int lines = qMax(1, int(linesAt(width).size()));
    return lines * QFontMetrics(font()).lineSpacing();
}

QSize LinesText::sizeHint() const {
    const QFontMetrics metrics(font());
    // Long text asks for 360 pixels at most and grows in height instead.
    const int wide = qMin(metrics.horizontalAdvance(m_text) + 2, 360);
    return {wide, heightForWidth(wide)};
}

QSize LinesText::minimumSizeHint() const {
    return {40, QFontMetrics(font()).lineSpacing()};
}

void LinesText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(m_colour ? m_colour() : palette().color(QPalette::WindowText));
    const int step = QFontMetrics(font()).lineSpacing();
    int y = 0;
    for (const QString& line : linesAt(width())) {
        painter.drawText(QRect(0, y, width(), step), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += step;
    }
}
