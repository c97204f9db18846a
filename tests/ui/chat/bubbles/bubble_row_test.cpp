// What a message row shows, worked out from the stored message and the chat: forms, sender lines, the
// forwarded line, quotes, body pieces, footer marks, delivery rings, read counts, reactions and the defaults
// that bad values fall back to.
#include "ui/chat/bubbles/bubble_row.h"

#include <gtest/gtest.h>

#include "core/chat/labels.h"
#include "core/chat/models.h"
#include "ui/chat/bubbles/reaction_words.h"
#include "ui/theme/app_colors.h"

namespace {

// The emoji are kept as QString to compare with row fields, and are turned into UTF-8 with
// toStdString() where they go into a Json message.
const QString kThumbs = QStringLiteral("👍");
const QString kHeart = QStringLiteral("❤️");

// Each member is named in a different way: Bob has a display name, cleo only a username, and 9 is
// no longer a member but is remembered under local.names. Tick level and bubble colour are left
// out, so tests start from the defaults and set them on a copy.
Json groupRow() {
    return Json{{"id", 7},
                {"type", "group"},
                {"title", "Climbing"},
                {"members",
                 Json::array({Json{{"member_id", 1}, {"you", true}, {"username", "me"}},
                              Json{{"member_id", 2}, {"username", "bob"}, {"display_name", "Bob Stone"}},
                              Json{{"member_id", 3}, {"username", "cleo"}}})},
                {"local", Json{{"my_member", 1}, {"names", Json{{"9", "Old Friend"}}}}}};
}

// My own entry has no username here, so my username reaches the row through the context alone.
Json directRow() {
    return Json{{"id", 8},
                {"type", "direct"},
                {"members", Json::array({Json{{"member_id", 1}, {"you", true}},
                                         Json{{"member_id", 2}, {"username", "bob"}}})},
                {"local", Json{{"my_member", 1}}}};
}

// A complete, valid text message whose fields are replaced one by one by extra. A test that names
// no body therefore sees "hello", and one that names no sender has none at all.
Json message(Json extra) {
    Json row{{"id", "m1"}, {"chat_id", 7}, {"kind", "text"}, {"body", "hello"}, {"at", "2026-03-10T09:41:00Z"}};
    for (const auto& [key, value] : extra.items()) row[key] = value;
    return row;
}

// The chat lives only as long as this call, and the row is built before it goes. The context gets
// no window width and no link callbacks; tests about those fill in a context of their own.
BubbleRow rowOf(const Json& chatRow, Json extra, QString myUsername = QStringLiteral("me")) {
    const ChatInfo chat(chatRow);
    BubbleContext context;
    context.chat = &chat;
    context.myUsername = std::move(myUsername);
    return buildBubbleRow(Msg(message(std::move(extra))), context);
}

TEST(BubbleRow, FormAndSenderLine) {
    struct Case {
        const char* what;
        Json chat;
        Json extra;
        BubbleForm form;
        QString sender;
    };
    // The cases give the rule for the line above a bubble. In a group others are named, by display
    // name first and then by @username; in a direct chat they aren't, and neither am I. An AI row
    // has a line even when it is mine, adds "asked by" when someone else asked, and treats an
    // empty label like a missing one.
    const Case cases[] = {
        {"theirs, direct", directRow(), Json{{"from", 2}}, BubbleForm::Bubble, ""},
        {"theirs, group", groupRow(), Json{{"from", 2}}, BubbleForm::Bubble, "Bob Stone"},
        {"theirs, group, username only", groupRow(), Json{{"from", 3}}, BubbleForm::Bubble, "@cleo"},
        {"mine, group", groupRow(), Json{{"from", 1}, {"mine", true}}, BubbleForm::Bubble, ""},
        {"ai asked by another, direct", directRow(), Json{{"kind", "ai"}, {"from", 2}}, BubbleForm::Bubble,
         "✨ AI · asked by @bob"},
        {"ai asked by me, labelled", groupRow(), Json{{"kind", "ai"}, {"from", 1}, {"mine", true}, {"label", "Zuli"}},
         BubbleForm::Bubble, "✨ Zuli"},
        {"ai with an empty label", groupRow(), Json{{"kind", "ai"}, {"mine", true}, {"label", ""}}, BubbleForm::Bubble,
         "✨ AI"},
        {"unknown kind", groupRow(), Json{{"kind", "hologram"}, {"from", 2}}, BubbleForm::Bubble, "Bob Stone"},
        {"call log", groupRow(), Json{{"kind", "callog"}, {"body", "Missed call"}}, BubbleForm::CallLog, ""},
        {"system", groupRow(), Json{{"kind", "system"}, {"from", 2}}, BubbleForm::System, ""},
    };
    for (const Case& c : cases) {
        const BubbleRow row = rowOf(c.chat, c.extra);
        EXPECT_EQ(row.form, c.form) << c.what;
        EXPECT_EQ(row.sender, c.sender) << c.what;
        if (!c.sender.isEmpty()) {
            // The colour is derived from the whole line as shown, including a leading "@" or the
            // AI wording, and not from the bare name or the member id.
            EXPECT_EQ(row.senderColour, colourFor(c.sender)) << c.what;
        }
    }
    // The unknown kind still shows its text.
    EXPECT_EQ(rowOf(groupRow(), Json{{"kind", "hologram"}}).body, "hello");
}

TEST(BubbleRow, TheSenderLineLightensInTheDarkTheme) {
    const quint32 colour = 0xFF336699;
    // In the light theme the colour passes through unchanged.
    EXPECT_EQ(senderLineColour(colour, false), QColor::fromRgba(colour));
    // 51 + 204 * 0.55 = 163.2, 102 + 153 * 0.55 = 186.15, 153 + 102 * 0.55 = 209.1
    EXPECT_EQ(senderLineColour(colour, true), QColor(163, 186, 209));
}

TEST(BubbleRow, ForwardedLine) {
    struct Case {
        Json extra;
        bool forwarded;
        bool many;
    };
    // The line says "many" from a count of 5 upwards: 4 is still an ordinary forward. A count that
    // isn't a number is handled like a missing one, and the message is still marked as forwarded.
    const Case cases[] = {
        {Json::object(), false, false},
        {Json{{"fwd", true}}, true, false},  // no count: one hop
        {Json{{"fwd", true}, {"fwdn", 4}}, true, false},
        {Json{{"fwd", true}, {"fwdn", 5}}, true, true},
        {Json{{"fwd", true}, {"fwdn", "x"}}, true, false},
    };
    for (const Case& c : cases) {
        const BubbleRow row = rowOf(groupRow(), c.extra);
        EXPECT_EQ(row.forwarded, c.forwarded) << c.extra.dump();
        EXPECT_EQ(row.forwardedMany, c.many) << c.extra.dump();
    }
}

TEST(BubbleRow, RingsFollowTheChatsTickLevel) {
    // Rows: tick level (absent, 0..4, not a number); columns: the message's status 0..3.
    struct Case {
        // Optional, so that a chat without the key can be told from a chat with some value stored
        // under it.
        std::optional<Json> level;
        int rings[4];
    };
    // The rings are the smaller of the status and the level: at level 2, statuses 0 to 3 give 0,
    // 1, 2, 2. A level above 3 adds no ring, a negative one acts as 0, and a missing or
    // non-numeric one hides nothing.
    const Case cases[] = {
        {std::nullopt, {0, 1, 2, 3}}, {Json(0), {0, 0, 0, 0}}, {Json(1), {0, 1, 1, 1}}, {Json(2), {0, 1, 2, 2}},
        {Json(3), {0, 1, 2, 3}},      {Json(4), {0, 1, 2, 3}}, {Json("x"), {0, 1, 2, 3}}, {Json(-2), {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so the level of one can't leak into the next, above all into
        // a case without a level.
        Json chat = groupRow();
        if (c.level) chat["tick_level"] = *c.level;
        for (int status = 0; status < 4; ++status) {
            const BubbleRow row = rowOf(chat, Json{{"mine", true}, {"status", status}});
            // The tail stays of the Rings kind even where the count is 0: the level changes how
            // many are drawn and not what stands at the end of the footer.
            EXPECT_EQ(row.footer.tail, BubbleTail::Rings);
            EXPECT_EQ(row.footer.rings, c.rings[status]) << chat.value("tick_level", Json()).dump() << " " << status;
        }
    }
    // Others' messages have no tail; a missing status draws nothing.
    EXPECT_EQ(rowOf(groupRow(), Json{{"from", 2}, {"status", 3}}).footer.tail, BubbleTail::None);
    EXPECT_EQ(rowOf(groupRow(), Json{{"mine", true}}).footer.rings, 0);
}

TEST(BubbleRow, PendingFailedAndTheReadCount) {
    // Status 3 is set on purpose: while the message is pending the clock wins, whatever the status
    // says.
    const BubbleRow pending = rowOf(groupRow(), Json{{"mine", true}, {"pending", true}, {"status", 3}});
    EXPECT_EQ(pending.footer.tail, BubbleTail::Clock);
    EXPECT_TRUE(pending.pending);
    const BubbleRow failed = rowOf(groupRow(), Json{{"mine", true}, {"failed", true}});
    EXPECT_EQ(failed.footer.tail, BubbleTail::NotSent);

    Json level4 = groupRow();
    level4["tick_level"] = 4;
    // Without a member count there is nothing to stand after the slash, so no half-finished "2/"
    // is shown.
    EXPECT_EQ(rowOf(level4, Json{{"mine", true}, {"status", 3}, {"read_count", 2}}).footer.readCount, "");
    // No status is given here: the count comes from its own two fields and doesn't wait for a
    // "read" status.
    EXPECT_EQ(rowOf(level4, Json{{"mine", true}, {"read_count", 2}, {"member_count", 5}}).footer.readCount, "2/5");
    // The read count follows "Not sent" too, and needs level 4 and a count.
    EXPECT_EQ(rowOf(level4, Json{{"mine", true}, {"failed", true}, {"read_count", 0}, {"member_count", 3}}).footer.readCount,
              "0/3");
    EXPECT_EQ(rowOf(level4, Json{{"mine", true}, {"status", 3}}).footer.readCount, "");
    // This chat has no tick level. A missing level leaves the rings unrestricted but does not turn
    // the read count on; that takes an explicit 4.
    EXPECT_EQ(rowOf(groupRow(), Json{{"mine", true}, {"read_count", 2}}).footer.readCount, "");
    EXPECT_EQ(rowOf(level4, Json{{"mine", true}, {"read_count", "x"}}).footer.readCount, "");
    EXPECT_EQ(rowOf(level4, Json{{"from", 2}, {"read_count", 2}}).footer.readCount, "");  // mine only
}

TEST(BubbleRow, MaxWidth) {
    struct Case {
        qreal window;
        std::optional<qreal> pane;
        qreal width;
    };
    // Up to a window of 840 a bubble may take 78% (840 * 0.78 = 655.2), above it 45% (841 * 0.45 =
    // 378.45), so one pixel more makes bubbles much narrower. A pane allows 80% of itself, and the
    // smaller limit wins: 400 against 630 for a pane of 500, 1600 against 630 for one of 2000.
    const Case cases[] = {
        {900, std::nullopt, 405}, {800, std::nullopt, 624}, {1400, 500, 400},
        {840, std::nullopt, 655.2}, {841, std::nullopt, 378.45}, {1400, 2000, 630},
    };
    for (const Case& c : cases) EXPECT_NEAR(maxBubbleWidth(c.window, c.pane), c.width, 1e-9) << c.window;
    const ChatInfo chat(groupRow());
    BubbleContext context{.chat = &chat, .windowWidth = 1400, .paneWidth = 500};
    // Checks that the row carries the limit worked out from both context widths, since the painter
    // gets the row and not the context.
    EXPECT_NEAR(buildBubbleRow(Msg(message({})), context).maxWidth, 400, 1e-9);
}

TEST(BubbleRow, BadValuesGetTheirDefaults) {
    // The own colour: only integers 1 to 6 choose; anything else is the default.
    struct Colour {
        Json value;
        int choice;
    };
    // Neither the text "3" nor 3.5 is converted to a usable number. A choice of 0 stands for the
    // default colour, so 0 itself and everything out of range end up the same.
    const Colour colours[] = {{Json(9), 0}, {Json("x"), 0}, {Json(0), 0}, {Json(-1), 0}, {Json(3.5), 0},
                              {Json("3"), 0}, {Json(nullptr), 0}, {Json(1), 1}, {Json(6), 6}, {Json(7), 0}};
    for (const Colour& c : colours) {
        Json chat = groupRow();
        chat["local"]["bubble"] = c.value;
        // The helper and the built row are both checked, so the two can't come to disagree on what
        // counts as a valid choice.
        EXPECT_EQ(ownBubbleChoice(ChatInfo(chat)), c.choice) << c.value.dump();
        EXPECT_EQ(rowOf(chat, Json{{"mine", true}}).ownColour, c.choice) << c.value.dump();
    }
    Json chosen = groupRow();
    chosen["local"]["bubble"] = 9;
    // setDark changes state shared by the whole process, not by this chat. It is switched back to
    // false at the end of this block, so the checks and tests after it don't run with dark
    // colours.
    AppColors::setDark(false);
    // The stored 9 is out of range, so this is the default colour of the light theme. The same
    // chat gives the dark default after the switch, which shows that the theme is looked up at the
    // time of the call.
    EXPECT_EQ(myBubbleColour(ChatInfo(chosen)), QColor::fromRgba(0xFFE4E1F7));
    AppColors::setDark(true);
    EXPECT_EQ(myBubbleColour(ChatInfo(chosen)), QColor::fromRgba(0xFF2E2A5C));
    chosen["local"]["bubble"] = 1;
    EXPECT_EQ(myBubbleColour(ChatInfo(chosen)), QColor::fromRgba(0xFF005C4B));
    AppColors::setDark(false);

    // A link preview that is not a map shows no card.
    for (const Json& lp : {Json("x"), Json::array({1}), Json(nullptr), Json(3)}) {
        EXPECT_TRUE(rowOf(groupRow(), Json{{"lp", lp}}).pieces.isEmpty()) << lp.dump();
    }
    const BubbleRow card = rowOf(groupRow(), Json{{"lp", Json{{"u", "https://a.example/x"}, {"t", "A page"}}}});
    // Stops the test if the card is missing, because pieces[0] is read next.
    ASSERT_EQ(card.pieces.size(), 1);
    EXPECT_EQ(card.pieces[0].kind, BubblePieceKind::LinkPreview);
    EXPECT_EQ(card.pieces[0].title, "A page");
    EXPECT_EQ(card.body, "hello");  // the card stands above its text

    // Senders nobody knows are never named by a role word.
    EXPECT_EQ(rowOf(groupRow(), Json{{"from", 42}}).sender, "Former member");
    EXPECT_EQ(rowOf(groupRow(), Json{{"from", "x"}}).sender, "Someone");
    EXPECT_EQ(rowOf(groupRow(), Json::object()).sender, "Someone");
    EXPECT_EQ(rowOf(groupRow(), Json{{"from", 9}}).sender, "Old Friend");  // remembered by the chat
    Json noNames = groupRow();
    // A names entry that isn't a map is treated as if nothing were remembered, so the lookup of 9
    // falls through to "Former member" instead of failing.
    noNames["local"]["names"] = "broken";
    EXPECT_EQ(rowOf(noNames, Json{{"from", 9}}).sender, "Former member");
}

TEST(BubbleRow, ContactCards) {
    struct Case {
        Json contact;
        QString name;
        QString username;
        bool button;
    };
    // The name is the first of "n", "u" and the word "Contact" that isn't empty. The button needs
    // a username to write to, and it is withheld when that username is my own.
    const Case cases[] = {
        {Json::object(), "Contact", "", false},
        {Json{{"u", ""}, {"n", ""}}, "Contact", "", false},
        {Json{{"u", "dana"}}, "dana", "dana", true},
        {Json{{"u", "dana"}, {"n", "Dana Reed"}}, "Dana Reed", "dana", true},
        {Json{{"n", "No Username"}}, "No Username", "", false},
        {Json{{"u", "me"}, {"n", "Myself"}}, "Myself", "me", false},  // my own username
    };
    for (const Case& c : cases) {
        const BubbleRow row = rowOf(groupRow(), Json{{"kind", "contact"}, {"body", ""}, {"contact", c.contact}});
        // The contact is optional on a row and is dereferenced below, so a missing one has to end
        // the test here.
        ASSERT_TRUE(row.contact) << c.contact.dump();
        EXPECT_EQ(row.contact->name, c.name);
        EXPECT_EQ(row.contact->username, c.username);
        EXPECT_EQ(row.contact->messageButton, c.button) << c.contact.dump();
        // Initials and colour follow the name as shown, fallback included, so a card without any
        // data still gets a picture made from "Contact".
        EXPECT_EQ(row.contact->initials, initialsOf(c.name));
        EXPECT_EQ(row.contact->colour, colourFor(c.name));
    }
}

TEST(BubbleRow, ReplyQuotes) {
    struct Case {
        Json quote;
        QString title;
        QString text;
    };
    // Where the quote comes from is decided first: "status" and the title of another chat have
    // wordings of their own and need no sender. Otherwise the sender is named as on a bubble, with
    // "You" for my own member id. A quote without text keeps its title and has an empty text.
    const Case cases[] = {
        {Json{{"id", "q"}, {"b", "the plan"}, {"from", 1}}, "You", "the plan"},
        {Json{{"id", "q"}, {"b", "the plan"}, {"from", 2}}, "Bob Stone", "the plan"},
        {Json{{"id", "q"}, {"from", 42}}, "Former member", ""},
        {Json{{"id", "q"}, {"b", "sunset"}, {"in", "status"}}, "Reply to a status", "sunset"},
        {Json{{"id", "q"}, {"b", "hi"}, {"in", "Climbing"}}, "Replying privately · Climbing", "hi"},
    };
    for (const Case& c : cases) {
        const BubbleRow row = rowOf(groupRow(), Json{{"reply", c.quote}});
        ASSERT_TRUE(row.quote) << c.quote.dump();
        EXPECT_EQ(row.quote->title, c.title);
        EXPECT_EQ(row.quote->text, c.text);
    }
}

TEST(BubbleRow, DeletedRowsKeepTheirFrameAndLoseTheirBody) {
    // The row carries both what must survive deletion and what must not. The body isn't named
    // here, but message() supplies "hello", so the test also shows that the old text is replaced.
    const Json extra{{"kind", "deleted"},   {"from", 2},           {"fwd", true},
                     {"reply", Json{{"b", "x"}, {"from", 3}}}, {"star", true},
                     {"reactions", Json{{"3", kThumbs.toStdString()}}},
                     {"media", Json{{"name", "a.jpg"}}}, {"contact", Json{{"u", "dana"}}}};
    const BubbleRow row = rowOf(groupRow(), extra);
    EXPECT_EQ(row.sender, "Bob Stone");
    EXPECT_TRUE(row.forwarded);
    EXPECT_TRUE(row.quote);
    EXPECT_TRUE(row.footer.starred);
    EXPECT_EQ(row.reactions, kThumbs);
    // The media and contact data are still in the message, yet nothing is built from them: what a
    // deleted message contained must not show, while its place in the conversation stays.
    EXPECT_TRUE(row.pieces.isEmpty());
    EXPECT_FALSE(row.contact);
    EXPECT_EQ(row.body, "This message was deleted");
    EXPECT_TRUE(row.noticeBody);
    EXPECT_EQ(row.fill, BubbleFill::Theirs);  // a deleted sticker gets the normal frame
    EXPECT_EQ(rowOf(groupRow(), Json{{"kind", "deleted"}, {"admin_deleted", true}}).body, "Deleted by an admin");
}

TEST(BubbleRow, FillPrecedence) {
    // The cases go from the strongest rule to the weakest. The first three are all mine, so they
    // show that a sticker and an AI answer each win over the colour of my own bubbles.
    EXPECT_EQ(rowOf(groupRow(), Json{{"kind", "sticker"}, {"mine", true}}).fill, BubbleFill::None);
    EXPECT_EQ(rowOf(groupRow(), Json{{"kind", "ai"}, {"mine", true}}).fill, BubbleFill::Ai);
    EXPECT_EQ(rowOf(groupRow(), Json{{"mine", true}}).fill, BubbleFill::Mine);
    EXPECT_EQ(rowOf(groupRow(), Json{{"from", 2}}).fill, BubbleFill::Theirs);
}

TEST(BubbleRow, BodyPiecesByKind) {
    // Reduces a row to the kinds of its pieces, in order, so one comparison catches a missing, an
    // extra and a misplaced piece.
    const auto kinds = [](const BubbleRow& row) {
        QList<BubblePieceKind> list;
        for (const BubblePiece& piece : row.pieces) list << piece.kind;
        return list;
    };
    const BubbleRow photo = rowOf(groupRow(), Json{{"kind", "image"}, {"body", "caption"},
                                                   {"media", Json{{"name", "sea.jpg"}, {"size", 2500000}}}});
    EXPECT_EQ(kinds(photo), QList<BubblePieceKind>{BubblePieceKind::Media});
    EXPECT_EQ(photo.pieces[0].title, "sea.jpg");
    EXPECT_EQ(photo.pieces[0].detail, sizeLabel(2500000));
    EXPECT_EQ(photo.body, "caption");
    // The message has a media map as well, but a sticker gives a single Sticker piece and not a
    // Media piece beside it.
    EXPECT_EQ(kinds(rowOf(groupRow(), Json{{"kind", "sticker"}, {"body", ""}, {"media", Json::object()}})),
              QList<BubblePieceKind>{BubblePieceKind::Sticker});
    EXPECT_EQ(kinds(rowOf(groupRow(), Json{{"kind", "poll"}, {"poll", Json{{"q", "Where?"}}}})),
              QList<BubblePieceKind>{BubblePieceKind::Poll});
    // An event keeps its data under the same "poll" key as a poll, so it is the kind that decides
    // which piece is built.
    EXPECT_EQ(kinds(rowOf(groupRow(), Json{{"kind", "event"}, {"poll", Json{{"q", "Dinner"}}}})),
              QList<BubblePieceKind>{BubblePieceKind::Event});
    // No media map is given: the kind alone is enough for this piece.
    EXPECT_EQ(kinds(rowOf(groupRow(), Json{{"kind", "bigfile"}, {"body", ""}})),
              QList<BubblePieceKind>{BubblePieceKind::BigFile});

    // A location pin replaces the text; a channel link takes the preview card's place.
    const ChatInfo chat(groupRow());
    // Whether a text is a pin or holds a channel link is decided by these two callbacks on the
    // context and not by the row builder. Rows built through rowOf leave them unset.
    BubbleContext context{.chat = &chat};
    context.isPin = [](const QString& body) { return body.trimmed().startsWith(QStringLiteral("📍")); };
    context.hasChannelLink = [](const QString& text) { return text.contains(QStringLiteral("/c/")); };
    // The leading spaces and the marker are dropped, and the first line becomes the title. The
    // body is emptied, so the address on the second line isn't shown as text next to the pin.
    const BubbleRow pin =
        buildBubbleRow(Msg(message(Json{{"body", "  📍 Location (±12 m)\nhttps://maps.example/?q=1,2"}})), context);
    ASSERT_EQ(kinds(pin), QList<BubblePieceKind>{BubblePieceKind::Pin});
    EXPECT_EQ(pin.pieces[0].title, "Location (±12 m)");
    EXPECT_EQ(pin.body, "");
    // The message has a link preview too, but the channel link comes first and gives one piece.
    // Unlike a pin, it leaves the text in place.
    const BubbleRow channel = buildBubbleRow(
        Msg(message(Json{{"body", "see https://q.example/c/abc"}, {"lp", Json{{"t", "Page"}}}})), context);
    EXPECT_EQ(kinds(channel), QList<BubblePieceKind>{BubblePieceKind::ChannelLink});
    EXPECT_EQ(channel.body, "see https://q.example/c/abc");
    // An undecryptable row shows only its notice, in italics.
    const BubbleRow locked = buildBubbleRow(
        Msg(message(Json{{"kind", "locked"}, {"body", "📍 https://q.example/c/abc"}, {"lp", Json::object()}})),
        context);
    EXPECT_EQ(kinds(locked), QList<BubblePieceKind>{BubblePieceKind::LinkPreview});
    EXPECT_TRUE(locked.noticeBody);
    EXPECT_EQ(locked.body, "📍 https://q.example/c/abc");
}

TEST(BubbleRow, FooterMarks) {
    const BubbleRow plain = rowOf(groupRow(), Json::object());
    // Compared with clockLabel of the same moment instead of a fixed text, so the result doesn't
    // depend on how the machine formats times.
    EXPECT_EQ(plain.footer.time, clockLabel(Msg(message({})).at()));
    EXPECT_FALSE(plain.footer.starred || plain.footer.kept || plain.footer.wipe || plain.footer.going ||
                 plain.footer.oldSeal || plain.footer.edited);
    const BubbleRow marked = rowOf(groupRow(), Json{{"star", true}, {"kept", true}, {"wipe", true},
                                                    {"old_seal", true}, {"edited", true},
                                                    {"read_at", "2026-03-10T09:42:00Z"},
                                                    {"expires", "2026-03-11T09:42:00Z"}});
    EXPECT_TRUE(marked.footer.starred && marked.footer.kept && marked.footer.wipe && marked.footer.going &&
                marked.footer.oldSeal && marked.footer.edited);
    // The timer needs both the read time and the expiry.
    EXPECT_FALSE(rowOf(groupRow(), Json{{"expires", "2026-03-11T09:42:00Z"}}).footer.going);
    EXPECT_FALSE(rowOf(groupRow(), Json{{"read_at", "2026-03-10T09:42:00Z"}}).footer.going);
}

TEST(BubbleRow, ChipsOfCallsAndNotices) {
    const Json call{{"kind", "callog"}, {"body", "Missed video call"}, {"missed", true}, {"video", true}};
    const BubbleRow inGroup = rowOf(groupRow(), call);
    // The chip joins the stored text and the time with a middle dot. The time comes from the
    // default message, which has the same timestamp as this call.
    EXPECT_EQ(inGroup.chipText, "Missed video call · " + clockLabel(Msg(message({})).at()));
    EXPECT_TRUE(inGroup.callable && inGroup.callMissed && inGroup.callVideo);
    // The two copies below each set one flag on an otherwise ordinary direct chat, so either one
    // alone is shown to take away the call offer.
    Json request = directRow();
    request["request"] = true;
    EXPECT_FALSE(rowOf(request, call).callable);
    Json solo = directRow();
    solo["solo"] = true;
    EXPECT_FALSE(rowOf(solo, call).callable);

    // A notice stores only what was done, and the person is put in front: "You" for mine, the
    // member's name for others. With "plain" set, the stored text is already complete and the
    // sender is left out, even though one is given.
    EXPECT_EQ(rowOf(groupRow(), Json{{"kind", "system"}, {"mine", true}, {"body", "pinned a message"}}).chipText,
              "You pinned a message");
    EXPECT_EQ(rowOf(groupRow(), Json{{"kind", "system"}, {"from", 2}, {"body", "joined"}}).chipText,
              "Bob Stone joined");
    EXPECT_EQ(rowOf(groupRow(), Json{{"kind", "system"}, {"from", 2}, {"plain", true}, {"body", "Chat created"}})
                  .chipText,
              "Chat created");
}

TEST(BubbleRow, NeighboursMakeRuns) {
    const ChatInfo chat(groupRow());
    const BubbleContext context{.chat = &chat};
    // Five messages that differ in one thing at a time: sender, kind or day. buildBubbleRow takes
    // its neighbours as pointers, so these must stay alive during the calls.
    const Msg first(message(Json{{"id", "a"}, {"from", 2}}));
    const Msg second(message(Json{{"id", "b"}, {"from", 2}}));
    const Msg other(message(Json{{"id", "c"}, {"from", 3}}));
    const Msg notice(message(Json{{"id", "d"}, {"kind", "system"}, {"from", 2}}));
    const Msg nextDay(message(Json{{"id", "e"}, {"from", 2}, {"at", "2026-03-12T09:41:00Z"}}));
    // The order is message, context, previous, next. The same sender before it joins, and a
    // different one after it ends the run.
    const BubbleRow middle = buildBubbleRow(second, context, &first, &other);
    EXPECT_TRUE(middle.joinsPrevious);
    EXPECT_FALSE(middle.joinsNext);
    // The notice has the same sender as the message, so it is its kind that breaks the run.
    EXPECT_FALSE(buildBubbleRow(second, context, &notice, nullptr).joinsPrevious);
    // Same sender again, but 10 and 12 March. With two days between them, they fall on different
    // days in every time zone.
    EXPECT_FALSE(buildBubbleRow(nextDay, context, &second, nullptr).joinsPrevious);
    // Without neighbours nothing joins, which is the right result for the first row of a chat.
    EXPECT_FALSE(buildBubbleRow(first, context).joinsPrevious);
}

TEST(BubbleRow, ReactionTexts) {
    // Keyed by member id, one emoji per member, so counting an emoji means counting the members
    // who chose it.
    OrderedMap<QString> reactions;
    reactions.insert("2", kThumbs);
    reactions.insert("1", kHeart);
    reactions.insert("3", kThumbs);
    // The short form writes a number only from 2 upwards, so the thumb has "2" and the heart
    // stands alone. The spoken form below gives the 1 as well.
    EXPECT_EQ(reactionSummary(reactions), kThumbs + "2 " + kHeart);
    EXPECT_EQ(reactionWords(reactions, kHeart), "Reactions: " + kThumbs + " 2, " + kHeart + " 1. Yours: " + kHeart);
    EXPECT_EQ(reactionWords(reactions, std::nullopt), "Reactions: " + kThumbs + " 2, " + kHeart + " 1");
    // An empty string for my own reaction means the same as none: the "Yours" ending is left out
    // instead of being read with nothing after it.
    EXPECT_EQ(reactionWords(reactions, QString()), "Reactions: " + kThumbs + " 2, " + kHeart + " 1");

    OrderedMap<QString> onlyMine;
    onlyMine.insert("1", kThumbs);
    EXPECT_EQ(reactionSummary(onlyMine), kThumbs);
    EXPECT_EQ(reactionWords(onlyMine, kThumbs), "Reactions: " + kThumbs + " 1. Yours: " + kThumbs);

    // On a row, mine is the reaction under my member id.
    const BubbleRow row = rowOf(groupRow(), Json{{"reactions", Json{{"2", kThumbs.toStdString()},
                                                                    {"1", kHeart.toStdString()},
                                                                    {"3", kThumbs.toStdString()}}}});
    EXPECT_EQ(row.reactions, kThumbs + "2 " + kHeart);
    EXPECT_EQ(row.reactionWords, "Reactions: " + kThumbs + " 2, " + kHeart + " 1. Yours: " + kHeart);
    // An entry without an emoji adds nothing, and a value that isn't a map counts as no reactions,
    // so neither leaves an empty chip on the bubble.
    EXPECT_EQ(rowOf(groupRow(), Json{{"reactions", Json{{"2", ""}}}}).reactions, "");
    EXPECT_EQ(rowOf(groupRow(), Json{{"reactions", "broken"}}).reactions, "");
}

}  // namespace
