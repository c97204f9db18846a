/*
 * Turns text into styled runs in two steps. formattedSpans cuts the text at line feeds, puts a
 * mark before quotes and bullets, and hands the rest of each line to inlineSpans. That finds the
 * markup with one shared pattern and copies the caller's style for each change, so a mention
 * inside a quote keeps the italics. Ranges from the Unsplit callback count from the start of the
 * string inlineSpans receives, after any line marker has been cut off.
 */
#include "core/text/formatted_text.h"

#include <QRegularExpression>

namespace formatted_text {

namespace {

const QRegularExpression& inlinePattern() {
    // No marker may occur inside its own pair, so a pair closes at the next equal marker. A
    // mention needs three characters after "@" and cannot end in a dot: "@anna." gives "@anna" and
    // leaves the dot. The look-behind keeps the "@" of a mail address from starting one.
    static const QRegularExpression pattern(QStringLiteral(
        "(\\*[^*\\n]+\\*)|(_[^_\\n]+_)|(~[^~\\n]+~)|(`[^`\\n]+`)|((?<![A-Za-z0-9_])@[A-Za-z0-9_.]{2,}[A-Za-z0-9_])"));
    return pattern;
}

void append(QList<TextRun>& runs, const QString& text, const TextStyle& style) {
    if (!text.isEmpty()) runs.append({text, style});
}

}  // namespace

QList<TextRun> inlineSpans(const QString& line, const TextStyle& style, const Unsplit& unsplit) {
    QList<TextRun> runs;
    qsizetype at = 0;
    const QList<std::pair<qsizetype, qsizetype>> whole = unsplit ? unsplit(line) : QList<std::pair<qsizetype, qsizetype>>();
    // Markup with an end inside a piece that must stay whole would split it.
    auto splits = [&whole](qsizetype start, qsizetype end) {
        // The comparisons are strict, so markup may share a piece's edges. With a piece at 4 to
        // 20, markup at 3 to 21 applies and markup at 10 to 15 does not.
        for (const auto& [from, to] : whole)
            if ((start > from && start < to) || (end > from && end < to)) return true;
        return false;
    };
    QRegularExpressionMatchIterator matches = inlinePattern().globalMatch(line);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // Skipping leaves "at" unmoved, so the refused text, markers included, goes out with the
        // next plain run.
        if (splits(match.capturedStart(), match.capturedEnd())) continue;
        append(runs, line.mid(at, match.capturedStart() - at), style);
        const QString marked = match.captured();
        TextStyle inner = style;
        if (marked.startsWith(u'@')) {
            inner.ink = TextInk::Primary;
            inner.bold = true;
            runs.append({marked, inner});
        } else {
            switch (marked.front().unicode()) {
                case '*': inner.bold = true; break;
                case '_': inner.italic = true; break;
                case '~': inner.strike = true; break;
                default: inner.mono = true; break;
            }
            runs.append({marked.mid(1, marked.size() - 2), inner});
        }
        at = match.capturedEnd();
    }
    append(runs, line.mid(at), style);
    return runs;
}

QList<TextRun> formattedSpans(const QString& text, const TextStyle& base, const Unsplit& unsplit) {
    QList<TextRun> runs;
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        // The line feed removed by the split is put back, so the joined runs keep the line breaks.
        const QString ending = i + 1 < lines.size() ? QStringLiteral("\n") : QString();
        if (line.startsWith(QStringLiteral("> "))) {
            TextStyle bar = base;
            bar.ink = TextInk::Primary;
            runs.append({QStringLiteral("▍ "), bar});
            TextStyle quoted = base;
            quoted.ink = TextInk::Muted;
            quoted.italic = true;
            runs += inlineSpans(line.mid(2) + ending, quoted, unsplit);
            continue;
        }
        const bool bullet = line.startsWith(QStringLiteral("- ")) || line.startsWith(QStringLiteral("• ")) ||
                            (line.startsWith(QStringLiteral("* ")) && !line.mid(2).contains(u'*'));
        if (bullet) {
            TextStyle mark = base;
            mark.bold = true;
            runs.append({QStringLiteral("•  "), mark});
            runs += inlineSpans(line.mid(2) + ending, base, unsplit);
            continue;
        }
        runs += inlineSpans(line + ending, base, unsplit);
    }
    return runs;
}

QString plainOf(const QList<TextRun>& runs) {
    QString text;
    for (const TextRun& run : runs) text += run.text;
    return text;
}

}  // namespace formatted_text
