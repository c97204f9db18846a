#include "core/text/ai_markdown.h"

#include <QHash>
#include <QRegularExpression>

namespace ai_markdown {

namespace {

using Kind = Block::Kind;

// White space as the line patterns read it: ASCII only.
bool asciiSpace(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// A line pattern and the characters that the line's first non-blank one must be among for it to match. A
// line that starts otherwise is not handed to the expression: most lines are none of the blocks, and
// asking every pattern of every line would cost more than all the rest of reading them.
struct LinePattern {
    QRegularExpression expression;
    const char16_t* leads;
    // The match, only when there is one.
    std::optional<QRegularExpressionMatch> match(const QString& line) const {
        qsizetype at = 0;
        while (at < line.size() && asciiSpace(line[at])) ++at;
        if (at == line.size() || !QStringView(leads).contains(line[at])) return std::nullopt;
        QRegularExpressionMatch found = expression.match(line);
        if (!found.hasMatch()) return std::nullopt;
        return found;
    }
};

// Compiled once, on first use, and shared.
struct Patterns {
    LinePattern fence{QRegularExpression(QStringLiteral(R"(^\s{0,3}(`{3,}|~{3,}))")), u"`~"};
    LinePattern heading{QRegularExpression(QStringLiteral(R"(^\s{0,3}(#{1,6})\s+(.*)$)")), u"#"};
    LinePattern rule{QRegularExpression(QStringLiteral(R"(^\s{0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$)")), u"-*_"};
    LinePattern tableSep{QRegularExpression(QStringLiteral(R"(^\s*\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)*\|?\s*$)")), u"|:-"};
    LinePattern quote{QRegularExpression(QStringLiteral(R"(^\s{0,3}>\s?(.*)$)")), u">"};
    LinePattern item{QRegularExpression(QStringLiteral(R"(^([ \t]*)([-*+•]|\d{1,9}[.)])[ \t]+(.*)$)")), u"-*+•0123456789"};
    LinePattern task{QRegularExpression(QStringLiteral(R"(^\[([ xX])\][ \t]+)")), u"["};
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

bool matches(const LinePattern& pattern, const QString& line) {
    return pattern.match(line).has_value();
}

bool isBlank(const QString& line) {
    return line.trimmed().isEmpty();
}

bool wordChar(QChar c) {
    return c.unicode() < 128 && (c.isLetterOrNumber());
}

bool escapable(QChar c) {
    return QStringLiteral("\\`*_{}[]()#+-.!|~<>").contains(c);
}

bool spaceOrBreak(QChar c) {
    return c == u' ' || c == u'\n';
}

// Whether the text holds the word at the position.
bool holds(const QString& text, qsizetype at, QLatin1StringView word, Qt::CaseSensitivity cs = Qt::CaseSensitive) {
    return at <= text.size() && QStringView(text).sliced(at).startsWith(word, cs);
}

qsizetype runLength(const QString& text, qsizetype at, QChar c) {
    qsizetype end = at;
    while (end < text.size() && text[end] == c) ++end;
    return end - at;
}

bool startsBlock(const QString& line) {
    const Patterns& p = patterns();
    return matches(p.fence, line) || matches(p.heading, line) || matches(p.rule, line) || matches(p.quote, line) ||
           matches(p.item, line);
}

QString decodeEntity(const QString& name) {
    if (name == u"nbsp") return QStringLiteral(" ");
    if (name == u"amp") return QStringLiteral("&");
    if (name == u"lt") return QStringLiteral("<");
    if (name == u"gt") return QStringLiteral(">");
    if (name == u"quot") return QStringLiteral("\"");
    return QStringLiteral("'");
}

// Collects plain characters and styled runs in order.
class Runs {
public:
    explicit Runs(const TextStyle& style) : m_style(style) {}
    void add(const QString& text) { m_buffer += text; }
    void add(QChar c) { m_buffer += c; }
    void addRun(const QString& text, const TextStyle& style) {
        flush();
        if (!text.isEmpty()) m_runs.append({text, style});
    }
    void addRuns(const QList<TextRun>& runs) {
        flush();
        for (const TextRun& run : runs) m_runs.append(run);
    }
    QList<TextRun> take() {
        flush();
        return std::move(m_runs);
    }

private:
    void flush() {
        if (m_buffer.isEmpty()) return;
        if (!m_runs.isEmpty() && m_runs.last().style == m_style)
            m_runs.last().text += m_buffer;
        else
            m_runs.append({m_buffer, m_style});
        m_buffer.clear();
    }
    TextStyle m_style;
    QString m_buffer;
    QList<TextRun> m_runs;
};

TextStyle linkStyle(TextStyle style) {
    style.ink = TextInk::Primary;
    style.underline = true;
    return style;
}

TextStyle mutedStyle(TextStyle style) {
    style.ink = TextInk::Muted;
    return style;
}

// The number of columns a line's leading white space takes, a tab counting as four.
int indentOf(const QString& lead) {
    int width = 0;
    for (QChar c : lead) width += c == u'\t' ? 4 : 1;
    return width;
}

// A table is drawn as widgets, a few per cell: at most this many columns, rows and cells (the header's
// included) make one. A wider header is no table, and the rows past the bound go on as text.
constexpr qsizetype kTableColumns = 20;
constexpr qsizetype kTableRows = 500;
constexpr qsizetype kTableCells = 2000;

// A heading's text without the white space and the closing "#" run (after white space) at its end. Done
// by hand: an expression that finds the closing run tries it at every blank of the text.
QString headingText(QString text) {
    qsizetype end = text.size();
    while (end > 0 && asciiSpace(text[end - 1])) --end;
    qsizetype hashes = end;
    while (hashes > 0 && text[hashes - 1] == u'#') --hashes;
    if (hashes < end && hashes > 0 && asciiSpace(text[hashes - 1])) {
        end = hashes;
        while (end > 0 && asciiSpace(text[end - 1])) --end;
    }
    text.truncate(end);
    return text;
}

QString bulletSign(int level) {
    if (level == 0) return QStringLiteral("•");
    if (level == 1) return QStringLiteral("◦");
    return QStringLiteral("▪");
}

}  // namespace

QStringList cells(const QString& line) {
    QString text = line.trimmed();
    if (text.startsWith(u'|')) text.remove(0, 1);
    if (text.endsWith(u'|') && !(text.size() >= 2 && text[text.size() - 2] == u'\\')) text.chop(1);
    QStringList out;
    QString cell;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\\' && i + 1 < text.size() && text[i + 1] == u'|') {
            cell += u'|';
            ++i;
        } else if (c == u'|') {
            out.append(cell.trimmed());
            cell.clear();
        } else {
            cell += c;
        }
    }
    out.append(cell.trimmed());
    return out;
}

Align alignOf(const QString& separatorCell) {
    const QString cell = separatorCell.trimmed();
    if (cell.size() >= 2 && cell.startsWith(u':') && cell.endsWith(u':')) return Align::Centre;
    if (cell.endsWith(u':')) return Align::Right;
    return Align::Left;
}

namespace {

// The table whose header is line i (its separator line follows) and the line after its last row; none when
// the header is wider than a table may be.
std::optional<std::pair<Block, qsizetype>> tableAt(const QStringList& lines, qsizetype i) {
    Block table{Kind::Table};
    table.header = cells(lines[i]);
    const qsizetype width = table.header.size();
    if (width > kTableColumns) return std::nullopt;
    const QStringList separators = cells(lines[i + 1]);
    for (qsizetype c = 0; c < width; ++c) table.aligns.append(alignOf(c < separators.size() ? separators[c] : QString()));
    const qsizetype rowLimit = std::min(kTableRows, kTableCells / width - 1);
    qsizetype j = i + 2;
    for (; j < lines.size() && table.rows.size() < rowLimit && lines[j].contains(u'|') && !isBlank(lines[j]); ++j) {
        QStringList row = cells(lines[j]);
        row.resize(width);
        table.rows.append(std::move(row));
    }
    return std::make_pair(std::move(table), j);
}

}  // namespace

QList<Block> parse(const QString& source) {
    const Patterns& p = patterns();
    QString text = source;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    const QStringList lines = text.split(u'\n');

    QList<Block> blocks;
    QStringList pending;
    const auto flush = [&] {
        if (pending.isEmpty()) return;
        blocks.append({Kind::Para, pending.join(u'\n')});
        pending.clear();
    };
    const auto add = [&](Block block) {
        flush();
        blocks.append(std::move(block));
    };

    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (isBlank(line)) {
            flush();
            continue;
        }
        if (const std::optional<QRegularExpressionMatch> fence = p.fence.match(line)) {
            const QString marker = fence->captured(1);
            QStringList code;
            qsizetype j = i + 1;
            for (; j < lines.size(); ++j) {
                const QString closing = lines[j].trimmed();
                if (closing.size() >= marker.size() && closing.count(marker[0]) == closing.size()) break;
                code.append(lines[j]);
            }
            add({Kind::Code, code.join(u'\n')});
            i = j;  // the closing line, or past the end
            continue;
        }
        if (const std::optional<QRegularExpressionMatch> heading = p.heading.match(line)) {
            Block block{Kind::Heading, headingText(heading->captured(2))};
            block.level = int(heading->captured(1).size());
            add(std::move(block));
            continue;
        }
        if (matches(p.rule, line)) {
            add({Kind::Rule});
            continue;
        }
        if (line.contains(u'|') && i + 1 < lines.size() && lines[i + 1].contains(u'|') &&
            lines[i + 1].contains(u'-') && matches(p.tableSep, lines[i + 1])) {
            if (std::optional<std::pair<Block, qsizetype>> table = tableAt(lines, i)) {
                add(std::move(table->first));
                i = table->second - 1;
                continue;
            }
        }
        if (matches(p.quote, line)) {
            QStringList quoted;
            qsizetype j = i;
            for (; j < lines.size(); ++j) {
                const std::optional<QRegularExpressionMatch> quote = p.quote.match(lines[j]);
                if (!quote) break;
                quoted.append(quote->captured(1));
            }
            add({Kind::Quote, quoted.join(u'\n').trimmed()});
            i = j - 1;
            continue;
        }
        if (const std::optional<QRegularExpressionMatch> item = p.item.match(line)) {
            const int level = indentOf(item->captured(1)) / 2;
            const QString marker = item->captured(2);
            QString sign = marker[0].isDigit() ? marker.left(marker.size() - 1) + u'.' : bulletSign(level);
            QString body = item->captured(3);
            if (const std::optional<QRegularExpressionMatch> task = p.task.match(body)) {
                sign = task->captured(1) == u" " ? QStringLiteral("☐") : QStringLiteral("☑");
                body = body.mid(task->capturedLength(0));
            }
            qsizetype j = i + 1;
            for (; j < lines.size(); ++j) {
                const QString& next = lines[j];
                if (isBlank(next) || !(next.startsWith(u' ') || next.startsWith(u'\t')) || startsBlock(next) ||
                    next.contains(u'|'))
                    break;
                body += u'\n' + next.trimmed();
            }
            Block block{Kind::Item, body.trimmed()};
            block.level = std::min(level, 4);
            block.sign = sign;
            add(std::move(block));
            i = j - 1;
            continue;
        }
        pending.append(line.trimmed());
    }
    flush();
    return blocks;
}

namespace {

// One left-to-right scan of an inline text. The searches for closing markers remember where they ended,
// so a text full of markers that never close is read in linear time, not once per marker.
class InlineScan {
public:
    InlineScan(const QString& text, const TextStyle& style) : m_text(text), m_style(style) {}

    QList<TextRun> runs() {
        const QString& text = m_text;
        Runs runs(m_style);
        qsizetype i = 0;
        while (i < text.size()) {
            const QChar c = text[i];
            if (c == u'\\') {
                if (i + 1 < text.size() && escapable(text[i + 1])) {
                    runs.add(text[i + 1]);
                    i += 2;
                } else {
                    runs.add(c);
                    ++i;
                }
                continue;
            }
            if (c == u'`') {
                const qsizetype n = runLength(text, i, c);
                const qsizetype close = codeClosing(i + n, n);
                if (close < 0) {
                    runs.add(QString(n, c));
                    i += n;
                    continue;
                }
                QString code = text.mid(i + n, close - i - n);
                if (code.size() >= 3 && code.startsWith(u' ') && code.endsWith(u' ')) code = code.mid(1, code.size() - 2);
                TextStyle mono = m_style;
                mono.mono = true;
                runs.addRun(code, mono);
                i = close + n;
                continue;
            }
            if (c == u'*' || c == u'_' || c == u'~') {
                const qsizetype n = runLength(text, i, c);
                if (auto found = emphasis(i, int(std::min<qsizetype>(n, 9)))) {
                    runs.addRuns(found->first);
                    i = found->second;
                } else {
                    runs.add(QString(n, c));
                    i += n;
                }
                continue;
            }
            if (c == u'[') {
                if (const std::optional<Link> link = linkAt(i)) {
                    runs.addRuns(InlineScan(link->label, linkStyle(m_style)).runs());
                    if (link->address != link->label)
                        runs.addRun(QStringLiteral(" (") + link->address + u')', mutedStyle(m_style));
                    i = link->end;
                    continue;
                }
            }
            if (c == u'<') {
                if (const qsizetype end = breakAt(i); end > i) {
                    runs.add(u'\n');
                    i = end;
                    continue;
                }
                if (const std::optional<Link> link = autoLinkAt(i)) {
                    runs.addRun(link->address, linkStyle(m_style));
                    i = link->end;
                    continue;
                }
            }
            if (c == u'&') {
                if (const auto entity = entityAt(i)) {
                    runs.add(decodeEntity(entity->first));
                    i += entity->second;
                    continue;
                }
            }
            runs.add(c);
            ++i;
        }
        return runs.take();
    }

    std::optional<std::pair<QList<TextRun>, qsizetype>> emphasis(qsizetype start, int count) {
        const QString& text = m_text;
        const QChar c = text[start];
        if (count > 3 || (c == u'~' && count != 2)) return std::nullopt;
        const qsizetype p = start + count;
        if (p >= text.size() || spaceOrBreak(text[p])) return std::nullopt;
        if (c == u'_' && start > 0 && wordChar(text[start - 1])) return std::nullopt;
        const qsizetype f = emphasisClosing(c, count, p);
        if (f <= p) return std::nullopt;
        TextStyle inner = m_style;
        if (c == u'~') {
            inner.strike = true;
        } else {
            if (count != 2) inner.italic = true;
            if (count >= 2) inner.bold = true;
        }
        return std::make_pair(InlineScan(text.mid(p, f - p), inner).runs(), f + count);
    }

private:
    struct Link {
        QString label;
        QString address;
        qsizetype end = 0;  // the position after it
    };

    // The first place at or after a position where a character of a kind stands (the text's length when
    // none does). A search that starts inside the stretch an earlier one walked answers at once, so the
    // searches of one left-to-right scan read the text once between them.
    class NextOf {
    public:
        explicit NextOf(bool (*stops)(QChar)) : m_stops(stops) {}
        qsizetype from(const QString& text, qsizetype at) {
            if (at >= m_start && at <= m_found) return m_found;
            qsizetype x = at;
            while (x < text.size() && !m_stops(text[x])) ++x;
            m_start = at;
            m_found = x;
            return x;
        }

    private:
        bool (*m_stops)(QChar);
        qsizetype m_start = -1;
        qsizetype m_found = -2;
    };

    // "[label](address)", or with a title in double quotes after the address: the label ends at the first
    // "]" (a line break ends the search), the address at white space or ")".
    std::optional<Link> linkAt(qsizetype at) {
        const QString& text = m_text;
        const qsizetype labelStart = at + 1;
        const qsizetype close = m_labelEnds.from(text, labelStart);
        if (close == labelStart || close + 1 >= text.size() || text[close] != u']' || text[close + 1] != u'(')
            return std::nullopt;
        const qsizetype addressStart = close + 2;
        const qsizetype addressEnd = m_addressEnds.from(text, addressStart);
        if (addressEnd == addressStart || addressEnd >= text.size()) return std::nullopt;
        qsizetype end = addressEnd + 1;
        if (text[addressEnd] != u')') {
            const qsizetype quote = m_spaceEnds.from(text, addressEnd);
            if (quote >= text.size() || text[quote] != u'"') return std::nullopt;
            const qsizetype closing = m_titleEnds.from(text, quote + 1);
            if (closing + 1 >= text.size() || text[closing] != u'"' || text[closing + 1] != u')') return std::nullopt;
            end = closing + 2;
        }
        return Link{text.mid(labelStart, close - labelStart), text.mid(addressStart, addressEnd - addressStart), end};
    }

    // "<http://...>" or "<https://...>", up to white space or ">".
    std::optional<Link> autoLinkAt(qsizetype at) {
        const QString& text = m_text;
        qsizetype start = at + 1;
        if (holds(text, start, QLatin1StringView("https://")))
            start += 8;
        else if (holds(text, start, QLatin1StringView("http://")))
            start += 7;
        else
            return std::nullopt;
        const qsizetype end = m_autoLinkEnds.from(text, start);
        if (end == start || end >= text.size() || text[end] != u'>') return std::nullopt;
        return Link{{}, text.mid(at + 1, end - at - 1), end + 1};
    }

    // "<br>", "<br/>" or "<br />" in any case: the position after it, or at itself when there is none.
    qsizetype breakAt(qsizetype at) const {
        const QString& text = m_text;
        if (!holds(text, at + 1, QLatin1StringView("br"), Qt::CaseInsensitive)) return at;
        qsizetype x = at + 3;
        while (x < text.size() && asciiSpace(text[x])) ++x;
        if (x < text.size() && text[x] == u'/') ++x;
        return x < text.size() && text[x] == u'>' ? x + 1 : at;
    }

    // One of the few entities: its name and its length with "&" and ";".
    std::optional<std::pair<QString, qsizetype>> entityAt(qsizetype at) const {
        for (const char* name : {"nbsp", "amp", "lt", "gt", "quot", "#39"}) {
            const QLatin1StringView word(name);
            if (holds(m_text, at + 1, word) && holds(m_text, at + 1 + word.size(), QLatin1StringView(";")))
                return std::make_pair(QString(word), word.size() + 2);
        }
        return std::nullopt;
    }

    // The next run of n backticks from a position, or -1; a search that found none answers every later one.
    qsizetype codeClosing(qsizetype from, qsizetype n) {
        qsizetype& failedFrom = m_codeFails[n];
        if (failedFrom > 0 && from >= failedFrom) return -1;
        const qsizetype close = m_text.indexOf(QString(n, u'`'), from);
        if (close < 0) failedFrom = from;
        return close;
    }

    // The closing of an emphasis of `count` times c searched from p: the first place, walking from one run
    // of c to the next, where count copies follow each other, not after white space, not before a word
    // character for "_", and in a run of at most three (exactly one for a single character). Whether a
    // place closes does not depend on where the emphasis began, so every walk is remembered by where it
    // started, and a later walk stops where it meets an earlier one.
    qsizetype emphasisClosing(QChar c, int count, qsizetype from) {
        QHash<qsizetype, qsizetype>& memo = m_closings[(qsizetype(c.unicode()) << 8) | count];
        const QString closing(count, c);
        QList<qsizetype> walked;
        qsizetype found = -1;
        for (qsizetype x = from;;) {
            if (const auto known = memo.constFind(x); known != memo.constEnd()) {
                found = *known;
                break;
            }
            walked.append(x);
            const qsizetype f = m_text.indexOf(closing, x);
            if (f < 0) break;
            const qsizetype m = runLength(m_text, f, c);
            const bool afterOk = c != u'_' || f + m >= m_text.size() || !wordChar(m_text[f + m]);
            if (f > 0 && !spaceOrBreak(m_text[f - 1]) && afterOk && (count > 1 || m == 1) && m <= 3) {
                found = f;
                break;
            }
            x = f + m;
        }
        for (qsizetype x : walked) memo.insert(x, found);
        return found;
    }

    const QString& m_text;
    TextStyle m_style;
    QHash<qsizetype, qsizetype> m_codeFails;
    NextOf m_labelEnds{[](QChar c) { return c == u']' || c == u'\n'; }};
    NextOf m_addressEnds{[](QChar c) { return c == u')' || asciiSpace(c); }};
    NextOf m_spaceEnds{[](QChar c) { return !asciiSpace(c); }};
    NextOf m_titleEnds{[](QChar c) { return c == u'"' || c == u'\n'; }};
    NextOf m_autoLinkEnds{[](QChar c) { return c == u'>' || asciiSpace(c); }};
    QHash<qsizetype, QHash<qsizetype, qsizetype>> m_closings;
};

}  // namespace

std::optional<std::pair<QList<TextRun>, qsizetype>> emphasis(const QString& text, qsizetype start, int count,
                                                             const TextStyle& style) {
    return InlineScan(text, style).emphasis(start, count);
}

QList<TextRun> inlineRuns(const QString& text, const TextStyle& style) {
    return InlineScan(text, style).runs();
}

QString plain(const QString& text) {
    return formatted_text::plainOf(inlineRuns(text));
}

}  // namespace ai_markdown

QString markdownToPlain(const QString& text) {
    using ai_markdown::Block;
    QString out;
    const Block* previous = nullptr;
    const QList<Block> blocks = ai_markdown::parse(text);
    for (const Block& block : blocks) {
        QString written;
        switch (block.kind) {
            case Block::Kind::Rule: continue;
            case Block::Kind::Para:
            case Block::Kind::Heading: written = ai_markdown::plain(block.text); break;
            case Block::Kind::Item:
                written = QString(2 * block.level, u' ') + block.sign + u' ' + ai_markdown::plain(block.text);
                break;
            case Block::Kind::Quote: {
                QStringList lines;
                for (const QString& line : block.text.split(u'\n'))
                    lines.append(QStringLiteral("> ") + ai_markdown::plain(line));
                written = lines.join(u'\n');
                break;
            }
            case Block::Kind::Code: written = block.text; break;
            case Block::Kind::Table: {
                QStringList lines;
                const auto lineOf = [](const QStringList& cells) {
                    QStringList plainCells;
                    for (const QString& cell : cells) plainCells.append(ai_markdown::plain(cell));
                    return plainCells.join(QStringLiteral(" | "));
                };
                lines.append(lineOf(block.header));
                for (const QStringList& row : block.rows) lines.append(lineOf(row));
                written = lines.join(u'\n');
                break;
            }
        }
        if (previous)
            out += previous->kind == Block::Kind::Item && block.kind == Block::Kind::Item ? QStringLiteral("\n")
                                                                                          : QStringLiteral("\n\n");
        out += written;
        previous = &block;
    }
    return out;
}
