// The markdown of assistant answers: a line-based block parser (paragraphs, headings, rules, fenced code,
// quotes, list and task items, tables) and an inline parser (escapes, code spans, emphasis, links, line
// break tags, a few entities). Nothing here ever fails: whatever is not recognised stays ordinary text.
// The result is runs with style choices only, never markup for a rich-text engine; screens draw them.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

#include "core/text/formatted_text.h"

namespace ai_markdown {

enum class Align { Left, Centre, Right };

struct Block {
    enum class Kind { Para, Heading, Rule, Code, Quote, Item, Table };
    Kind kind = Kind::Para;
    QString text;          // Para, Heading, Code, Quote, Item
    int level = 0;         // Heading 1..6; Item 0..4
    QString sign;          // Item: what is shown before it ("•", "3.", "☑", ...)
    QStringList header;    // Table
    QList<Align> aligns;   // Table: one per header cell
    QList<QStringList> rows;  // Table: each exactly as wide as the header
};

QList<Block> parse(const QString& text);

// The runs of one inline text in a style; adjacent plain characters make one run.
QList<TextRun> inlineRuns(const QString& text, const TextStyle& style = {});

// The emphasis starting at `start` (a run of `count` equal "*", "_" or "~"): its runs and the position
// after its closing, or nothing when it does not close.
std::optional<std::pair<QList<TextRun>, qsizetype>> emphasis(const QString& text, qsizetype start, int count,
                                                             const TextStyle& style);

// The cell texts of a table line, trimmed; "\|" is a bar inside a cell.
QStringList cells(const QString& line);
// A column's alignment from its separator cell (":-:" centre, "-:" right, else left).
Align alignOf(const QString& separatorCell);

// The plain text of one inline text: markers gone, escapes and entities resolved, a link as its label and
// " (address)" when the two differ.
QString plain(const QString& text);

}  // namespace ai_markdown

// The whole answer as plain text, for the clipboard and for screen readers.
QString markdownToPlain(const QString& text);
