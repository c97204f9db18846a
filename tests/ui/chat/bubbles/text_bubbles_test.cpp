// Message text in bubbles: markup and links laid out with character formats, what a click on a link, on
// "Read more" or on a preview card asks for, long texts cut and opened, received preview cards, and
// pictures of all of them.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <memory>

#include "core/chat/models.h"
#include "core/text/open_link.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/bubbles/bubble_stack.h"
#include "ui/chat/bubbles/text_body.h"
#include "ui/chat/bubbles/text_links.h"
#include "ui/chat/bubbles/text_preview_card.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// Both rectOf and the hit tests use this width, so a point found in a bubble refers to the same
// line breaks that its size was measured with.
constexpr int kWidth = 600;

Json chatRow() {
    return Json{{"id", 7},
                {"type", "group"},
                {"members",
                 Json::array({Json{{"member_id", 1}, {"you", true}, {"username", "me"}},
                              Json{{"member_id", 2}, {"username", "bob"}, {"display_name", "Bob Stone"}}})},
                {"local", Json{{"my_member", 1}}}};
}

// The extra keys are written last and so win over the defaults: passing {"kind", "locked"}
// replaces "text" while id, chat and time stay.
Json row(const QString& id, const char* at, Json extra) {
    Json message{{"id", id}, {"chat_id", 7}, {"kind", "text"}, {"at", at}};
    for (const auto& [key, value] : extra.items()) message[key] = value;
    return message;
}

// Builds one row on its own, without a previous or next message. The chat is static because the
// context holds only a pointer to it, which thus stays valid after the return. The opened callback
// gives the same answer for every id, so open = true opens this message whatever its id is.
BubbleRow bubbleOf(Json extra, bool open = false) {
    static const ChatInfo chat(chatRow());
    BubbleContext context{.chat = &chat, .myUsername = "me", .windowWidth = 1280};
    context.opened = [open](const QString&) { return open; };
    return buildBubbleRow(Msg(row("m1", "2026-03-10T09:41:00Z", std::move(extra))), context);
}

// Puts the bubble at the origin in its natural height, so frame and piece rectangles derived from
// it share one coordinate system with the points being tapped.
QRect rectOf(const BubbleRow& bubble) {
    return QRect(QPoint(0, 0), BubblePainter::sizeFor(bubble, kWidth));
}

// Gives a JPEG as plain Base64 text, the form that "th" takes in a preview. Every second column
// gets lighter downwards, from 100 % at the top to 189 % in row 179, so the picture is not one
// flat colour, which would compress to far less.
QString thumbBase64(QColor colour, QSize size = {320, 180}) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); x += 2) image.setPixelColor(x, y, colour.lighter(100 + y / 2));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 60);
    return QString::fromLatin1(bytes.toBase64());
}

// The lines are joined without a trailing break, so longText(25) has exactly 25 lines and no empty
// one at the end.
QString longText(int lines) {
    QStringList all;
    for (int i = 1; i <= lines; ++i) all << QStringLiteral("Line %1 of the long story.").arg(i);
    return all.join(u'\n');
}

// Finds a point over a link by scanning the frame.
std::optional<QPoint> pointOnLink(const BubbleRow& bubble, const QString& link) {
    // Samples every third pixel across and every fourth down, which is finer than any readable
    // link text. The link is compared as a whole string, so a hit on "…/topo" does not count for
    // "…/topo,". An empty result means that no sampled point carried exactly this link.
    const QRect rect = rectOf(bubble);
    const QRect frame = BubblePainter::frameRect(bubble, rect).toRect();
    for (int y = frame.top(); y < frame.bottom(); y += 4)
        for (int x = frame.left(); x < frame.right(); x += 3) {
            const BubbleHit hit = BubblePainter::hitTest(bubble, rect, {x, y});
            if (hit.kind == BubbleHitKind::Link && hit.link == link) return QPoint(x, y);
        }
    return std::nullopt;
}

// The theme is built before each test, so that no test depends on the state another one left
// behind.
class TextBubblesTest : public ::testing::Test {
protected:
    void SetUp() override { buildTheme(false); }
};

}  // namespace

TEST_F(TextBubblesTest, LinksInTheTextAreHitAndOpenWithTheSession) {
    // The comma directly after the address is the edge case: if it were taken into the link, the
    // scan for the address without it would find nothing.
    const BubbleRow bubble = bubbleOf(Json{{"from", 2}, {"body", "Look: https://crag.example/topo, and *bold*"}});
    const std::optional<QPoint> at = pointOnLink(bubble, "https://crag.example/topo");
    ASSERT_TRUE(at);
    // The point came from the painter's hit test and now goes through textTapAt with the same
    // rectangle, so this also checks that the two agree on where the link lies.
    const TextTap tap = textTapAt(bubble, rectOf(bubble), *at);
    EXPECT_EQ(tap.link, "https://crag.example/topo");
    EXPECT_TRUE(tap.withSession);
    EXPECT_FALSE(tap.readMore);
    // The comma after the link and the rest of the text are no link.
    EXPECT_FALSE(pointOnLink(bubble, "https://crag.example/topo,"));
    // Plain text and markup carry no link.
    EXPECT_FALSE(pointOnLink(bubbleOf(Json{{"from", 2}, {"body", "*bold* and _it_ www.x"}}), "www.x"));
}

TEST_F(TextBubblesTest, MarkupChangesTheLookNotTheText) {
    // The markers are not shown, so the formatted text is narrower than the same text taken literally.
    const QFont font = AppFonts::bubbleText();
    // Both bodies get the same font and the same limit of 500, so only the markers can make a
    // difference: 15 characters taken literally against 11 formatted.
    const TextBody marked(open_link::linkedSpans("*bold* and _it_"), font, 500);
    const TextBody literal({{"*bold* and _it_", {}}}, font, 500);
    EXPECT_EQ(marked.text(), "bold and it");
    EXPECT_LT(marked.size().width(), literal.size().width());
    // An undecryptable row shows its notice plainly: no markup, no links.
    const BubbleRow locked = bubbleOf(Json{{"from", 2}, {"kind", "locked"}, {"body", "_x_ https://a.example"}});
    EXPECT_TRUE(locked.noticeBody);
}

TEST_F(TextBubblesTest, LongTextsAreCutUntilReadMore) {
    const BubbleRow cut = bubbleOf(Json{{"from", 2}, {"body", longText(25).toStdString()}});
    const BubbleRow open = bubbleOf(Json{{"from", 2}, {"body", longText(25).toStdString()}}, true);
    EXPECT_LT(rectOf(cut).height(), rectOf(open).height());
    // The second argument says whether the text is opened. The three cases enclose the limit: 20
    // of these lines stay whole, 25 are cut, and the same 25 are whole again once opened.
    EXPECT_TRUE(MessageBody(longText(25), false, AppFonts::bubbleText(), 500).cut());
    EXPECT_FALSE(MessageBody(longText(20), false, AppFonts::bubbleText(), 500).cut());
    EXPECT_FALSE(MessageBody(longText(25), true, AppFonts::bubbleText(), 500).cut());

    // "Read more" is hit at the foot of the text, at its left.
    const QRect rect = rectOf(cut);
    // The scan goes upwards from the bottom edge in steps of 2 at a fixed 16 pixels from the left,
    // so it needs no exact line height. It ends at the first hit, and a "Read more" placed further
    // right would not be found.
    const QRectF frame = BubblePainter::frameRect(cut, rect);
    bool found = false;
    for (int y = int(frame.bottom()); y > int(frame.top()) && !found; y -= 2)
        found = textTapAt(cut, rect, {int(frame.left()) + 16, y}).readMore;
    EXPECT_TRUE(found);
}

TEST_F(TextBubblesTest, PreviewCards) {
    // In the preview row "u" is the link that a tap opens, "t" the title, "s" the site name for
    // the last line and "th" the picture as Base64.
    const Json lp{{"u", "https://crag.example/topo"}, {"t", "North face topo"}, {"d", "Routes and grades"},
                  {"s", "Crag"}, {"th", thumbBase64(QColor(0x3b, 0x6e, 0x8f)).toStdString()}};
    const BubbleRow bubble = bubbleOf(Json{{"from", 2}, {"body", "https://crag.example/topo"}, {"lp", lp}});
    ASSERT_TRUE(bubble.linkPreview);
    // Piece 0 of this bubble is the card. Its height must leave room for the picture, which ties
    // this check to the thumbnail having been decoded.
    const QRectF card = BubblePainter::pieceRect(bubble, rectOf(bubble), 0);
    EXPECT_GE(card.height(), PreviewCardView::kPictureHeight);
    // A tap on the card opens its link without the session: it always goes through the sheet.
    const TextTap tap = textTapAt(bubble, rectOf(bubble), card.center().toPoint());
    EXPECT_EQ(tap.link, "https://crag.example/topo");
    EXPECT_FALSE(tap.withSession);

    // Without "t" the host is the title and the last line; "s" is not shown.
    const Json untitled{{"u", "https://crag.example/x"}, {"s", "Crag"}};
    EXPECT_EQ(PreviewCardView::titleOf(untitled), "crag.example");
    EXPECT_EQ(PreviewCardView::lastLineOf(untitled), "crag.example");
    // A link that does not parse leaves the host empty: "s" on the last line.
    EXPECT_EQ(PreviewCardView::lastLineOf(Json{{"u", "not a link"}, {"s", "Crag"}}), "Crag");
    // Broken, undecodable and oversized pictures are left out.
    EXPECT_TRUE(PreviewCardView::pictureOf(Json{{"th", "%%%not base64"}}).isNull());
    // The text is well-formed Base64, so here it is the decoded bytes that make no picture.
    EXPECT_TRUE(PreviewCardView::pictureOf(Json{{"th", QByteArray("not a picture").toBase64().toStdString()}}).isNull());
    const QString huge = thumbBase64(Qt::red, {4000, 3000});
    // Checks the fixture itself: were the text within the limit, the next expectation would say
    // nothing about oversized pictures. The limit is compared with the length of the Base64 text,
    // not with the decoded bytes.
    ASSERT_GT(huge.size(), PreviewCardView::kMaxThumbText);
    EXPECT_TRUE(PreviewCardView::pictureOf(Json{{"th", huge.toStdString()}}).isNull());
    EXPECT_LT(PreviewCardView::heightFor(untitled, 300), PreviewCardView::kPictureHeight);
}

namespace {

// The width has to be set before contentHeight() is asked, because the rows wrap at the widget's
// current width; the height of 600 is only provisional. Short stacks are padded to 400. The light
// and dark pictures must differ, so a stack that ignored the theme would fail.
void savePicture(BubbleStack* stack, const QString& name, int width = 900) {
    stack->resize(width, 600);
    const int height = std::max(400, stack->contentHeight());
    const screens::Pair pair = screens::save(stack, name, QSize(width, height));
    EXPECT_NE(pair.light, pair.dark);
}

}  // namespace

TEST_F(TextBubblesTest, Pictures) {
    const ChatInfo chat(chatRow());
    // The chat is left out here because BubbleStack sets it on its own copy of the context.
    BubbleContext context{.myUsername = "me", .windowWidth = 1280};
    // The second message puts underscores inside a link and a full stop right behind one, where
    // the rules for markup and links meet. The third shows that HTML tags stay visible text.
    const QList<Msg> formatted{
        Msg(row("f1", "2026-03-10T09:00:00Z",
                {{"from", 2},
                 {"body", "Plan for *Saturday*:\n- meet at _9:00_ at the car park\n- bring `60 m` rope\n"
                          "* helmets for everyone\n> the forecast says dry\n~cancel~ no, we go! @cleo.park"}})),
        Msg(row("f2", "2026-03-10T09:02:00Z",
                {{"mine", true}, {"status", 3},
                 {"body", "Topo: https://crag.example/north_face_topo and www.climbing.example. "
                          "Mail mailto:club@climbing.example"}})),
        Msg(row("f3", "2026-03-10T09:03:00Z", {{"from", 2}, {"body", "<b>not bold</b> <img src=x> stays text"}})),
    };
    auto formattedStack = std::make_unique<BubbleStack>(chat, formatted, context);
    savePicture(formattedStack.get(), "chat-text-formatted");

    // One message serves both stacks, so their pictures differ only by the opened callback.
    const QList<Msg> longOnes{Msg(row("l1", "2026-03-10T09:10:00Z", {{"from", 2}, {"body", longText(25).toStdString()}}))};
    auto cut = std::make_unique<BubbleStack>(chat, longOnes, context);
    savePicture(cut.get(), "chat-text-long");
    // A copy, so that the context used for the preview cards below keeps its texts closed.
    BubbleContext openContext = context;
    openContext.opened = [](const QString&) { return true; };
    auto open = std::make_unique<BubbleStack>(chat, longOnes, openContext);
    savePicture(open.get(), "chat-text-long-open");

    // The second card has no "t" and a "th" that is no picture, so it falls back to the host
    // "weather.example" as its title.
    const QList<Msg> cards{
        Msg(row("p1", "2026-03-10T09:20:00Z",
                {{"from", 2},
                 {"lp", Json{{"u", "https://crag.example/topo"}, {"t", "North face topo: every route with its grade and length"},
                             {"d", "Thirty-two routes from 4a to 7c, with the descent path and the best season for each."},
                             {"s", "Crag Guide"}, {"th", thumbBase64(QColor(0x3b, 0x6e, 0x8f)).toStdString()}}},
                 {"body", "Here it is https://crag.example/topo"}})),
        Msg(row("p2", "2026-03-10T09:21:00Z",
                {{"mine", true}, {"status", 2},
                 {"lp", Json{{"u", "https://weather.example/sat"}, {"s", "Weather"}, {"th", "%%%broken"}}},
                 {"body", "https://weather.example/sat"}})),
    };
    auto cardStack = std::make_unique<BubbleStack>(chat, cards, context);
    savePicture(cardStack.get(), "chat-links-preview-cards");
}
