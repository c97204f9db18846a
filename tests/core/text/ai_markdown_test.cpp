/*
 * Feeds Markdown text to the parser and compares what comes out at three levels: blocks, styled
 * runs within a line, and plain text. Blocks are first turned into short strings by the helpers,
 * so a table row can state a whole document as a list of strings. The later tests use random, very
 * long and unfinished input to check that parsing ends, that tables stay within their size bound
 * and that incomplete markers remain as typed. The cases are independent and share no state.
 */
#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "core/text/ai_markdown.h"

using ai_markdown::Align;
using ai_markdown::Block;

namespace {

// A block in a short written form: "P:text", "H2:text", "R", "C:code", "Q:text", "I1◦:text" and
// "T:a|b/L,C/x|y;z|" (header, alignments, rows).
QString describe(const Block& block) {
    switch (block.kind) {
        case Block::Kind::Para: return QStringLiteral("P:") + block.text;
        case Block::Kind::Heading: return QStringLiteral("H%1:").arg(block.level) + block.text;
        case Block::Kind::Rule: return QStringLiteral("R");
        case Block::Kind::Code: return QStringLiteral("C:") + block.text;
        case Block::Kind::Quote: return QStringLiteral("Q:") + block.text;
        // The level is followed directly by the sign, so "I03.:third" reads as level 0, sign "3."
        // and text "third".
        case Block::Kind::Item: return QStringLiteral("I%1").arg(block.level) + block.sign + u':' + block.text;
        case Block::Kind::Table: {
            QStringList aligns;
            // Only centre and right are told apart here; every other alignment is written as L.
            for (Align align : block.aligns)
                aligns.append(align == Align::Centre ? QStringLiteral("C") : align == Align::Right ? QStringLiteral("R")
                                                                                                   : QStringLiteral("L"));
            QStringList rows;
            // Cells are joined without escaping, so a bar inside a cell looks like a separator.
            // The cells "only|bar" and "" come out as "only|bar|".
            for (const QStringList& row : block.rows) rows.append(row.join(u'|'));
            return QStringLiteral("T:") + block.header.join(u'|') + u'/' + aligns.join(u',') + u'/' + rows.join(u';');
        }
    }
    return {};
}

// Parses the text and describes each block in order; empty text gives an empty list.
QStringList described(const QString& text) {
    QStringList out;
    for (const Block& block : ai_markdown::parse(text)) out.append(describe(block));
    return out;
}

TextStyle styled(bool bold, bool italic, bool strike = false) {
    TextStyle style;
    style.bold = bold;
    style.italic = italic;
    style.strike = strike;
    return style;
}

}  // namespace

TEST(AiMarkdown, BlocksTable) {
    struct Case {
        const char* name;
        QString text;
        QStringList blocks;
    };
    // Some rules the rows fix: "\r\n" and a lone "\r" both end a line. In the table, "1 | 2 | 3"
    // loses its third cell because the header has two, while the one-cell row gains an empty one.
    // For items, two spaces of indent give level 1 and a tab gives level 2, and however far the
    // indent goes the level stops at 4. "3)" is shown with the sign "3.", and a task box takes the
    // place of the bullet.
    const QList<Case> cases = {
        {"empty", QString(), {}},
        {"paragraph lines keep their breaks", QStringLiteral("  one \r\ntwo\rthree\n\nfour"),
         {QStringLiteral("P:one\ntwo\nthree"), QStringLiteral("P:four")}},
        {"unclosed fence runs to the end", QStringLiteral("before\n```cpp\nint a;\n\n  b"),
         {QStringLiteral("P:before"), QStringLiteral("C:int a;\n\n  b")}},
        {"a longer run closes, tildes never close backticks",
         QStringLiteral("```\nx\n~~~\n````\nafter"), {QStringLiteral("C:x\n~~~"), QStringLiteral("P:after")}},
        {"headings drop their closing run", QStringLiteral("# Title ##\n### Three"),
         {QStringLiteral("H1:Title"), QStringLiteral("H3:Three")}},
        {"seven hashes are text", QStringLiteral("#######"), {QStringLiteral("P:#######")}},
        {"an underline is a paragraph and a rule", QStringLiteral("Text\n---"),
         {QStringLiteral("P:Text"), QStringLiteral("R")}},
        {"spaced hyphens make a rule, not an item", QStringLiteral("- - -"), {QStringLiteral("R")}},
        {"table cut, padded, centred, escaped bar",
         QStringLiteral("a | b\n--- | :-:\n1 | 2 | 3\nonly\\|bar |\nafter"),
         {QStringLiteral("T:a|b/L,C/1|2;only|bar|"), QStringLiteral("P:after")}},
        {"a right-aligned column", QStringLiteral("|x|y|\n|:--|--:|\n|1|2|"), {QStringLiteral("T:x|y/L,R/1|2")}},
        {"quote lines join and trim", QStringLiteral("> first\n>second\n>\nplain"),
         {QStringLiteral("Q:first\nsecond"), QStringLiteral("P:plain")}},
        {"items: signs, levels, tasks, continuation",
         QStringLiteral("- top\n  continued\n  - inner\n\t- deeper\n3) third\n- [x] done\n- [ ] todo"),
         {QStringLiteral("I0•:top\ncontinued"), QStringLiteral("I1◦:inner"), QStringLiteral("I2▪:deeper"),
          QStringLiteral("I03.:third"), QStringLiteral("I0☑:done"), QStringLiteral("I0☐:todo")}},
        {"deep items are capped", QStringLiteral("                - far"), {QStringLiteral("I4▪:far")}},
    };
    // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
    for (const Case& c : cases) EXPECT_EQ(described(c.text), c.blocks) << c.name;
}

TEST(AiMarkdown, InlineTable) {
    TextStyle code;
    code.mono = true;
    TextStyle link;
    // Only the label is drawn in this style; the address follows as a separate muted run, unless
    // the label is the address itself.
    link.ink = TextInk::Primary;
    link.underline = true;
    TextStyle muted;
    muted.ink = TextInk::Muted;
    struct Case {
        const char* name;
        QString text;
        QList<TextRun> runs;
    };
    // Text that comes from an escape, an entity or a line break joins the plain run around it, so
    // "\*not\* \q" is a single run. Its last backslash stays because "q" is not a character that
    // can be escaped. In "**word***" the first two closing stars end the bold and the third is
    // left as text. Styles add up: code inside italics is both italic and mono.
    const QList<Case> cases = {
        {"unclosed bold stays as typed", QStringLiteral("**word*"), {{QStringLiteral("**word*"), {}}}},
        {"snake case makes no italics", QStringLiteral("snake_case_name"), {{QStringLiteral("snake_case_name"), {}}}},
        {"a multiplication makes no italics", QStringLiteral("2 * 3 * 4"), {{QStringLiteral("2 * 3 * 4"), {}}}},
        {"single tildes stay", QStringLiteral("~x~"), {{QStringLiteral("~x~"), {}}}},
        {"double tildes strike", QStringLiteral("~~x~~"), {{QStringLiteral("x"), styled(false, false, true)}}},
        {"bold then a surplus star", QStringLiteral("**word***"),
         {{QStringLiteral("word"), styled(true, false)}, {QStringLiteral("*"), {}}}},
        {"bold italic and nesting", QStringLiteral("***all*** and *it `c`*"),
         {{QStringLiteral("all"), styled(true, true)}, {QStringLiteral(" and "), {}},
          {QStringLiteral("it "), styled(false, true)},
          {QStringLiteral("c"), [] { TextStyle s = styled(false, true); s.mono = true; return s; }()}}},
        {"code span trims one space each side", QStringLiteral("`` a`b ``"), {{QStringLiteral("a`b"), code}}},
        {"unmatched backticks stay", QStringLiteral("a ``b"), {{QStringLiteral("a ``b"), {}}}},
        {"escapes", QStringLiteral("\\*not\\* \\q"), {{QStringLiteral("*not* \\q"), {}}}},
        {"a link shows its address", QStringLiteral("[site](https://x.example \"t\")"),
         {{QStringLiteral("site"), link}, {QStringLiteral(" (https://x.example)"), muted}}},
        {"a link named by its address", QStringLiteral("[https://x.example](https://x.example)"),
         {{QStringLiteral("https://x.example"), link}}},
        {"auto link and break", QStringLiteral("<https://a.example><BR/>x"),
         {{QStringLiteral("https://a.example"), link}, {QStringLiteral("\nx"), {}}}},
        {"six entities only", QStringLiteral("&nbsp;&amp;&lt;&gt;&quot;&#39;&copy;"),
         {{QStringLiteral(" &<>\"'&copy;"), {}}}},
        {"raw markup is text", QStringLiteral("<script>alert(1)</script><b>x</b>"),
         {{QStringLiteral("<script>alert(1)</script><b>x</b>"), {}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(ai_markdown::inlineRuns(c.text), c.runs) << c.name;
}

TEST(AiMarkdown, PlainTextTable) {
    struct Case {
        const char* name;
        QString text;
        QString plain;
    };
    // Items are indented two spaces per level and follow each other with one line break, while
    // other neighbours get an empty line between them. A skipped rule adds no gap of its own, so
    // "one" and "two" stay one empty line apart. Inline markers are removed everywhere except in
    // code, where "**raw**" keeps its stars.
    const QList<Case> cases = {
        {"only a rule", QStringLiteral("***"), QString()},
        {"items join with one break, others with two",
         QStringLiteral("# Head\n- a\n  - **b**\n\npara [l](https://u.example)"),
         QStringLiteral("Head\n\n• a\n  ◦ b\n\npara l (https://u.example)")},
        {"quote, code, table", QStringLiteral("> *q*\n> r\n```\n**raw**\n```\n|a|b|\n|-|-|\n|`1`|2|"),
         QStringLiteral("> q\n> r\n\n**raw**\n\na | b\n1 | 2")},
        {"a rule between paragraphs is skipped", QStringLiteral("one\n\n---\n\ntwo"), QStringLiteral("one\n\ntwo")},
    };
    for (const Case& c : cases) EXPECT_EQ(markdownToPlain(c.text), c.plain) << c.name;
}

// Whatever arrives, the parser ends and keeps every character it does not use as a marker.
TEST(AiMarkdown, HostileAndHugeInputEnds) {
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    QRandomGenerator random(7);
    const QString alphabet = QStringLiteral("*_~`[]()<>&#|-:>\\ \n\tab1x!");
    for (int round = 0; round < 200; ++round) {
        QString text;
        // Lengths run from 0 to 399, so empty text can occur too. The results are discarded: these
        // rounds check only that both calls return.
        const int length = int(random.bounded(400));
        for (int i = 0; i < length; ++i) text += alphabet[int(random.bounded(alphabet.size()))];
        (void)ai_markdown::parse(text);
        (void)markdownToPlain(text);
    }
    // The 17-character unit makes one line of 340,000 characters, full of openers for bold,
    // italics and code. Work that rescans the rest of the line for each opener would show here as
    // a very slow test.
    const QString longLine = QStringLiteral("**a _b `c [d](e) ").repeated(20'000);
    const QString plain = markdownToPlain(longLine);
    EXPECT_TRUE(plain.startsWith(QStringLiteral("**a _b")));
}

// A table is drawn as widgets, so what one may become is bounded: a header of more than 20 columns makes
// no table, and rows past 500 (or past 2,000 cells with the header's) go on as text. A short row is still
// padded to the header's width within the bound.
TEST(AiMarkdown, TablesStayWithinTheirBound) {
    struct Case {
        const char* name;
        QString text;
        qsizetype columns;  // 0: no table
        qsizetype rows;
        qsizetype textLines;  // lines of the paragraph after the table (0: none)
    };
    const QString row = QStringLiteral("|\n");
    // With 20 columns the cell bound decides: 2,000 / 20 is 100 rows, one of them the header, so
    // 99 remain and 200 - 99 = 101 lines become text. With two columns 500 rows and the header are
    // only 1,002 cells, so the row bound decides and 600 - 500 = 100 lines are left. When no table
    // is made, the header and delimiter lines count as text too: 2 + 2,000 = 2,002 and 2 + 3 = 5.
    // The delimiter "|-|" may have fewer columns than the header.
    const QList<Case> cases = {
        {"2,000 columns over 2,000 bare rows", QString(2000, u'|') + QStringLiteral("\n|-|\n") + row.repeated(2000), 0,
         0, 2002},
        {"20 columns make a table", QStringLiteral("|a").repeated(20) + QStringLiteral("|\n|-|\n") + row.repeated(200),
         20, 99, 101},
        {"21 columns do not", QStringLiteral("|a").repeated(21) + QStringLiteral("|\n|-|\n") + row.repeated(3), 0, 0,
         5},
        {"two columns take 500 rows", QStringLiteral("|a|b|\n|-|-|\n") + QStringLiteral("|1|2|\n").repeated(600), 2,
         500, 100},
        {"one column takes 500 rows", QStringLiteral("a|\n-|\n") + QStringLiteral("x|\n").repeated(500), 1, 500, 0},
    };
    for (const Case& c : cases) {
        const QList<Block> blocks = ai_markdown::parse(c.text);
        // Both pointers refer to elements of blocks, so they are valid only within this round of
        // the loop.
        const Block* table = nullptr;
        const Block* text = nullptr;
        for (const Block& block : blocks) {
            // Keeps the first table but the last paragraph, which is the text that follows the
            // table when there is one.
            if (block.kind == Block::Kind::Table && !table) table = &block;
            if (block.kind == Block::Kind::Para) text = &block;
        }
        if (c.columns == 0) {
            EXPECT_EQ(table, nullptr) << c.name;
        } else {
            // The assertion must stop the test here, as the next lines read through the pointer.
            ASSERT_NE(table, nullptr) << c.name;
            EXPECT_EQ(table->header.size(), c.columns) << c.name;
            EXPECT_EQ(table->rows.size(), c.rows) << c.name;
            // Stops at the first row of the wrong width instead of reporting up to 500 of them.
            for (const QStringList& cells : table->rows) ASSERT_EQ(cells.size(), c.columns) << c.name;
        }
        // Lines are the breaks plus one, and a missing paragraph counts as 0, which is what a
        // table that takes every row must leave.
        EXPECT_EQ(text ? text->text.count(u'\n') + 1 : 0, c.textLines) << c.name;
    }
}

// Markers that never complete are text, read once: a run of "[" (with or without a label and an opening
// parenthesis), "<" before addresses that never close, and entities and breaks cut short.
TEST(AiMarkdown, UnfinishedMarkersStayAsTyped) {
    struct Case {
        const char* name;
        QString unit;
    };
    const QList<Case> cases = {
        {"brackets", QStringLiteral("[")},
        {"labels without an address", QStringLiteral("[a]")},
        {"addresses that never close", QStringLiteral("[a](")},
        {"titles that never close", QStringLiteral("[a](b \"")},
        {"auto links that never close", QStringLiteral("<https://")},
        {"angle brackets", QStringLiteral("<")},
        {"breaks cut short", QStringLiteral("<br ")},
        {"entities cut short", QStringLiteral("&amp")},
    };
    for (const Case& c : cases) {
        const QString text = c.unit.repeated(20'000);
        // The expected text is trimmed because the unit "<br " ends in a space, which does not
        // survive at the end of a paragraph.
        EXPECT_EQ(markdownToPlain(text), text.trimmed()) << c.name;
    }
    // One that completes at the very end makes a link of all of it: a label may hold "[".
    const QString text = QStringLiteral("[").repeated(20'000) + QStringLiteral("a](b)");
    const QList<TextRun> runs = ai_markdown::inlineRuns(text);
    ASSERT_EQ(runs.size(), 2);
    // The first "[" opens the link and the other 19,999 belong to its label.
    EXPECT_EQ(runs[0].text, QStringLiteral("[").repeated(19'999) + u'a');
    EXPECT_TRUE(runs[0].style.underline);
    // The address is a second run with a space and parentheses added, as for any link whose label
    // differs from it.
    EXPECT_EQ(runs[1].text, QStringLiteral(" (b)"));
}
