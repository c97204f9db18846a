/*
 * Checks how a chat message is turned into styled runs, first with markup alone and then with
 * links found in the same text. The expected runs are built from small style helpers and compared
 * whole, so both the split points and the styles count. Further tests cover which addresses may be
 * opened, what is kept of a mail link before launch, and how a long message is tidied and cut.
 */
#include <gtest/gtest.h>

#include "core/text/formatted_text.h"
#include "core/text/long_message.h"
#include "core/text/open_link.h"

using formatted_text::formattedSpans;

namespace {

TextStyle bold() {
    TextStyle s;
    s.bold = true;
    return s;
}
TextStyle italic() {
    TextStyle s;
    s.italic = true;
    return s;
}
// A mention has the ink of a link but is bold and not underlined, and it carries no address.
TextStyle mention() {
    TextStyle s;
    s.bold = true;
    s.ink = TextInk::Primary;
    return s;
}
// Adds the link's look to the style passed in, so a bold or italic link keeps that style as well.
TextStyle linked(const QString& link, TextStyle s = {}) {
    s.ink = TextInk::Primary;
    s.underline = true;
    s.link = link;
    return s;
}

using Runs = QList<TextRun>;

}  // namespace

TEST(FormattedText, MarkupTable) {
    struct Case {
        QString text;
        Runs runs;
    };
    TextStyle strike;
    strike.strike = true;
    TextStyle mono;
    mono.mono = true;
    TextStyle bar;
    bar.ink = TextInk::Primary;
    TextStyle quoted;
    quoted.ink = TextInk::Muted;
    quoted.italic = true;
    // Unlike in the Markdown tests, "2*3*4" does make a bold 3, and styles do not nest: the
    // underscores inside "*a _b_ c*" stay. A pair of stars wins over a bullet, so "* item *x*"
    // starts with a bold " item ". Markup ends with its line, and each line has its own runs, with
    // the break at the end of the last one. A mention needs at least three letters here ("@al" is
    // text, "@ali" is not) and may not follow a letter.
    const QList<Case> cases{
        {"*bold* and _it_", {{"bold", bold()}, {" and ", {}}, {"it", italic()}}},
        {"2*3*4", {{"2", {}}, {"3", bold()}, {"4", {}}}},
        {"*a _b_ c*", {{"a _b_ c", bold()}}},
        {"~gone~ `code`", {{"gone", strike}, {" ", {}}, {"code", mono}}},
        {"* item", {{"•  ", bold()}, {"item", {}}}},
        {"* item *x*", {{" item ", bold()}, {"x*", {}}}},
        {"- a\n• b", {{"•  ", bold()}, {"a\n", {}}, {"•  ", bold()}, {"b", {}}}},
        {"-item", {{"-item", {}}}},
        {">quote", {{">quote", {}}}},
        {"> ", {{"▍ ", bar}}},
        {"> hi *x*", {{"▍ ", bar}, {"hi ", quoted}, {"x", [&] { TextStyle s = quoted; s.bold = true; return s; }()}}},
        {"x@ali", {{"x@ali", {}}}},
        {"hi @al", {{"hi @al", {}}}},
        {"hi @ali.", {{"hi ", {}}, {"@ali", mention()}, {".", {}}}},
        {"**", {{"**", {}}}},
        {"*a\nb*", {{"*a\n", {}}, {"b*", {}}}},
        {"one\ntwo\nthree\n", {{"one\n", {}}, {"two\n", {}}, {"three\n", {}}}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(formattedSpans(c.text), c.runs) << c.text.toStdString();
}

TEST(FormattedText, HostileMarkupStaysText) {
    const QString text = QStringLiteral("<b>x</b><img src=y>");
    // The joined runs must equal the input exactly: tags are neither removed nor escaped.
    EXPECT_EQ(formatted_text::plainOf(open_link::linkedSpans(text)), text);
}

TEST(LinkText, LinksTable) {
    struct Case {
        QString text;
        Runs runs;
    };
    TextStyle it = italic();
    const QList<Case> cases{
        {"see www.abcde, ok", {{"see ", {}}, {"www.abcde", linked("www.abcde")}, {", ok", {}}}},
        {"http://x", {{"http://x", {}}}},
        {"http://xy", {{"http://xy", linked("http://xy")}}},
        {"(https://a.example/p).",
         {{"(", {}}, {"https://a.example/p", linked("https://a.example/p")}, {").", {}}}},
        // A link stays whole: underscore pairs in its path are part of the address, and markup that
        // starts or ends inside it is text; markup around a whole link applies.
        {"https://a.example/x_y_z", {{"https://a.example/x_y_z", linked("https://a.example/x_y_z")}}},
        {"_see https://a.example/x_y_z_ and _this_",
         {{"_see ", {}}, {"https://a.example/x_y_z_", linked("https://a.example/x_y_z_")}, {" and ", {}}, {"this", it}}},
        {"_https://a.example/p_", {{"https://a.example/p", linked("https://a.example/p", it)}}},
        {"ftp://files.example/x", {{"ftp://files.example/x", {}}}},
        {"https:///only/path", {{"https:///only/path", {}}}},
        {"MAILTO:ann@example.org", {{"MAILTO:ann@example.org", linked("MAILTO:ann@example.org")}}},
        {"mailto:nobody-here", {{"mailto:nobody-here", {}}}},
        {"*https://b.example*", {{"https://b.example", linked("https://b.example", bold())}}},
    };
    for (const Case& c : cases) EXPECT_EQ(open_link::linkedSpans(c.text), c.runs) << c.text.toStdString();
}

TEST(LinkText, LinksInAndAddresses) {
    // The same address is listed twice, so repeats are kept, and the full stop after the last one
    // is dropped.
    EXPECT_EQ(open_link::linksIn("a https://x.example/ b https://x.example/."),
              QStringList({"https://x.example/", "https://x.example/"}));
    EXPECT_EQ(open_link::trimLink("https://x.example/a)]}.,;:!?'\""), "https://x.example/a");
    // An address without a scheme gets https, while schemes that are not accepted give no value at
    // all.
    EXPECT_EQ(open_link::linkUri("www.abcde")->toString(), "https://www.abcde");
    EXPECT_FALSE(open_link::linkUri("javascript:alert(1)"));
    EXPECT_FALSE(open_link::linkUri("file:///etc/passwd"));
    EXPECT_EQ(open_link::linkUri("mailto:ann@example.org")->scheme().toLower(), "mailto");
}

TEST(LinkText, MailLinksKeepOnlyRecipientsSubjectAndBody) {
    // "%61ttachment" is "attachment" with its first letter encoded, so the parameter name has to
    // be judged in decoded form.
    const QUrl given = *open_link::linkUri(
        "mailto:ann@example.org?subject=Hi&attach=/etc/passwd&CC=bo@example.org&%61ttachment=x&body=Yes&bcc=z");
    const QUrl launched = open_link::mailtoForLaunch(given);
    // Kept parameters stay in their order and keep their own spelling, as "CC" shows; "bcc" is
    // dropped with the attachments.
    EXPECT_EQ(launched.toString(), "mailto:ann@example.org?subject=Hi&CC=bo@example.org&body=Yes");
    // When no parameter is left, the question mark goes too.
    EXPECT_EQ(open_link::mailtoForLaunch(*open_link::linkUri("mailto:a@b.example?attach=x")).toString(),
              "mailto:a@b.example");
}

TEST(LongMessage, TidyAndCut) {
    using namespace long_message;
    EXPECT_EQ(tidy("a\n\n\n\n\n\nb"), "a\n\nb");
    // Lines holding only a space or a tab count as empty, so the run shrinks to one empty line; a
    // single empty line is left alone.
    EXPECT_EQ(tidy("a\r\n \n\t\nb\n\nc"), "a\n\nb\n\nc");

    QStringList lines;
    for (int i = 1; i <= 25; ++i) lines << QString::number(i);
    const QString longText = lines.join(u'\n');
    const std::optional<qsizetype> cut = cutAt(longText);
    ASSERT_TRUE(cut);
    // Of 25 lines the first 20 remain, with the ellipsis directly after "20" and no line break
    // between.
    EXPECT_EQ(shortForm(longText, *cut), QStringList(lines.mid(0, 20)).join(u'\n') + "…");
    // Exactly 20 lines are within the limit, so there is no cut.
    EXPECT_FALSE(cutAt(QStringList(lines.mid(0, 20)).join(u'\n')));

    // The limit on length is inclusive as well: 1,500 characters are not cut.
    EXPECT_FALSE(cutAt(QString(1500, u'x')));
    const QString over = QString(1495, u'x') + "     y";
    ASSERT_EQ(over.size(), 1501);
    ASSERT_EQ(cutAt(over), 1500);
    // The cut at 1,500 falls after the five spaces; they are trimmed before the ellipsis, which
    // leaves 1,495 letters.
    EXPECT_EQ(shortForm(over, 1500), QString(1495, u'x') + "…");
}
