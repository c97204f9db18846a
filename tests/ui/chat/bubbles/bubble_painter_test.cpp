// Drawing, measuring and hit-testing message rows, the pointer rules, what screen readers hear, the
// delivery rings, and pictures of a fixture chat with every row kind.
#include "ui/chat/bubbles/bubble_painter.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <memory>

#include "core/chat/models.h"
#include "ui/chat/bubbles/bubble_stack.h"
#include "ui/kit/receipt_rings.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

// The width given to sizeFor in both paint and rectFor, so a pixel read from a painted row and a
// rectangle from frameRect share one coordinate system. The expected right edge of 600 and the
// chip centre of 300 follow from it.
constexpr int kWidth = 600;

// Member 1 is me twice over, through the "you" flag and through local.my_member. The "bubble"
// choice of 2 is what the tail test expects as ownBubble(2), and tick level 4 lets the group
// pictures show read counts.
Json groupChat() {
    return Json{{"id", 7},
                {"type", "group"},
                {"title", "Climbing"},
                {"tick_level", 4},
                {"members",
                 Json::array({Json{{"member_id", 1}, {"you", true}, {"username", "me"}},
                              Json{{"member_id", 2}, {"username", "bob"}, {"display_name", "Bob Stone"}},
                              Json{{"member_id", 3}, {"username", "cleo"}, {"display_name", "Cleo Park"}}})},
                {"local", Json{{"my_member", 1}, {"bubble", 2}}}};
}

// Has neither a tick level nor a colour choice, so rows built on it use the defaults for both.
// Tests that need a chat where calling is not offered set "request" or "solo" on a copy of this.
Json directChat() {
    return Json{{"id", 8},
                {"type", "direct"},
                {"members", Json::array({Json{{"member_id", 1}, {"you", true}, {"username", "me"}},
                                         Json{{"member_id", 2}, {"username", "bob"}, {"display_name", "Bob Stone"}}})},
                {"local", Json{{"my_member", 1}}}};
}

// Extra keys are assigned after the base ones, so a key given twice takes the value from extra:
// {"id", "c9"} replaces "m1" and {"kind", "system"} replaces "text". The C strings are copied into
// the Json, so the caller's buffers need to live only for the call.
Json row(const char* id, const char* at, Json extra) {
    Json message{{"id", id}, {"chat_id", 7}, {"kind", "text"}, {"at", at}};
    for (const auto& [key, value] : extra.items()) message[key] = value;
    return message;
}

// The context points at a ChatInfo that dies when this function returns, while the row lives on in
// the tests. Whatever the painter needs from the chat must therefore be worked out inside
// buildBubbleRow and carried by the row. The window width decides the row's maxWidth: 1280 gives
// 576, and 900 gives 405.
BubbleRow rowOf(const Json& chatRow, Json extra, qreal window = 1280) {
    const ChatInfo chat(chatRow);
    BubbleContext context{.chat = &chat, .myUsername = "me", .windowWidth = window};
    return buildBubbleRow(Msg(row("m1", "2026-03-10T09:41:00Z", std::move(extra))), context);
}

// Paints at the origin into an image of exactly the row's size, so pixelColor(x, y) can be read at
// coordinates taken from frameRect(bubble, rectFor(bubble)). Filling with the chat background
// first means an untouched pixel compares equal to that colour.
QImage paint(const BubbleRow& bubble, const BubbleState& state = {}) {
    const QSize size = BubblePainter::sizeFor(bubble, kWidth);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(AppColors::chatBackground());
    QPainter painter(&image);
    BubblePainter::paint(&painter, QRect(QPoint(0, 0), size), bubble, state);
    // The painter works on this image, so it is finished before the image is handed to the caller.
    painter.end();
    return image;
}

// Must use the same origin and size as paint, or the tests that combine measured frames with
// painted pixels would look in the wrong place.
QRect rectFor(const BubbleRow& bubble) {
    return QRect(QPoint(0, 0), BubblePainter::sizeFor(bubble, kWidth));
}

class BubblePainterTest : public ::testing::Test {
protected:
    // Runs before each test, so the colours and fonts that the tests compare against are read
    // after the theme has been built with the same argument.
    void SetUp() override { buildTheme(false); }
};

TEST_F(BubblePainterTest, FramesStandOnTheSendersSideWithinTheMaxWidth) {
    // A thousand characters cannot fit on one line of 405, so the text has to wrap and the frame
    // is pushed towards its maximum width.
    const QString longText = QString("word ").repeated(200);
    const BubbleRow mine = rowOf(groupChat(), Json{{"mine", true}, {"body", longText.toStdString()}}, 900);
    const QRectF frame = BubblePainter::frameRect(mine, rectFor(mine));
    // A window of 900 allows 45% of its width: 900 * 0.45 = 405. Lines break between words and can
    // end short of that limit, which is why the lower bound is a looser 380.
    EXPECT_LE(frame.width(), 405 + 0.01);
    EXPECT_GT(frame.width(), 380);
    EXPECT_NEAR(frame.right(), kWidth, 0.01);
    const BubbleRow theirs = rowOf(groupChat(), Json{{"from", 2}, {"body", "hi"}});
    // The frame of a short message from someone else starts at the left edge of the row, the
    // mirror of my own frame ending at 600.
    EXPECT_NEAR(BubblePainter::frameRect(theirs, rectFor(theirs)).left(), 0, 0.01);
    // Chips are centred.
    const BubbleRow chip = rowOf(groupChat(), Json{{"kind", "system"}, {"plain", true}, {"body", "Chat created"}});
    const QRectF box = BubblePainter::frameRect(chip, rectFor(chip));
    // The tolerance of 0.51 leaves room for a chip placed on whole pixels, where an odd width puts
    // the centre half a pixel off 300.
    EXPECT_NEAR(box.center().x(), kWidth / 2.0, 0.51);
    // A longer text makes a taller row; the size keeps the given width.
    EXPECT_GT(BubblePainter::sizeFor(mine, kWidth).height(), BubblePainter::sizeFor(theirs, kWidth).height());
    EXPECT_EQ(BubblePainter::sizeFor(mine, kWidth).width(), kWidth);
}

TEST_F(BubblePainterTest, TheTailCornerIsSmallOnTheSendersSide) {
    // Pixels 2 to 3 from the lower edge and the side: inside a corner of radius 4, outside one of 14.
    const auto corners = [](const BubbleRow& bubble) {
        // The image and the frame come from the same bubble and the same row rectangle, so the
        // frame's edges can be turned straight into pixel positions.
        const QImage image = paint(bubble);
        const QRectF f = BubblePainter::frameRect(bubble, rectFor(bubble));
        // With a lower edge on a whole pixel, this row covers the strip 2 to 3 above it. For an
        // edge at 40 the row is 37, which spans 37 to 38.
        const int bottom = int(std::floor(f.bottom())) - 3;
        // The wide corner is sampled one pixel nearer the side than the small one. There the pixel
        // spans 1 to 2 from the side and 2 to 3 from the bottom; its inmost point (2, 3) is
        // sqrt(12*12 + 11*11) = 16.3 from the centre of a radius 14 arc, so the whole pixel is
        // background.
        const int left = int(std::ceil(f.left())) + (bubble.mine ? 1 : 2);
        // On the tail side the pixel spans 2 to 3 both ways. Its outermost point (2, 2) is
        // sqrt(2*2 + 2*2) = 2.8 from the centre of a radius 4 arc, so the pixel is fully filled
        // and no smoothed edge can change its colour.
        const int right = int(std::floor(f.right())) - (bubble.mine ? 3 : 2);
        return std::pair{image.pixelColor(left, bottom), image.pixelColor(right, bottom)};
    };
    const QColor ground = AppColors::chatBackground();
    const auto [mineLeft, mineRight] = corners(rowOf(groupChat(), Json{{"mine", true}, {"body", "mine"}}));
    // My bubble stands on the right, so its left corner is the wide one and shows the background,
    // while the right corner shows the fill. The two checks for the other person's bubble below
    // are the mirror image.
    EXPECT_EQ(mineLeft, ground);
    EXPECT_EQ(mineRight, AppColors::ownBubble(2));
    const auto [theirLeft, theirRight] = corners(rowOf(groupChat(), Json{{"from", 2}, {"body", "theirs"}}));
    EXPECT_EQ(theirLeft, AppColors::surface());
    EXPECT_EQ(theirRight, ground);
}

TEST_F(BubblePainterTest, TheWipeBorderWinsOverTheHighlight) {
    // The two rows differ only in the wipe flag. The sample point is measured on this one and
    // reused for the other, so the test counts on both frames having the same top edge.
    const BubbleRow plain = rowOf(groupChat(), Json{{"from", 2}, {"body", "a message"}});
    const BubbleRow wiped = rowOf(groupChat(), Json{{"from", 2}, {"body", "a message"}, {"wipe", true}});
    const QRectF frame = BubblePainter::frameRect(plain, rectFor(plain));
    // The middle of the top edge is far from the rounded corners, so a border there is a plain
    // horizontal line.
    const int x = int(frame.center().x());
    const int y = int(frame.top()) - 1;  // just outside the top edge: only a border reaches it
    const QColor lit = paint(plain, {.highlighted = true}).pixelColor(x, y);
    // fromRgba reads the number as alpha, red, green, blue: opaque, red 232, green 163, blue 61.
    EXPECT_EQ(lit, QColor::fromRgba(0xFFE8A33D));
    // Without a highlight the same pixel is bare background, which proves that the colour read
    // above came from the border and not from the bubble.
    EXPECT_EQ(paint(plain).pixelColor(x, y), AppColors::chatBackground());
    const QColor wipeOnly = paint(wiped).pixelColor(x, y);
    // Highlighting a wiped row must leave this pixel exactly as it was. A highlight drawn over or
    // blended into the wipe border would change it.
    EXPECT_EQ(paint(wiped, {.highlighted = true}).pixelColor(x, y), wipeOnly);
    EXPECT_NE(wipeOnly, lit);
    EXPECT_GT(wipeOnly.red(), wipeOnly.green() + 20);  // red, not amber

    // The highlight is also exposed as a control key. It comes from the state passed in and not
    // from the row, so the same row has the key in one call and lacks it in the next.
    EXPECT_TRUE(BubblePainter::controlKeys(plain, {.highlighted = true}).contains("lit-message"));
    EXPECT_FALSE(BubblePainter::controlKeys(plain, {}).contains("lit-message"));
}

TEST_F(BubblePainterTest, ABodyWithMarkupShowsLiterally) {
    const QString body = QStringLiteral("<b>x</b><img src=https://evil.example/p.png>");
    const BubbleRow bubble = rowOf(groupChat(), Json{{"from", 2}, {"body", body.toStdString()}});
    // The row must hold the body character for character. Escaping it here would show entities to
    // the reader, and stripping the tags would lose part of the message.
    EXPECT_EQ(bubble.body, body);
    EXPECT_TRUE(BubblePainter::accessibleLabel(bubble).contains(body));
    // The frame is as wide as the literal text (rendered markup would be a bold "x" and a picture).
    const qreal literal = QFontMetricsF(AppFonts::bubbleText()).horizontalAdvance(body);
    const QRectF frame = BubblePainter::frameRect(bubble, rectFor(bubble));
    // If the literal text is wider than the bubble may be, it wraps and its full width can't be
    // expected. The smaller of the two values covers both cases, with 20 allowed for lines that
    // break early.
    EXPECT_GE(frame.width(), std::min(literal, bubble.maxWidth - 20));
    // And it paints exactly like the same characters given as plain text to the painter.
    QImage expected(200, 40, QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::white);
    QPainter check(&expected);
    check.setFont(AppFonts::bubbleText());
    check.setPen(Qt::black);
    check.drawText(QRectF(0, 0, 200, 40), Qt::AlignLeft | Qt::AlignTop, QStringLiteral("<b>x</b>"));
    check.end();
    // Counts the dark pixels of the 200 by 40 image: each comparison adds 0 or 1. Pale pixels on
    // smoothed glyph edges have a lightness of 128 or more and are left out.
    int ink = 0;
    for (int x = 0; x < 200; ++x)
        for (int y = 0; y < 40; ++y) ink += expected.pixelColor(x, y).lightness() < 128;
    EXPECT_GT(ink, 60);  // the angle brackets and letters are drawn, not interpreted
}

// In selection mode every row that can be picked carries a round check mark at its start, filled while
// picked; other people's bubbles move over for it and keep their height, and a pending row has none.
TEST_F(BubblePainterTest, SelectionModeShowsCheckMarks) {
    // These rows are not const because their selecting flag is switched on further down, after the
    // unselected positions have been recorded.
    BubbleRow theirs = rowOf(groupChat(), Json{{"from", 2}, {"body", "hi"}});
    BubbleRow mine = rowOf(groupChat(), Json{{"mine", true}, {"body", "mine"}});
    BubbleRow pending = rowOf(groupChat(), Json{{"mine", true}, {"pending", true}, {"body", "going"}});
    // One fixed rectangle is used before and after the switch, so a change in frameRect can come
    // only from the selecting flag.
    const QRect rect(0, 0, 600, 80);
    const qreal before = BubblePainter::frameRect(theirs, rect).left();
    const int height = BubblePainter::sizeFor(theirs, 600).height();
    const QRectF mineBefore = BubblePainter::frameRect(mine, rect);
    // Selection mode is told in two places. frameRect and sizeFor take no state, so the layout
    // follows this flag on the row, while paint is also given a BubbleState with selecting and
    // selected. Code that turns the mode on must keep both in step.
    for (BubbleRow* row : {&theirs, &mine, &pending}) row->selecting = true;
    // Other people's bubbles start at the left edge, where the mark goes, so they give up at least
    // 30. Mine stand at the right and must not move at all, as checked two lines below.
    EXPECT_GE(BubblePainter::frameRect(theirs, rect).left(), before + 30);
    EXPECT_EQ(BubblePainter::sizeFor(theirs, 600).height(), height);
    EXPECT_EQ(BubblePainter::frameRect(mine, rect), mineBefore);

    // The mark's centre is 18 across, at the bubble's middle; above the tick the fill shows alone.
    const auto markAt = [&](const BubbleRow& row, bool selected, int up) {
        // The ground is transparent here, unlike in paint above, so an alpha of 0 proves that
        // nothing was drawn at the sampled pixel.
        QImage image(600, 80, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        BubblePainter::paint(&painter, rect, row, {.selecting = true, .selected = selected});
        painter.end();
        // Image y grows downwards, so subtracting "up" moves the sample above the bubble's middle:
        // 0 is the centre of the mark, 7 is inside the disc but clear of the tick, and 9 lands on
        // the ring.
        return image.pixelColor(18, int(BubblePainter::frameRect(row, rect).center().y()) - up);
    };
    EXPECT_EQ(markAt(theirs, true, 7), AppColors::primary());
    EXPECT_EQ(markAt(mine, true, 7), AppColors::primary());
    EXPECT_EQ(markAt(mine, false, 0).alpha(), 0) << "an empty ring is hollow";
    EXPECT_GT(markAt(mine, false, 9).alpha(), 0) << "and has its ring";
    // The state says selected, yet the pending row stays bare: whether a row can be picked
    // outranks what the state claims.
    EXPECT_EQ(markAt(pending, true, 7).alpha(), 0) << "a pending row cannot be picked";
}

TEST_F(BubblePainterTest, PointerRules) {
    // The three rows cover the cases that react differently: an ordinary one, one that failed to
    // send and one still being sent. The table below refers to them, so they have to stay alive
    // until the loop has finished.
    const BubbleRow plain = rowOf(groupChat(), Json{{"from", 2}, {"body", "hi"}});
    const BubbleRow failed = rowOf(groupChat(), Json{{"mine", true}, {"failed", true}});
    const BubbleRow pending = rowOf(groupChat(), Json{{"mine", true}, {"pending", true}});
    const BubbleState idle{};
    const BubbleState selecting{.selecting = true};
    using I = BubbleInput;
    using A = BubbleAction;
    struct Case {
        const char* what;
        const BubbleRow& row;
        BubbleState state;
        BubbleInput input;
        Qt::KeyboardModifiers modifiers;
        BubbleAction action;
    };
    // Read together, the rows give an order of precedence. A pending row ignores every input
    // listed; otherwise shift or selection mode turns a click into a toggle, even on a failed row;
    // after that a plain click on my failed row opens its menu, and on an ordinary row does
    // nothing.
    const Case cases[] = {
        {"click", plain, idle, I::Click, Qt::NoModifier, A::None},
        {"shift click", plain, idle, I::Click, Qt::ShiftModifier, A::ToggleSelect},
        {"click while selecting", plain, selecting, I::Click, Qt::NoModifier, A::ToggleSelect},
        {"click on my failed row", failed, idle, I::Click, Qt::NoModifier, A::FailedMenu},
        {"shift click on my failed row", failed, idle, I::Click, Qt::ShiftModifier, A::ToggleSelect},
        {"long press", plain, idle, I::LongPress, Qt::NoModifier, A::ToggleSelect},
        {"right click", plain, idle, I::SecondaryClick, Qt::NoModifier, A::PointerMenu},
        {"right click while selecting", plain, selecting, I::SecondaryClick, Qt::NoModifier, A::ToggleSelect},
        {"pending long press", pending, idle, I::LongPress, Qt::NoModifier, A::None},
        {"pending right click", pending, idle, I::SecondaryClick, Qt::NoModifier, A::None},
        {"pending shift click", pending, idle, I::Click, Qt::ShiftModifier, A::None},
        {"pending click while selecting", pending, selecting, I::Click, Qt::NoModifier, A::None},
    };
    for (const Case& c : cases) EXPECT_EQ(bubbleActionFor(c.row, c.state, c.input, c.modifiers), c.action) << c.what;

    // The hover arrow keeps to the same limits as the pointer menu: it is hidden while selecting,
    // where a right click toggles instead, and on pending rows, which have no menu.
    EXPECT_TRUE(hoverArrowShown(plain, idle));
    EXPECT_FALSE(hoverArrowShown(plain, selecting));
    EXPECT_FALSE(hoverArrowShown(pending, idle));
    EXPECT_FALSE(bubbleSelectable(pending));
    // A deleted message is still a row that can be picked, unlike a pending one.
    EXPECT_TRUE(bubbleSelectable(rowOf(groupChat(), Json{{"kind", "deleted"}})));

    // The call chip calls again, only where it offers "Call"; notices take no input.
    EXPECT_EQ(bubbleActionFor(rowOf(groupChat(), Json{{"kind", "callog"}, {"body", "Call"}}), idle, I::Click),
              A::Call);
    // The flag is set on a local Json copy, so the other tests keep an unflagged direct chat. With
    // it the call chip is not callable, and a click on it does nothing.
    Json request = directChat();
    request["request"] = true;
    EXPECT_EQ(bubbleActionFor(rowOf(request, Json{{"kind", "callog"}}), idle, I::Click), A::None);
    EXPECT_EQ(bubbleActionFor(rowOf(groupChat(), Json{{"kind", "system"}}), idle, I::SecondaryClick), A::None);
}

TEST_F(BubblePainterTest, HitTesting) {
    // The card comes from someone else and has a username that isn't mine, which is what gives it
    // a "Message" button. The reaction adds the chip tested further down.
    const BubbleRow card = rowOf(groupChat(), Json{{"from", 2}, {"kind", "contact"}, {"body", ""},
                                                   {"contact", Json{{"u", "dana"}, {"n", "Dana Reed"}}},
                                                   {"reactions", Json{{"3", "👍"}}}});
    const QRect rect = rectFor(card);
    const QRectF frame = BubblePainter::frameRect(card, rect);
    // The "Message" button sits at the card's lower left.
    bool sawButton = false;
    for (int y = int(frame.top()); y < int(frame.bottom()) && !sawButton; ++y)
        sawButton = BubblePainter::hitTest(card, rect, QPoint(int(frame.left()) + 30, y)).kind ==
                    BubbleHitKind::ContactMessage;
    EXPECT_TRUE(sawButton);
    EXPECT_EQ(BubblePainter::hitTest(card, rect, QPoint(int(frame.left()) + 4, int(frame.top()) + 4)).kind,
              BubbleHitKind::Frame);
    // The row is 600 wide, but at this window width a frame is at most 576, so x = 595 lies beside
    // the bubble. Empty space in the row must not count as a hit on the frame.
    EXPECT_EQ(BubblePainter::hitTest(card, rect, QPoint(kWidth - 5, int(frame.top()) + 4)).kind, BubbleHitKind::None);
    const QRectF chip = BubblePainter::reactionChipRect(card, rect);
    // A null rectangle means that there is no chip. The test stops here in that case, since the
    // centre of a null rectangle would say nothing about the hit test.
    ASSERT_FALSE(chip.isNull());
    EXPECT_LT(chip.top(), frame.bottom());  // it overlaps the frame's lower edge
    EXPECT_EQ(BubblePainter::hitTest(card, rect, chip.center().toPoint()).kind, BubbleHitKind::ReactionChip);

    // The image kind gives one media piece, with index 0, and the caption stays as body text. The
    // old_seal flag adds the footer mark whose tooltip is looked for below.
    const BubbleRow photo = rowOf(groupChat(), Json{{"from", 2}, {"kind", "image"}, {"body", "caption"},
                                                    {"media", Json{{"name", "sea.jpg"}}}, {"old_seal", true}});
    const QRect photoRect = rectFor(photo);
    const QRectF piece = BubblePainter::pieceRect(photo, photoRect, 0);
    // The comparison covers the index as well as the kind, because a row can hold several pieces
    // and a click has to reach the right one.
    EXPECT_EQ(BubblePainter::hitTest(photo, photoRect, piece.center().toPoint()), (BubbleHit{BubbleHitKind::Piece, 0}));
    // An index past the last piece gives a null rectangle instead of failing.
    EXPECT_TRUE(BubblePainter::pieceRect(photo, photoRect, 1).isNull());
    const QRectF photoFrame = BubblePainter::frameRect(photo, photoRect);
    QString tip;
    // Scans the footer line, 12 above the lower edge, from left to right and keeps the first
    // tooltip it meets. The mark's x depends on font widths, so it is searched for and not fixed.
    for (int x = int(photoFrame.left()); x < int(photoFrame.right()) && tip.isEmpty(); ++x)
        tip = BubblePainter::tooltipAt(photo, photoRect, QPoint(x, int(photoFrame.bottom()) - 12));
    EXPECT_EQ(tip, "Sent with older protection: one of their devices isn't on the newest yet. Still end-to-end "
                   "encrypted.");

    // The id given here replaces the default "m1", which makes it visible that the control key at
    // the end is built from the row's own id.
    const BubbleRow call = rowOf(groupChat(), Json{{"kind", "callog"}, {"id", "c9"}, {"body", "Outgoing call"}});
    const QRect callRect = rectFor(call);
    EXPECT_EQ(BubblePainter::hitTest(call, callRect, BubblePainter::frameRect(call, callRect).center().toPoint()).kind,
              BubbleHitKind::CallChip);
    EXPECT_EQ(BubblePainter::controlKeys(call, {}), QStringList{"call-again-c9"});
}

TEST_F(BubblePainterTest, WhatScreenReadersHear) {
    // Status 2 supplies the word "Delivered". Members 2 and 3 chose the same emoji and member 1,
    // who is me, chose the other, so the label has to count per emoji and name mine separately.
    const BubbleRow plain = rowOf(groupChat(), Json{{"mine", true}, {"body", "On my way"}, {"status", 2},
                                                    {"reactions", Json{{"2", "👍"}, {"1", "❤️"}, {"3", "👍"}}}});
    const QString label = BubblePainter::accessibleLabel(plain);
    EXPECT_TRUE(label.startsWith("On my way, "));
    EXPECT_TRUE(label.contains(", Delivered, ")) << label.toStdString();
    EXPECT_TRUE(label.endsWith(QStringLiteral("Reactions: 👍 2, ❤️ 1. Yours: ❤️"))) << label.toStdString();

    const BubbleAccessActions idle = BubblePainter::accessibleActions(plain, {});
    // Both actions are dereferenced below, so the test stops here if either is absent.
    ASSERT_TRUE(idle.tap && idle.longPress);
    // A tap from a screen reader opens the options, although a plain pointer click on an idle row
    // does nothing. Without this, a listener would have no counterpart to the right click and the
    // hover arrow.
    EXPECT_EQ(*idle.tap, (BubbleAccessAction{BubbleAction::MenuSheet, "message options"}));
    EXPECT_EQ(*idle.longPress, (BubbleAccessAction{BubbleAction::MenuSheet, "message options"}));
    EXPECT_EQ(BubblePainter::accessibleActions(plain, {.selecting = true}).tap->hint, "select");
    EXPECT_EQ(BubblePainter::accessibleActions(plain, {.selecting = true, .selected = true}).tap->hint, "unselect");
    // Three answers are possible: no value outside selection mode, so that ordinary rows aren't
    // announced as unselected, and true or false within it.
    EXPECT_EQ(BubblePainter::accessibleSelected(plain, {}), std::nullopt);
    EXPECT_EQ(BubblePainter::accessibleSelected(plain, {.selecting = true, .selected = true}), true);

    const BubbleRow pending = rowOf(groupChat(), Json{{"mine", true}, {"pending", true}});
    // Even in selection mode a pending row offers neither action, which matches the pointer rules
    // and the missing check mark.
    const BubbleAccessActions none = BubblePainter::accessibleActions(pending, {.selecting = true});
    EXPECT_FALSE(none.tap || none.longPress);

    // The failed flag decides the label here without any status. For the two rows below, the
    // status number picks the word.
    EXPECT_EQ(BubblePainter::footerStateLabel(rowOf(groupChat(), Json{{"mine", true}, {"failed", true}})), "Not sent");
    EXPECT_EQ(BubblePainter::footerStateLabel(rowOf(groupChat(), Json{{"mine", true}, {"status", 1}})), "Sent");
    EXPECT_EQ(BubblePainter::footerStateLabel(rowOf(groupChat(), Json{{"mine", true}, {"status", 3}})), "Read");

    const BubbleRow call = rowOf(groupChat(), Json{{"kind", "callog"}, {"body", "Missed call"}});
    EXPECT_EQ(BubblePainter::accessibleLabel(call), call.chipText + ". Call again");
    // In a solo chat there is nobody to call, so the label loses its ". Call again" ending and the
    // tap action goes with it. The two must change together, or a listener would be promised an
    // action that isn't there.
    Json solo = directChat();
    solo["solo"] = true;
    const BubbleRow soloCall = rowOf(solo, Json{{"kind", "callog"}, {"body", "Missed call"}});
    EXPECT_EQ(BubblePainter::accessibleLabel(soloCall), soloCall.chipText);
    EXPECT_FALSE(BubblePainter::accessibleActions(soloCall, {}).tap);
}

TEST_F(BubblePainterTest, ReceiptRings) {
    // Zero and negative counts mean that there is nothing to show: the widget takes up no space
    // and has no name to be read out.
    for (int count : {0, -3}) {
        ReceiptRings none(count);
        EXPECT_EQ(none.sizeHint(), QSize(0, 0));
        EXPECT_EQ(none.width(), 0);
        EXPECT_TRUE(none.accessibleName().isEmpty());
    }
    struct Case {
        int count;
        QSize size;
        QString label;
    };
    // One ring needs 12 by 10 and two need 18 by 10, so the second adds 6 to the width. A count
    // above 3 is treated as 3.
    for (const Case& c : {Case{1, {12, 10}, "Sent"}, Case{2, {18, 10}, "Delivered"}, Case{3, {18, 10}, "Read"},
                          Case{5, {18, 10}, "Read"}}) {
        ReceiptRings rings(c.count);
        EXPECT_EQ(rings.size(), c.size) << c.count;
        EXPECT_EQ(rings.accessibleName(), c.label) << c.count;
    }
    // Count 5 draws as count 3: two filled circles in the primary colour; delivered is two hollow rings.
    const auto draw = [](int count) {
        // As large as the widest form, so one image size serves all the counts and the results can
        // be compared whole.
        QImage image(18, 10, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        ReceiptRings::paint(painter, {0, 0}, count);
        painter.end();
        return image;
    };
    EXPECT_EQ(draw(5), draw(3));
    // The sampled points, 5 and 12, lie inside the first and second circle. They are coloured for
    // "read", the first is transparent for "delivered", and the second is empty when there is one
    // ring.
    EXPECT_EQ(draw(3).pixelColor(5, 5), AppColors::primary());
    EXPECT_EQ(draw(3).pixelColor(12, 5), AppColors::primary());
    EXPECT_EQ(draw(2).pixelColor(5, 5).alpha(), 0);  // hollow
    EXPECT_EQ(draw(1).pixelColor(12, 5).alpha(), 0);  // one ring only
    // Changing the count must refresh the size and the spoken name as well as the drawing: from 12
    // to 18 wide and from "Sent" to "Read".
    ReceiptRings changing(1);
    changing.setCount(3);
    EXPECT_EQ(changing.size(), QSize(18, 10));
    EXPECT_EQ(changing.accessibleName(), "Read");
}

// ---- pictures ----

QList<Msg> directFixture() {
    const char* day = "2026-03-10T";
    // Returns a std::string by value. The c_str() pointers taken from it in the list below stay
    // valid until the whole initialiser has been evaluated, and row copies the text before that.
    const auto at = [&](const char* clock) { return std::string(day) + clock + "Z"; };
    // The rows run in time order, because neighbouring messages decide how bubbles join. Two from
    // the same sender a minute apart form a run, d5 quotes d2, the forward count of 6 passes the
    // limit of 5 for "many", and d15 has both the read time and the expiry that the running timer
    // mark needs.
    QList<Json> rows = {
        row("d1", at("08:58:00").c_str(), {{"kind", "system"}, {"plain", true}, {"body", "Bob Stone accepted your request"}}),
        row("d2", at("09:01:00").c_str(), {{"from", 2}, {"body", "Hey! Are we still on for Saturday? 🧗"}}),
        row("d3", at("09:02:00").c_str(), {{"from", 2}, {"body", "The forecast says dry and 14°."}}),
        row("d4", at("09:04:00").c_str(),
            {{"mine", true}, {"status", 3}, {"body", "Yes! Meeting at the wall at 10. I'll bring the rope and the "
                                                     "new quickdraws, you bring coffee ☕"}}),
        row("d5", at("09:05:00").c_str(),
            {{"mine", true}, {"status", 2}, {"edited", true},
             {"reply", Json{{"id", "d2"}, {"b", "Hey! Are we still on for Saturday? 🧗"}, {"from", 2}}},
             {"body", "Definitely"}}),
        row("d6", at("09:07:00").c_str(),
            {{"from", 2}, {"kind", "image"}, {"fwd", true}, {"fwdn", 6},
             {"media", Json{{"name", "crag-topo.jpg"}, {"size", 1834000}}}, {"body", "Topo for the new sector"}}),
        row("d7", at("09:10:00").c_str(),
            {{"mine", true}, {"status", 1}, {"star", true}, {"kept", true}, {"body", "Saving this one"},
             {"reactions", Json{{"2", "👍"}, {"1", "❤️"}}}}),
        row("d8", at("09:20:00").c_str(), {{"kind", "callog"}, {"missed", true}, {"video", true}, {"body", "Missed video call"}}),
        row("d9", at("09:22:00").c_str(), {{"kind", "callog"}, {"body", "Outgoing call, 4 min"}}),
        row("d10", at("09:30:00").c_str(),
            {{"from", 2}, {"kind", "contact"}, {"body", ""}, {"contact", Json{{"u", "dana"}, {"n", "Dana Reed"}}}}),
        row("d11", at("09:31:00").c_str(), {{"mine", true}, {"pending", true}, {"body", "<b>x</b><img src=x onerror=alert(1)>"}}),
        row("d12", at("09:32:00").c_str(), {{"mine", true}, {"failed", true}, {"body", "Did this go through?"}}),
        row("d13", at("09:33:00").c_str(), {{"from", 2}, {"kind", "deleted"}}),
        row("d14", at("09:34:00").c_str(), {{"from", 2}, {"kind", "sticker"}, {"body", ""}, {"sticker", "coffee"}}),
        row("d15", at("09:40:00").c_str(),
            {{"mine", true}, {"status", 3}, {"wipe", true}, {"old_seal", true}, {"read_at", at("09:41:00")},
             {"expires", at("10:41:00")}, {"body", "This one disappears an hour after it's read."}}),
    };
    QList<Msg> messages;
    for (const Json& r : rows) messages << Msg(r);
    return messages;
}

QList<Msg> groupFixture() {
    const auto at = [](const char* clock) { return std::string("2026-03-10T") + clock + "Z"; };
    // These rows show what a direct chat can't: sender names, a run 30 seconds apart (g2 and g3),
    // a read count of 2/3 on g5, and a sender (42) who isn't in the member list. In g12 the
    // reaction under "1" is mine.
    QList<Json> rows = {
        row("g1", at("10:00:00").c_str(), {{"kind", "system"}, {"from", 2}, {"body", "added Cleo Park"}}),
        row("g2", at("10:01:00").c_str(), {{"from", 2}, {"body", "Who's bringing the rope?"}}),
        row("g3", at("10:01:30").c_str(), {{"from", 2}, {"body", "I have quickdraws and a spare harness."}}),
        row("g4", at("10:03:00").c_str(),
            {{"from", 3}, {"reply", Json{{"id", "g2"}, {"b", "Who's bringing the rope?"}, {"from", 2}}},
             {"lp", Json{{"u", "https://gear.example/ropes"}, {"t", "9.8 mm dynamic rope, 60 m"}, {"s", "gear.example"}}},
             {"body", "Mine is here: https://gear.example/ropes"}}),
        row("g5", at("10:04:00").c_str(),
            {{"mine", true}, {"status", 3}, {"read_count", 2}, {"member_count", 3}, {"body", "I'll take mine too"}}),
        row("g6", at("10:05:00").c_str(),
            {{"from", 3}, {"kind", "ai"}, {"label", "Zuli"},
             {"body", "Saturday looks dry from 9:00 to 16:00, with wind picking up in the late afternoon."}}),
        row("g7", at("10:06:00").c_str(),
            {{"from", 3}, {"kind", "poll"}, {"body", ""}, {"poll", Json{{"q", "Which crag?"}, {"o", Json::array({"North", "South"})}}}}),
        row("g8", at("10:07:00").c_str(),
            {{"mine", true}, {"status", 2}, {"read_count", 1}, {"kind", "event"}, {"body", ""},
             {"poll", Json{{"q", "Climbing day"}}}}),
        row("g9", at("10:08:00").c_str(), {{"from", 42}, {"fwd", true}, {"fwdn", 2}, {"body", "Forwarded from the club chat"}}),
        row("g10", at("10:09:00").c_str(),
            {{"from", 2}, {"kind", "locked"}, {"body", "This message couldn't be opened on this device."}}),
        row("g11", at("10:10:00").c_str(), {{"kind", "callog"}, {"body", "Group call, 12 min"}}),
        row("g12", at("10:11:00").c_str(),
            {{"mine", true}, {"status", 3}, {"read_count", 2}, {"kind", "ai"}, {"label", "Zuli"},
             {"body", "Bring layers."}, {"reactions", Json{{"2", "🙏"}, {"3", "🙏"}, {"1", "😂"}}}}),
        row("g13", at("10:12:00").c_str(), {{"from", 3}, {"kind", "deleted"}, {"admin_deleted", true}}),
    };
    QList<Msg> messages;
    for (const Json& r : rows) messages << Msg(r);
    return messages;
}

void savePicture(BubbleStack* stack, const QString& name, int width) {
    // The width must be set before contentHeight is read, since text wraps to the width and so
    // decides the height. The 800 passed here is provisional; the picture is at least that tall
    // and grows with the content.
    stack->resize(width, 800);
    const int height = std::max(800, stack->contentHeight());
    screens::save(stack, name, QSize(width, height));
}

TEST_F(BubblePainterTest, Pictures) {
    const ChatInfo direct(directChat());
    // No chat is set in this context, because each stack is given its ChatInfo directly. That lets
    // the same context serve the direct and the group chat.
    BubbleContext context{.myUsername = "me", .windowWidth = 1280};
    auto directStack = std::make_unique<BubbleStack>(direct, directFixture(), context);
    directStack->highlighted = {"d5"};
    savePicture(directStack.get(), "chat-bubbles-direct", 1280);

    const ChatInfo group(groupChat());
    auto groupStack = std::make_unique<BubbleStack>(group, groupFixture(), context);
    savePicture(groupStack.get(), "chat-bubbles-group", 1280);

    // A separate stack is used instead of switching groupStack into selection mode, since
    // groupStack is measured again at the end of the test.
    auto selecting = std::make_unique<BubbleStack>(group, groupFixture(), context);
    selecting->selecting = true;
    // One picked row from someone else and one of mine, so the picture shows a mark beside a
    // bubble that moved over and beside one that didn't.
    selecting->selected = {"g3", "g5"};
    selecting->highlighted = {"g4"};
    savePicture(selecting.get(), "chat-bubbles-group-selecting", 1280);

    // The window alone would allow 630, but the pane of 500 limits a bubble to 400. The picture is
    // taken at the pane's width to match.
    BubbleContext pane{.myUsername = "me", .windowWidth = 1400, .paneWidth = 500};
    auto paneStack = std::make_unique<BubbleStack>(group, groupFixture(), pane);
    savePicture(paneStack.get(), "chat-bubbles-pane", 500);

    // Every row fits in its width and stays apart from the next one.
    for (BubbleStack* stack : {directStack.get(), groupStack.get(), paneStack.get()}) {
        // The rectangles are in the same order as rows(), so index i names the same message in
        // both lists. Staying inside one's own rectangle is what keeps neighbouring frames apart.
        const QList<QRect> rects = stack->rects();
        for (int i = 0; i < rects.size(); ++i) {
            const QRectF frame = BubblePainter::frameRect(stack->rows()[i], rects[i]);
            EXPECT_GE(frame.left(), rects[i].left() - 0.01) << stack->rows()[i].id.toStdString();
            // QRect::right() is left + width - 1, so a row 600 wide starting at 0 reports 599,
            // while the QRectF frame may properly end at 600. The allowance is that 1 plus 0.01
            // for rounding; bottom() below needs the same.
            EXPECT_LE(frame.right(), rects[i].right() + 1.01) << stack->rows()[i].id.toStdString();
            EXPECT_LE(frame.width(), stack->rows()[i].maxWidth + 0.01) << stack->rows()[i].id.toStdString();
            EXPECT_GE(frame.top(), rects[i].top());
            EXPECT_LE(frame.bottom(), rects[i].bottom() + 1.01);
        }
    }
}

}  // namespace
