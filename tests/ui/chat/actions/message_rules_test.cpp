// The rules of the message actions without any screen: the age windows, which entries each menu offers,
// what a reaction pick sends, the toast texts, the forward sheet's second lines, the selection bar, the
// emoji table and the swipe's arithmetic.
#include <gtest/gtest.h>

#include <QTimeZone>

#include "core/base/json.h"
#include "core/chat/models.h"
#include "core/media/transcripts_service.h"
#include "support/spoken.h"
#include "ui/chat/actions/emoji_grid.h"
#include "ui/chat/actions/forward_sheet.h"
#include "ui/chat/actions/mark_notes.h"
#include "ui/chat/actions/message_context_menu.h"
#include "ui/chat/actions/message_menu.h"
#include "ui/chat/actions/reaction_row.h"
#include "ui/chat/actions/selection.h"
#include "ui/chat/actions/swipe_to_reply.h"

namespace {

// Both sides of every age check hang on this one instant: message() counts back from it and the
// tests hand it to menuFlagsOf as the present. Ages are therefore exact to the second, however
// late or slowly the tests run.
const QDateTime kNow = QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

// Member 1 is me and member 2 is the other. The same ids return as my_member in group(), as the
// sender in message() and as the keys of reactions, so they have to change together.
Json members() {
    return Json::array({Json{{"member_id", 1}, {"username", "alice"}, {"you", true}},
                        Json{{"member_id", 2}, {"username", "bea"}}});
}

ChatInfo group(Json extra = Json::object()) {
    Json row{{"id", 40}, {"type", "group"}, {"title", "Allotment crew"}, {"members", members()},
             {"local", Json{{"my_member", 1}}}};
    row.update(extra);
    return ChatInfo(row);
}

// A text message sent secondsAgo before kNow; 3600 gives 11:00:00 on the same day. The time is
// written in whole seconds, which is as fine as the window tests need. extra goes in last, so it
// can turn the row into another kind or empty its body.
Msg message(const char* id, qint64 secondsAgo, bool mine, Json extra = Json::object()) {
    Json row{{"id", id}, {"chat_id", 40}, {"kind", "text"}, {"body", "Seed potatoes are in"},
             {"at", kNow.addSecs(-secondsAgo).toString(Qt::ISODate).toStdString()}, {"from", mine ? 1 : 2}};
    // The key is left out for the other member's messages instead of being set to false.
    if (mine) row["mine"] = true;
    row.update(extra);
    return Msg(row);
}

// Turns a menu into a list that can be compared whole, so a test pins the order as well as the
// contents. An entry with an empty pick is the divider and shows as "|", which lets its place be
// checked too.
QStringList picks(const QList<MenuEntry>& entries) {
    QStringList out;
    for (const MenuEntry& entry : entries) out << (entry.pick.isEmpty() ? QStringLiteral("|") : entry.pick);
    return out;
}

// For entries whose pick stays the same while the wording changes, such as "star" under both Star
// and Unstar.
QStringList labels(const QList<MenuEntry>& entries) {
    QStringList out;
    for (const MenuEntry& entry : entries) out << entry.label;
    return out;
}

}  // namespace

TEST(MessageMenuRules, EditAndDeleteWindowsIncludeTheirLastSecond) {
    const ChatInfo chat = group();
    // With no policy on the chat the edit window is one hour: a message 3600 seconds old can still
    // be edited, one of 3601 cannot.
    EXPECT_TRUE(menuFlagsOf(message("a", 3600, true), chat, kNow).canEdit);
    EXPECT_FALSE(menuFlagsOf(message("a", 3601, true), chat, kNow).canEdit);
    EXPECT_FALSE(menuFlagsOf(message("a", 10, false), chat, kNow).canEdit);  // not mine
    // The chat's policy overrides both defaults. The two windows differ, 60 and 120 seconds, so
    // mixing them up would fail the checks below.
    const ChatInfo tight = group(Json{{"policy", Json{{"edit_window_seconds", 60}, {"delete_window_seconds", 120}}}});
    EXPECT_TRUE(menuFlagsOf(message("a", 60, true), tight, kNow).canEdit);
    EXPECT_FALSE(menuFlagsOf(message("a", 61, true), tight, kNow).canEdit);
    EXPECT_TRUE(menuFlagsOf(message("a", 120, true), tight, kNow).canDeleteForEveryone);
    EXPECT_FALSE(menuFlagsOf(message("a", 121, true), tight, kNow).canDeleteForEveryone);
    // 48 hours by default.
    EXPECT_TRUE(menuFlagsOf(message("a", 172'800, true), chat, kNow).canDeleteForEveryone);
    // 48 hours are 172,800 seconds, so this message is one second too old.
    EXPECT_FALSE(menuFlagsOf(message("a", 172'801, true), chat, kNow).canDeleteForEveryone);
}

// Each message here is five seconds old, so the age window never decides and only the chat type,
// the role, the sender and the kind of row do.
TEST(MessageMenuRules, DeleteForEveryoneByRoleKindAndCallRows) {
    struct Case {
        const char* type;
        const char* role;
        bool mine;
        const char* id;
        bool deleted;
        bool allowed;
    };
    // Admins and owners may delete other people's messages in a group, but the owner role gives no
    // such right in a direct chat. The last two rows are my own messages and are still refused:
    // one because its id marks a call row, the other because it is deleted already.
    const Case cases[] = {
        {"group", "member", true, "m1", false, true},    {"group", "member", false, "m1", false, false},
        {"group", "admin", false, "m1", false, true},    {"group", "owner", false, "m1", false, true},
        {"direct", "owner", false, "m1", false, false},  {"group", "owner", true, "call-7", false, false},
        {"group", "member", true, "m1", true, false},
    };
    for (const Case& c : cases) {
        const ChatInfo chat = group(Json{{"type", c.type}, {"my_role", c.role}});
        const Msg msg = message(c.id, 5, c.mine, c.deleted ? Json{{"kind", "deleted"}, {"body", ""}} : Json::object());
        EXPECT_EQ(menuFlagsOf(msg, chat, kNow).canDeleteForEveryone, c.allowed) << c.type << c.role << c.id;
    }
    EXPECT_TRUE(menuFlagsOf(message("m1", 5, true), group(Json{{"policy", Json{{"disappearing_seconds", 60}}}}), kNow).disappearing);
}

TEST(MessageMenuRules, SheetAndPopupEntriesOfOrdinaryMessages) {
    const ChatInfo chat = group();
    const Msg mine = message("m1", 5, true);
    // The last argument is the preview text. Left empty, as here, the preview is the message's own
    // body.
    const MenuSheetContent sheet = menuSheetOf(mine, chat, menuFlagsOf(mine, chat, kNow), {});
    EXPECT_EQ(sheet.preview, "Seed potatoes are in");
    EXPECT_TRUE(sheet.reactions);
    EXPECT_FALSE(sheet.retry);
    // "edit" is here because the message is mine and five seconds old.
    EXPECT_EQ(picks(sheet.actions), QStringList({"reply", "copy", "forward", "star", "edit", "delete-ask"}));
    EXPECT_TRUE(sheet.rows.isEmpty());  // no "Report" on my own message
    EXPECT_EQ(picks(sheet.more), QStringList({"select", "remind", "info", "wipe"}));
    EXPECT_EQ(sheet.more.last().label, "Mark \"wipe on panic\"");

    // Starred and marked from the start, to show that the labels flip to Unstar and Unmark while
    // the picks stay "star" and "wipe".
    const Msg theirs = message("t1", 5, false, Json{{"star", true}, {"wipe", true}});
    const MenuSheetContent other = menuSheetOf(theirs, chat, menuFlagsOf(theirs, chat, kNow), {});
    EXPECT_EQ(labels(other.actions), QStringList({"Reply", "Copy", "Forward", "Unstar", "Delete"}));
    EXPECT_EQ(picks(other.rows), QStringList({"report"}));
    // Set against my own message above, "private" comes in at the front and "info" drops out.
    EXPECT_EQ(picks(other.more), QStringList({"private", "select", "remind", "wipe"}));
    EXPECT_EQ(other.more.last().label, "Unmark \"wipe on panic\"");
    // The popup is one flat list: "react-more" is an entry of its own, "select" moves up from
    // More, and the divider sets the destructive entries apart. "remind", "wipe" and "private" are
    // left to the sheet.
    EXPECT_EQ(picks(popupEntriesOf(theirs, chat, menuFlagsOf(theirs, chat, kNow))),
              QStringList({"reply", "react-more", "copy", "forward", "star", "select", "|", "delete-ask", "report"}));
    EXPECT_EQ(picks(popupEntriesOf(mine, chat, menuFlagsOf(mine, chat, kNow))),
              QStringList({"reply", "react-more", "copy", "forward", "star", "edit", "select", "|", "delete-ask"}));

    // In a direct chat I may pin, and nobody is replied to privately.
    const ChatInfo direct = group(Json{{"type", "direct"}});
    const MenuSheetContent one = menuSheetOf(theirs, direct, menuFlagsOf(theirs, direct, kNow), {});
    EXPECT_EQ(picks(one.more), QStringList({"select", "remind", "pin", "wipe"}));
    // The new "local" replaces the one from group(), hence my_member again beside the pins.
    const MenuSheetContent pinned = menuSheetOf(theirs, group(Json{{"type", "direct"}, {"local", Json{{"my_member", 1}, {"pins", Json::array({"t1"})}}}}),
                                                MenuFlags{.pinned = true}, {});
    // Index 2 rests on the order checked just above: select, remind, pin.
    EXPECT_EQ(pinned.more[2].label, "Unpin");
}

// The sheet and the popup are checked against the same table, so the two menus cannot drift apart
// on when Transcribe is offered.
TEST(MessageMenuRules, EveryVoiceNoteTheDeviceCanReadOffersTranscribeUntilItIsWrittenOut) {
    // The installed service is shared by the whole process, so it must be taken out again before
    // the test ends or later tests would see it.
    Transcripts::install(std::make_unique<DeviceTranscripts>(std::make_shared<test::ModelEngine>()));
    const ChatInfo chat = group();
    struct Case {
        const char* name;
        Json extra;
        bool offered;
    };
    // The notes differ in kind, in file extension and in whether "tr" already holds the text. Kind
    // and format must both fit: a "file" named talk.m4a is refused although m4a is readable, and a
    // voice note ending in xyz is refused although its kind is right.
    const Case cases[] = {
        {"a note recorded here", Json{{"kind", "voice"}, {"media", {{"name", "voice-note.m4a"}}}}, true},
        {"a note with a voice effect", Json{{"kind", "voice"}, {"media", {{"name", "voice-note.wav"}}}}, true},
        {"a note written out already", Json{{"kind", "voice"}, {"media", {{"name", "voice-note.m4a"}}}, {"tr", "Hi"}}, false},
        {"a deleted note", Json{{"kind", "deleted"}, {"media", {{"name", "voice-note.m4a"}}}}, false},
        {"a file that is no voice note", Json{{"kind", "file"}, {"media", {{"name", "talk.m4a"}}}}, false},
        {"a note of no format read here", Json{{"kind", "voice"}, {"media", {{"name", "note.xyz"}}}}, false},
    };
    for (const Case& c : cases) {
        const Msg note = message("v1", 5, false, c.extra);
        const MenuFlags flags = menuFlagsOf(note, chat, kNow);
        // EXPECT and not ASSERT, so a failing case does not leave the test early and skip the
        // clean-up after the loop.
        EXPECT_EQ(picks(menuSheetOf(note, chat, flags, {}).rows).contains("transcribe"), c.offered) << c.name;
        EXPECT_EQ(picks(popupEntriesOf(note, chat, flags)).contains("transcribe"), c.offered) << c.name;
    }
    Transcripts::install(nullptr);
    EXPECT_FALSE(picks(menuSheetOf(message("v1", 5, false, cases[0].extra), chat, {}, {}).rows).contains("transcribe"))
        << "nothing without a transcription service";
}

TEST(MessageMenuRules, DeletedFailedAndRestrictedMessages) {
    const ChatInfo chat = group();
    // Someone else's deleted message: the preview, Star, Delete, Report; under More only Select and wipe.
    const Msg gone = message("g1", 5, false, Json{{"kind", "deleted"}, {"body", ""}});
    const MenuFlags goneFlags = menuFlagsOf(gone, chat, kNow);
    // The text passed in stands as the preview, since a deleted message has no body left to show.
    const MenuSheetContent deleted = menuSheetOf(gone, chat, goneFlags, QStringLiteral("Deleted message"));
    EXPECT_EQ(deleted.preview, "Deleted message");
    EXPECT_FALSE(deleted.reactions);
    EXPECT_EQ(picks(deleted.actions), QStringList({"star", "delete-ask"}));
    EXPECT_EQ(picks(deleted.rows), QStringList({"report"}));
    EXPECT_EQ(picks(deleted.more), QStringList({"select", "wipe"}));
    // The popup drops "report" here, though the sheet still offers it for the same message.
    EXPECT_EQ(picks(popupEntriesOf(gone, chat, goneFlags)), QStringList({"star", "select", "|", "delete-ask"}));

    // My failed message offers "Try again".
    EXPECT_TRUE(menuSheetOf(message("f1", 5, true, Json{{"failed", true}}), chat, {}, {}).retry);

    // Policies that block forwarding and saving; a big file never offers Save.
    const ChatInfo strict = group(Json{{"policy", Json{{"forwarding", "blocked"}, {"save_media", "blocked"}}}});
    const Msg photo = message("p1", 5, false, Json{{"kind", "image"}, {"body", ""}, {"media", Json{{"id", "x"}}}});
    EXPECT_FALSE(picks(menuSheetOf(photo, strict, {}, {}).actions).contains("forward"));
    EXPECT_FALSE(picks(menuSheetOf(photo, strict, {}, {}).actions).contains("save"));
    EXPECT_FALSE(picks(popupEntriesOf(photo, strict, {})).contains("forward"));
    // The counterpart to the checks above: the same photo with the same empty flags does offer
    // Save in a chat without the policy, so it was the policy that took the entry away.
    EXPECT_TRUE(picks(menuSheetOf(photo, chat, {}, {}).actions).contains("save"));
    const Msg big = message("b1", 5, false, Json{{"kind", "bigfile"}, {"body", ""}, {"media", Json{{"id", "x"}}}});
    EXPECT_FALSE(picks(menuSheetOf(big, chat, {}, {}).actions).contains("save"));

    // A kept message offers "Don't keep" even once the chat stopped disappearing.
    const Msg kept = message("k1", 5, false, Json{{"kept", true}});
    const MenuSheetContent keep = menuSheetOf(kept, chat, menuFlagsOf(kept, chat, kNow), {});
    // ASSERT, because the next line uses the position as an index, and indexOf gives -1 when
    // "keep" is missing.
    ASSERT_TRUE(picks(keep.more).contains("keep"));
    EXPECT_EQ(keep.more[picks(keep.more).indexOf("keep")].label, "Don't keep");
    const ChatInfo going = group(Json{{"policy", Json{{"disappearing_seconds", 60}}}});
    const Msg plain = message("k2", 5, false);
    // Here the message carries no "kept" mark, and the entry comes from the chat's disappearing
    // policy.
    const MenuSheetContent keepNew = menuSheetOf(plain, going, menuFlagsOf(plain, going, kNow), {});
    EXPECT_EQ(keepNew.more[picks(keepNew.more).indexOf("keep")].label, "Keep in chat");

    // A call-log row of mine never offers Info.
    const Msg call = message("call-9", 5, true, Json{{"kind", "callog"}});
    // Info normally belongs to my own messages, so it is the call row that rules it out here.
    EXPECT_FALSE(picks(menuSheetOf(call, chat, menuFlagsOf(call, chat, kNow), {}).more).contains("info"));
}

TEST(MessageMenuRules, PickingMyOwnReactionRemovesIt) {
    const ChatInfo chat = group();
    // Reactions are keyed by member id as a string. Key "1" is mine through my_member, and the
    // heart belongs to the other member.
    const Msg liked = message("r1", 5, false, Json{{"reactions", Json{{"2", "❤️"}, {"1", "👍"}}}});
    EXPECT_EQ(myReactionOn(liked, chat), QStringLiteral("👍"));
    // An empty string is what gets sent to take the reaction back. Picking anything else sends
    // that emoji, even one the other member has already used, as the next line shows.
    EXPECT_EQ(reactionToSend(QStringLiteral("👍"), myReactionOn(liked, chat)), QString());
    EXPECT_EQ(reactionToSend(QStringLiteral("❤️"), myReactionOn(liked, chat)), QStringLiteral("❤️"));
    EXPECT_EQ(reactionToSend(QStringLiteral("👍"), std::nullopt), QStringLiteral("👍"));
    // No reaction of mine is nullopt, kept apart from the empty string that means removal.
    EXPECT_EQ(myReactionOn(message("r2", 5, false), chat), std::nullopt);
    // The heart is two code points, U+2764 and the variation selector U+FE0F. Without the selector
    // the strings would not compare equal.
    EXPECT_EQ(quickReactions().at(1), QString::fromUtf16(u"\u2764\uFE0F"));
}

TEST(MessageMenuRules, ToastTextsAndDeleteTitles) {
    using std::chrono::hours;
    // A single day stays in hours. From two days on, whole multiples of 24 read as days, so 168 /
    // 24 gives 7 days, while 25 hours does not divide evenly and stays in hours.
    EXPECT_EQ(pinNote(true, 1, hours(24)), "Pinned for 24 hours");
    EXPECT_EQ(pinNote(true, 1, hours(168)), "Pinned for 7 days");
    EXPECT_EQ(pinNote(true, 1, hours(720)), "Pinned for 30 days");
    EXPECT_EQ(pinNote(true, 1, hours(48)), "Pinned for 2 days");
    EXPECT_EQ(pinNote(true, 1, hours(25)), "Pinned for 25 hours");
    EXPECT_EQ(pinNote(true, 1, hours(1)), "Pinned for 1 hour");
    EXPECT_EQ(pinNote(true, 3, hours(24)), "3 messages pinned for 24 hours");
    // Unpinning ignores the duration, which may be left out altogether.
    EXPECT_EQ(pinNote(false, 1, hours(24)), "Unpinned");
    EXPECT_EQ(pinNote(false, 2), "2 messages unpinned");
    EXPECT_EQ(starNote(true, 1), "Starred");
    EXPECT_EQ(starNote(false, 4), "4 messages unstarred");
    EXPECT_EQ(deleteManyTitle(3), "Delete 3 messages?");
    // The title keeps the number even for one message, whereas deletedNote(1) drops it.
    EXPECT_EQ(deleteManyTitle(1), "Delete 1 message?");
    EXPECT_EQ(deletedNote(1), "Message deleted");
    EXPECT_EQ(deletedNote(3), "3 messages deleted");
    EXPECT_EQ(deleteDialogText(false), "It goes from this device. The others keep theirs.");
}

TEST(MessageMenuRules, ForwardSheetSecondLines) {
    // The lock wins over the last text, so "hi" from a locked chat does not show in the sheet.
    EXPECT_EQ(forwardLine(ChatInfo(Json{{"id", 1}, {"type", "group"}, {"local", Json{{"lock", true}, {"last_text", "hi"}}}})),
              "Locked chat");
    EXPECT_EQ(forwardLine(ChatInfo(Json{{"id", 1}, {"type", "group"}, {"local", Json{{"last_text", "See you"}}}})), "See you");
    EXPECT_EQ(forwardLine(ChatInfo(Json{{"id", 1}, {"type", "direct"}})), "No messages yet");
    // Without a last text, a group falls back to its member count, and a row that carries no count
    // reads as one member. A direct chat says "No messages yet" instead.
    EXPECT_EQ(forwardLine(ChatInfo(Json{{"id", 1}, {"type", "group"}})), "1 member");
    EXPECT_EQ(forwardLine(ChatInfo(Json{{"id", 1}, {"type", "group"}, {"member_count", 5}})), "5 members");
}

TEST(SelectionRules, BarEntriesFollowWhatIsPicked) {
    const ChatInfo chat = group();
    const Msg mineA = message("a", 50, true);
    const Msg theirsB = message("b", 40, false, Json{{"star", true}});
    const SelectionView one = selectionViewOf({mineA}, chat);
    EXPECT_EQ(one.count, 1);
    EXPECT_TRUE(one.reply && one.copy && one.forward);
    EXPECT_FALSE(one.allStarred);
    // "info" and "options" go with a single picked message; with two picked, only "react" is left
    // of the three.
    EXPECT_EQ(picks(one.more), QStringList({"react", "info", "options"}));

    const SelectionView two = selectionViewOf({mineA, theirsB}, chat);
    EXPECT_FALSE(two.reply);
    EXPECT_EQ(picks(two.more), QStringList({"react"}));
    // One unstarred message is enough to make this false, so the bar offers to star them all.
    EXPECT_FALSE(two.allStarred);
    EXPECT_TRUE(selectionViewOf({theirsB}, chat).allStarred);

    // A deleted message hides Forward; React still acts on the others.
    const Msg gone = message("c", 30, false, Json{{"kind", "deleted"}, {"body", ""}});
    const SelectionView withGone = selectionViewOf({mineA, gone}, chat);
    EXPECT_FALSE(withGone.forward);
    // liveOf leaves out the deleted ones, so of the two picked only mineA remains.
    EXPECT_EQ(liveOf({mineA, gone}).size(), 1);
    EXPECT_FALSE(selectionViewOf({gone}, chat).reply);

    const ChatInfo blocked = group(Json{{"policy", Json{{"forwarding", "blocked"}}}});
    EXPECT_FALSE(selectionViewOf({mineA, theirsB, message("d", 10, true)}, blocked).forward);
    // A chat that is still a request takes no reply, even to a single live message.
    EXPECT_FALSE(selectionViewOf({mineA}, group(Json{{"request", true}})).reply);
    EXPECT_FALSE(picks(selectionViewOf({message("call-1", 5, true)}, chat).more).contains("info"));

    // In a direct chat I may pin; "Unpin" only when every live one is pinned.
    const ChatInfo pins = group(Json{{"type", "direct"}, {"local", Json{{"my_member", 1}, {"pins", Json::array({"a"})}}}});
    // In a direct chat the pin entry comes second, right after "react".
    EXPECT_EQ(selectionViewOf({mineA}, pins).more[1].label, "Unpin");
    // Only "a" is among the pins, so with "b" picked as well the entry goes back to "Pin".
    EXPECT_EQ(selectionViewOf({mineA, theirsB}, pins).more[1].label, "Pin");

    const Msg r1 = message("r1", 5, false, Json{{"reactions", Json{{"1", "👍"}}}});
    const Msg r2 = message("r2", 5, false, Json{{"reactions", Json{{"1", "👍"}, {"2", "😂"}}}});
    EXPECT_EQ(commonReaction({r1, r2}, chat), QStringLiteral("👍"));
    // mineA has no reaction at all, so nothing is common to the two.
    EXPECT_EQ(commonReaction({r1, mineA}, chat), std::nullopt);
}

TEST(EmojiGridRules, GroupsCountsAndColumns) {
    const QList<EmojiGroup>& groups = emojiGroups();
    // ASSERT, because the loop below indexes seven groups.
    ASSERT_EQ(groups.size(), 7);
    // The order matters as much as the numbers: each count belongs to the group at the same index.
    // Adding or removing an emoji means changing its group's count here and the total of 444
    // below.
    const int counts[] = {86, 60, 31, 68, 70, 73, 56};
    int total = 0;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(groups[i].emoji.size(), counts[i]) << groups[i].name.toStdString();
        total += int(groups[i].emoji.size());
    }
    EXPECT_EQ(total, 444);
    // This emoji is stored with its variation selector U+FE0F, and a search without it would not
    // match.
    EXPECT_TRUE(groups[1].emoji.contains(QString::fromUtf16(u"\U0001F590\uFE0F")));
    EXPECT_EQ(EmojiGrid::columnsFor(480), 10);
    // The number of columns is the width over 48, rounded up: 480 / 48 is exactly 10, one pixel
    // more opens an eleventh column, and 47 still gets one.
    EXPECT_EQ(EmojiGrid::columnsFor(481), 11);
    EXPECT_EQ(EmojiGrid::columnsFor(47), 1);
    // These heights fit 55 percent of the given height, held between 280 and 460: 400 would give
    // 220 and is raised, 1000 would give 550 and is cut, and 700 gives 385 as it is.
    EXPECT_EQ(anyReactionSheetHeight(400), 280);
    EXPECT_EQ(anyReactionSheetHeight(1000), 460);
    EXPECT_EQ(anyReactionSheetHeight(700), 385);
}

TEST(SwipeRules, DragsArmAtFortyEightAndStopAtSixtyFour) {
    // The first flag allows the drag to the right that replies, the second the drag to the left
    // that selects.
    SwipeTracker half(true, true);
    EXPECT_FALSE(half.move(30));
    // The icon fades in over the full 64 of travel, not over the 48 that arm the swipe, so at 30
    // it stands at about 0.47.
    EXPECT_NEAR(half.iconOpacity(), 30.0 / 64, 1e-9);
    EXPECT_EQ(half.end(), SwipeTracker::Outcome::None);

    SwipeTracker reply(true, true);
    int ticks = 0;
    // move() takes a step, not a position, and returns true only on the step that arms. The fifth
    // step reaches 50 and ticks; the sixth reaches 60 and stays quiet.
    for (int i = 0; i < 6; ++i) ticks += reply.move(10) ? 1 : 0;  // 60 in steps, one tick at 48
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(reply.dx(), 60);
    EXPECT_TRUE(reply.armed());
    // end() hands over the outcome and puts dx back to 0, so dx and armed() have to be read before
    // it.
    EXPECT_EQ(reply.end(), SwipeTracker::Outcome::Reply);
    EXPECT_EQ(reply.dx(), 0);

    // Back under 48 before letting go disarms it.
    SwipeTracker back(true, true);
    back.move(60);
    // 60 - 20 leaves 40, which is under 48.
    back.move(-20);
    EXPECT_FALSE(back.armed());
    EXPECT_EQ(back.end(), SwipeTracker::Outcome::None);

    // A request chat: no reply to the right, selection to the left, clamped at -64.
    SwipeTracker request(false, true);
    request.move(40);
    EXPECT_EQ(request.dx(), 0);
    // The blocked 40 to the right must not be remembered: 0 - 100 is cut to -64, whereas 40 - 100
    // would have stopped at -60.
    request.move(-100);
    EXPECT_EQ(request.dx(), -64);
    EXPECT_EQ(request.end(), SwipeTracker::Outcome::Select);
    // With neither direction allowed there is nothing to track.
    EXPECT_FALSE(SwipeTracker(false, false).active());
}

