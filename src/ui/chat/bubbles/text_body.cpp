/*
 * Lays out message text once, in the constructor, and afterwards only draws it, measures it or
 * looks up a link in it. MessageBody tidies the text, shortens it when needed and turns it into
 * runs; TextBody joins the runs into one string, gives each styled run a format range and breaks
 * the lines. Positions in that string are the shared key: format ranges, the cursor position under
 * a point and the walk over the runs all count in the same QChar units.
 */
#include "ui/chat/bubbles/text_body.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextOption>
#include <algorithm>
#include <cmath>

#include "core/text/long_message.h"
#include "core/text/open_link.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

const QString kReadMore = QStringLiteral("Read more");

QColor inkOf(TextInk ink) {
    switch (ink) {
        case TextInk::Primary: return AppColors::primary();
        case TextInk::Muted: return AppColors::muted();
        case TextInk::Base: break;
    }
    return {};
}

}  // namespace

// Sets only what the style asks for, so a plain run ends with no properties and TextBody adds no
// range for it.
QTextCharFormat formatOfRun(const TextStyle& style, const QFont&) {
    QTextCharFormat format;
    if (style.bold) format.setFontWeight(QFont::Bold);
    if (style.italic) format.setFontItalic(true);
    if (style.strike) format.setFontStrikeOut(true);
    if (style.underline) format.setFontUnderline(true);
    if (style.mono) {
        format.setFontFamilies(QStringList{QStringLiteral("monospace")});
        format.setFontFixedPitch(true);
        format.setBackground(AppColors::codeBackground());
    }
    // Base leaves the foreground unset, so such a run takes the pen colour that draw sets.
    if (style.ink != TextInk::Base) format.setForeground(inkOf(style.ink));
    return format;
}

// A heart U+2764 U+FE0F at position 0 gives the range {0, 2}: the symbol and its selector
// together. A symbol without the selector gets no range and stays in the text font.
QList<QTextLayout::FormatRange> emojiRanges(const QString& text) {
    QList<QTextLayout::FormatRange> ranges;
    QTextCharFormat emoji;
    emoji.setFontFamilies(QStringList{QStringLiteral("Noto Color Emoji")});
    for (qsizetype i = 0; i < text.size();) {
        // A symbol outside the basic plane takes two QChars, so the selector is looked for after
        // both halves.
        const qsizetype length = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        if (i + length < text.size() && text[i + length] == QChar(0xFE0F))
            ranges.append({int(i), int(length + 1), emoji});
        i += length;
    }
    return ranges;
}

TextBody::TextBody(const QList<TextRun>& runs, const QFont& font, qreal width) : runs_(runs) {
    QList<QTextLayout::FormatRange> ranges;
    for (const TextRun& run : runs) {
        const int start = int(text_.size());
        text_ += run.text;
        const QTextCharFormat format = formatOfRun(run.style, font);
        if (format.propertyCount() > 0) ranges.append({start, int(run.text.size()), format});
    }
    // Added after the run ranges, so the emoji family is applied over the family of a mono run
    // that holds the same characters.
    ranges += emojiRanges(text_);
    QString shown = text_;
    // QTextLayout breaks a line at the line separator, not at a newline. Both replacements swap
    // one character for one, so positions in the layout still match text_ and runs_, which linkAt
    // relies on.
    shown.replace(u'\n', QChar::LineSeparator);
    shown.replace(u'\r', u' ');
    layout_.setText(shown);
    layout_.setFont(font);
    layout_.setFormats(ranges);
    // The shaped glyphs stay with the layout, so drawing it does not shape its lines again (for colour
    // emoji that means decoding each glyph's picture again for its advance).
    layout_.setCacheEnabled(true);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout_.setTextOption(option);
    width = std::max<qreal>(width, 1);
    qreal y = 0;
    qreal widest = 0;
    layout_.beginLayout();
    for (;;) {
        QTextLine line = layout_.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        line.setPosition({0, y});
        widest = std::max(widest, line.naturalTextWidth());
        y += line.height();
    }
    layout_.endLayout();
    // Rounded up so the last pixel column and row are not lost. A short text reports its own
    // width, not the full width it was offered.
    size_ = QSizeF(std::ceil(std::min(widest, width)), std::ceil(y));
}

void TextBody::draw(QPainter& painter, QPointF topLeft, const QColor& ink) const {
    painter.save();
    painter.setPen(ink);
    layout_.draw(&painter, topLeft);
    painter.restore();
}

QString TextBody::linkAt(QPointF point) const {
    for (int i = 0; i < layout_.lineCount(); ++i) {
        const QTextLine line = layout_.lineAt(i);
        if (point.y() < line.y() || point.y() >= line.y() + line.height()) continue;
        // Right of the line's own text counts as a miss, so the empty space after a short last
        // line does not open its link.
        if (point.x() < 0 || point.x() > line.naturalTextWidth()) return {};
        const int at = line.xToCursor(point.x(), QTextLine::CursorOnCharacter);
        int start = 0;
        for (const TextRun& run : runs_) {
            // Half-open ranges: with runs of 5 and 3 characters, position 4 belongs to the first
            // and 5 to the second. Empty runs never match.
            if (at >= start && at < start + run.text.size()) return run.style.link;
            start += int(run.text.size());
        }
        return {};
    }
    return {};
}

MessageBody::MessageBody(const QString& text, bool open, const QFont& font, qreal width) {
    // Tidied before the cut is looked for, because the cut position counts in the tidied text.
    QString shown = long_message::tidy(text);
    if (!open) {
        if (const std::optional<qsizetype> cut = long_message::cutAt(shown)) {
            shown = long_message::shortForm(shown, *cut);
            cut_ = true;
        }
    }
    body_ = std::make_unique<TextBody>(open_link::linkedSpans(shown), font, width);
}

QFont MessageBody::readMoreFont() {
    return AppFonts::font(14, QFont::Bold);
}

QRectF MessageBody::readMoreRect() const {
    if (!cut_) return {};
    const QFont font = readMoreFont();
    const QFontMetricsF metrics(font);
    return QRectF(0, body_->size().height() + kReadMoreGap, std::ceil(metrics.horizontalAdvance(kReadMore)),
                  std::ceil(metrics.height()));
}

QSizeF MessageBody::size() const {
    QSizeF size = body_->size();
    if (cut_) {
        const QRectF more = readMoreRect();
        size = QSizeF(std::max(size.width(), more.width()), more.bottom());
    }
    return size;
}

void MessageBody::draw(QPainter& painter, QPointF topLeft, const QColor& ink) const {
    body_->draw(painter, topLeft, ink);
    if (!cut_) return;
    painter.save();
    painter.setFont(readMoreFont());
    painter.setPen(AppColors::primary());
    painter.drawText(readMoreRect().translated(topLeft), Qt::AlignLeft | Qt::AlignVCenter, kReadMore);
    painter.restore();
}

QString MessageBody::linkAt(QPointF point) const {
    return body_->linkAt(point);
}
