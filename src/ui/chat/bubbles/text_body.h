// Message text as the bubble shows it: its markup, mentions and links laid out in lines with character
// formats (never HTML), the short form of a very long text with its "Read more" line, and the link under a
// point. Colours are read from the theme each time a body is built, so a theme change needs no rebuild.
#pragma once

#include <QFont>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QTextLayout>
#include <memory>

#include "core/text/formatted_text.h"

class QPainter;

// The emoji presentation sequences of a text (a symbol followed by U+FE0F), drawn from the colour emoji
// font: the text font may have a plain glyph of the same symbol (a heart) that would win otherwise.
QList<QTextLayout::FormatRange> emojiRanges(const QString& text);

// The character format of a run on a base font and colour.
QTextCharFormat formatOfRun(const TextStyle& style, const QFont& base);

// Laid-out runs, no wider than a width; line breaks in the runs are kept.
class TextBody {
public:
    TextBody(const QList<TextRun>& runs, const QFont& font, qreal width);

    QSizeF size() const { return size_; }
    void draw(QPainter& painter, QPointF topLeft, const QColor& ink) const;
    // The link of the run under a point given from the body's top left, or empty.
    QString linkAt(QPointF point) const;
    const QString& text() const { return text_; }

private:
    QTextLayout layout_;
    QString text_;
    QList<TextRun> runs_;
    QSizeF size_;
};

// A message body: the tidied text, cut short with "…" and a "Read more" line unless the reader opened it.
class MessageBody {
public:
    static constexpr qreal kReadMoreGap = 4;

    MessageBody(const QString& text, bool open, const QFont& font, qreal width);

    QSizeF size() const;
    bool cut() const { return cut_; }
    void draw(QPainter& painter, QPointF topLeft, const QColor& ink) const;
    QString linkAt(QPointF point) const;
    // The "Read more" line's rectangle from the body's top left; empty without a cut.
    QRectF readMoreRect() const;

    static QFont readMoreFont();

private:
    std::unique_ptr<TextBody> body_;
    bool cut_ = false;
};
