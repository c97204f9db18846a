// The small markup of message and post text: quote and bullet lines, bold, italic, struck-through and
// monospaced words, and @mentions. Nothing is converted when a message is sent; every reader turns the
// text into runs the same way. Runs carry style choices only; screens turn them into fonts and colours.
#pragma once

#include <functional>
#include <utility>

#include <QList>
#include <QString>

// The colour a run takes from the theme.
enum class TextInk {
    Base,     // the caller's colour
    Primary,  // the theme's primary colour
    Muted,    // the theme's muted colour
};

struct TextStyle {
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool mono = false;       // monospace on the code background
    bool underline = false;
    TextInk ink = TextInk::Base;
    QString link;            // the link a tap opens; empty for text that is no link
    bool operator==(const TextStyle&) const = default;
};

// A piece of text in one style; the runs of a text, joined, show the whole text without its markers.
struct TextRun {
    QString text;
    TextStyle style;
    bool operator==(const TextRun&) const = default;
};

namespace formatted_text {

// The pieces of a line that markup must not split (links), as [start, end) ranges of the line. Markup
// that starts or ends inside one is left as text; markup around a whole piece applies.
using Unsplit = std::function<QList<std::pair<qsizetype, qsizetype>>(const QString& line)>;

// The runs of a whole text: each line is a quote ("> "), a bullet ("- ", "• ", or "* " when the rest
// holds no star) or a plain line, and each line's inline markup is applied. An empty text gives no runs.
QList<TextRun> formattedSpans(const QString& text, const TextStyle& base = {}, const Unsplit& unsplit = {});

// The inline runs of one line: *bold*, _italic_, ~struck~, `mono` and @mentions, without nesting.
QList<TextRun> inlineSpans(const QString& line, const TextStyle& style, const Unsplit& unsplit = {});

// The runs' text joined: what the screen shows.
QString plainOf(const QList<TextRun>& runs);

}  // namespace formatted_text
