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
        case Block::Kind::Item: return QStringLiteral("I%1").arg(block.level) + block.sign + u':' + block.text;
        case Block::Kind::Table: {
            QStringList aligns;
            for (Align align : block.aligns)
                aligns.append(align == Align::Centre ? QStringLiteral("C") : align == Align::Right ? QStringLiteral("R")
                                                                                                   : QStringLiteral("L"));
            QStringList rows;
            for (const QStringList& row : block.rows) rows.append(row.join(u'|'));
            return QStringLiteral("T:") + block.header.join(u'|') + u'/' + aligns.join(u',') + u'/' + rows.join(u';');
        }
    }
    return {};
}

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
    for (const Case& c : cases) EXPECT_EQ(described(c.text), c.blocks) << c.name;
}

TEST(AiMarkdown, InlineTable) {
    TextStyle code;
    code.mono = true;
    TextStyle link;
    link.ink = TextInk::Primary;
    link.underline = true;
    TextStyle muted;
    muted.ink = TextInk::Muted;
    struct Case {
        const char* name;
        QString text;
        QList<TextRun> runs;
    };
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
    QRandomGenerator random(7);
    const QString alphabet = QStringLiteral("*_~`[]()<>&#|-:>\\ \n\tab1x!");
    for (int round = 0; round < 200; ++round) {
        QString text;
        const int length = int(random.bounded(400));
        for (int i = 0; i < length; ++i) text += alphabet[int(random.bounded(alphabet.size()))];
        (void)ai_markdown::parse(text);
        (void)markdownToPlain(text);
    }
    const QString longLine = QStringLiteral("**a _b `c [d](e) ").repeated(20'000);
    const QString plain = markdownToPlain(longLine);
    EXPECT_TRUE(plain.startsWith(QStringLiteral("**a _b")));
}
