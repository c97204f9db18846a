/*
 * Checks what the rows of the chat list show for a given chat, by building the chat as JSON,
 * wrapping it in ChatInfo, constructing the widget and reading its child widgets by object name.
 * Those names are the contract between the widgets and the tests, so renaming one in a widget
 * breaks the lookups here. Rows that gather several chats take pointers to them, so the tests keep
 * those chats in local variables for as long as the rows live. The last two tests need no session:
 * one covers the sentence about who sent a request, the other the timing of the private sheet's
 * animation and closing it midway.
 */
#include "ui/chats/chat_rows.h"

#include <gtest/gtest.h>

#include <QMessageLogger>
#include <QTest>

#include "core/base/clock.h"
#include "ui/chats/private_sheet.h"
#include "ui/chats/request_facts.h"
#include "ui/kit/bits.h"
#include "ui/kit/text.h"
#include "support/fake_server.h"
#include "support/session_harness.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace {

// A direct chat with Maya (user 7), one of whose members is online when asked.
Json direct(Json extra = {}, bool online = false) {
    Json chat{{"id", 1},
              {"type", "direct"},
              {"other", {{"user_id", 7}, {"username", "maya"}, {"display_name", "Maya Lind"}}},
              {"members", Json::array({Json{{"member_id", 1}, {"you", true}, {"username", "alice"}},
                                       Json{{"member_id", 2}, {"username", "maya"}, {"online", online}}})}};
    // Left out, extra is a null Json and the chat stays as it is. The merge is shallow: a key
    // given in extra replaces the whole value, so passing "members" or "other" drops the defaults
    // under it.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) chat[key] = value;
    return chat;
}

// Has no member_count unless extra gives one, which is a case of its own in the row table.
Json group(Json extra = {}) {
    Json chat{{"id", 2}, {"type", "group"}, {"title", "Weekend hikers"}};
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) chat[key] = value;
    return chat;
}

class ChatRowsTest : public test::SessionHarness {
protected:
    // The theme is built before any row exists, because rows take their colours and fonts from it.
    void SetUp() override {
        buildTheme(false);
        openSession(QStringLiteral("rows"));
    }

    // The text of the row's label, or "-" when the row has none.
    static QString label(QWidget* row, const char* name) {
        // The dash keeps a missing label apart from one that is there but empty;
        // ThreadRowsAndTiles relies on that difference.
        auto* text = row->findChild<RowText*>(QLatin1String(name));
        return text ? text->text() : QStringLiteral("-");
    }
    static bool has(QWidget* row, const char* name) { return row->findChild<QWidget*>(QLatin1String(name)); }
};

}  // namespace

TEST_F(ChatRowsTest, RowTable) {
    // The thread, draft and preview columns hold "-" where the row must not have that label at
    // all, as label() reports it.
    struct Case {
        const char* what;
        Json chat;
        const char* name;
        const char* thread;
        const char* draft;
        const char* preview;
    };
    // The cases fix which text wins: a draft beats the last line, and a lock beats the draft, so a
    // locked chat never shows what was being written. A title appears as a thread only when it
    // differs from the person's name. A group without a count reads "1 member", while a count of 0
    // is taken literally.
    const Case cases[] = {
        {"thread title", direct({{"title", "Flat hunting"}}), "Maya Lind", " · Flat hunting", "-", "Say hello"},
        {"title equal to the name", direct({{"title", "Maya Lind"}}), "Maya Lind", "-", "-", "Say hello"},
        {"draft", direct({{"local", {{"draft", "See you"}, {"last_text", "Hi"}}}}), "Maya Lind", "-", "Draft: ",
         "See you"},
        {"draft of a locked chat", direct({{"local", {{"draft", "See you"}, {"lock", true}}}}), "Maya Lind", "-", "-",
         "Locked chat"},
        {"last line", direct({{"local", {{"last_text", "Hi there"}}}}), "Maya Lind", "-", "-", "Hi there"},
        {"group without a count", group(), "Weekend hikers", "-", "-", "1 member"},
        {"group of none", group({{"member_count", 0}}), "Weekend hikers", "-", "-", "0 members"},
        {"group of one", group({{"member_count", 1}}), "Weekend hikers", "-", "-", "1 member"},
        {"group of six", group({{"member_count", 6}}), "Weekend hikers", "-", "-", "6 members"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChatRow row(*session, ChatInfo(c.chat), false);
        EXPECT_EQ(label(&row, "chat-row-name"), QLatin1String(c.name));
        // The separator dot takes two bytes in UTF-8, so this column needs fromUtf8; QLatin1String
        // would turn it into two characters. The other columns are plain ASCII.
        EXPECT_EQ(label(&row, "chat-row-thread"), QString::fromUtf8(c.thread));
        EXPECT_EQ(label(&row, "chat-row-draft"), QLatin1String(c.draft));
        EXPECT_EQ(label(&row, "chat-row-preview"), QLatin1String(c.preview));
    }
}

TEST_F(ChatRowsTest, MarkedUnreadCountsOneOnItsRowAndNothingInSums) {
    // Marked by hand with no unread count, so the "1" on its badge comes from the mark alone.
    const ChatInfo marked(direct({{"local", {{"marked_unread", true}, {"last_text", "ok"}}}}));
    ChatRow row(*session, marked, false);
    EXPECT_EQ(row.findChild<RowText*>("chat-row-time")->colour(), AppColors::accentInk());
    EXPECT_EQ(row.findChild<RowText*>("chat-row-preview")->font().weight(), QFont::DemiBold);
    ASSERT_TRUE(has(&row, "chat-row-badge"));
    EXPECT_EQ(row.findChild<UnreadBadge*>("chat-row-badge")->text(), QStringLiteral("1"));

    ChatInfo second(direct({{"id", 3}, {"local", {{"unread", 2}}}}));
    PersonRow person(*session, QStringLiteral("Maya Lind"), {&marked, &second}, false);
    // The marked chat adds nothing to the sum: 0 + 2 gives 2, not 3.
    EXPECT_EQ(person.findChild<UnreadBadge*>("person-row-badge")->text(), QStringLiteral("2"));
    EXPECT_EQ(label(&person, "person-row-count"), QStringLiteral("2 threads"));

    // With the marked chat alone the section's unread sum is 0, so it has no badge. The 1 in the
    // heading counts chats, not unread messages.
    ChatTypeHeader onlyMarked(SectionHeader{"people", "People", "person", {&marked}, true});
    EXPECT_FALSE(has(&onlyMarked, "section-badge"));
    EXPECT_EQ(label(&onlyMarked, "section-heading"), QStringLiteral("People · 1"));

    // A read chat: muted time and preview, no badge.
    ChatRow read(*session, ChatInfo(direct({{"local", {{"last_text", "ok"}}}})), false);
    EXPECT_EQ(read.findChild<RowText*>("chat-row-time")->colour(), AppColors::muted());
    EXPECT_FALSE(has(&read, "chat-row-badge"));
}

TEST_F(ChatRowsTest, KindMarksAndOnlineDots) {
    struct Case {
        const char* what;
        Json chat;
        // Empty when the row must have no mark. The loop compares whether a mark is there, not
        // which icon it draws.
        std::optional<Icon> kind;
        bool dot;
    };
    // The dot belongs to direct chats with another person: neither the notes nor a group gets it
    // even with a member online. The kind mark belongs to groups, so a direct call link has none.
    const Case cases[] = {
        {"direct, online", direct({}, true), std::nullopt, true},
        {"direct, away", direct({}, false), std::nullopt, false},
        {"notes", direct({{"solo", true}}, true), std::nullopt, false},
        {"group with someone online", group({{"members", Json::array({Json{{"online", true}}})}}), std::nullopt, false},
        {"call link in a community", group({{"call_link", true}, {"community_id", 4}}), Icon::Call, false},
        {"announcement", group({{"announce", true}}), Icon::Groups, false},
        {"community", group({{"community_id", 4}}), Icon::Groups, false},
        {"family", group({{"family", true}}), Icon::FamilyRestroom, false},
        {"direct call link", direct({{"call_link", true}}), std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChatRow row(*session, ChatInfo(c.chat), false);
        EXPECT_EQ(has(&row, "chat-row-online"), c.dot);
        auto* kind = row.findChild<QWidget*>("chat-row-kind");
        EXPECT_EQ(kind != nullptr, c.kind.has_value());
    }
}

TEST_F(ChatRowsTest, MarksFollowTheChatsState) {
    // A group with no local state is the counterpart: without it, a row that always drew its marks
    // would pass the checks below.
    ChatRow plain(*session, ChatInfo(group()), false);
    EXPECT_FALSE(has(&plain, "chat-row-mark-lock"));
    ChatRow marked(*session,
                   ChatInfo(group({{"local", {{"lock", true}, {"wipe", true}, {"muted", true}, {"pinned", true}}}})),
                   true);
    for (const char* name : {"chat-row-mark-lock", "chat-row-mark-wipe", "chat-row-mark-muted", "chat-row-mark-pinned"})
        EXPECT_TRUE(has(&marked, name)) << name;
    EXPECT_TRUE(marked.selected());
    // The solo flag is what makes a direct chat into notes, with its own avatar and the "just you"
    // label.
    ChatRow notes(*session, ChatInfo(direct({{"solo", true}, {"title", "Notes"}})), false);
    EXPECT_EQ(label(&notes, "chat-row-just-you"), QStringLiteral("just you"));
    EXPECT_TRUE(has(&notes, "chat-row-notes-avatar"));
}

TEST_F(ChatRowsTest, ThreadRowsAndTiles) {
    ThreadRow untitled(ChatInfo(direct({{"local", {{"unread", 3}}}})), false);
    EXPECT_EQ(label(&untitled, "thread-row-title"), QStringLiteral("Thread"));
    // The label exists but is empty; had it been missing, label() would have given "-".
    EXPECT_EQ(label(&untitled, "thread-row-last"), QString());
    EXPECT_TRUE(has(&untitled, "thread-row-badge"));
    ThreadRow titled(ChatInfo(direct({{"title", "Flat hunting"}, {"local", {{"last_text", "Viewing at 5"}}}})), true);
    EXPECT_EQ(label(&titled, "thread-row-title"), QStringLiteral("Flat hunting"));
    EXPECT_EQ(label(&titled, "thread-row-last"), QStringLiteral("Viewing at 5"));

    int taps = 0;
    ChatTile tile(ChatInfo(direct({{"local", {{"last_text", "Hi"}}}})), [&] { ++taps; });
    // The tile is in no layout, so it needs a size of its own: without a position QTest clicks the
    // widget's centre.
    tile.resize(360, ChatTile::kHeight);
    EXPECT_EQ(label(&tile, "chat-tile-name"), QStringLiteral("Maya Lind"));
    EXPECT_EQ(label(&tile, "chat-tile-last"), QStringLiteral("Hi"));
    QTest::mouseClick(&tile, Qt::LeftButton);
    EXPECT_EQ(taps, 1);
}

TEST_F(ChatRowsTest, PicturesOfTheRows) {
    // These two are named because the person row and the section header keep pointers to them;
    // they must outlive the page, which is deleted at the end of the test.
    const ChatInfo maya(direct({{"title", "Flat hunting"}, {"local", {{"unread", 3}, {"last_text", "Viewing at 5"}}}}, true));
    const ChatInfo mayaToo(direct({{"id", 3}, {"local", {{"last_text", "See you"}, {"pinned", true}}}}));
    auto* page = screens::page({
        new ChatRow(*session, maya, false),
        new ChatRow(*session, ChatInfo(group({{"call_link", true}, {"local", {{"draft", "Bring snacks"}, {"muted", true}}}})),
                    true),
        new PersonRow(*session, QStringLiteral("Maya Lind"), {&maya, &mayaToo}, true),
        new ThreadRow(maya, false),
        new ThreadRow(mayaToo, true),
        new ChatTypeHeader(SectionHeader{"people", "People", "person", {&maya, &mayaToo}, true}),
        new ChatTile(mayaToo, [] {}),
    });
    for (QWidget* row : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) (void)row;
    // Each kind of row gets its own kHeight as a minimum, so the page cannot squeeze it below that
    // height in the picture.
    for (auto* row : page->findChildren<ChatRow*>()) row->setMinimumHeight(ChatRow::kHeight);
    for (auto* row : page->findChildren<PersonRow*>()) row->setMinimumHeight(PersonRow::kHeight);
    for (auto* row : page->findChildren<ThreadRow*>()) row->setMinimumHeight(ThreadRow::kHeight);
    for (auto* row : page->findChildren<ChatTypeHeader*>()) row->setMinimumHeight(ChatTypeHeader::kHeight);
    screens::save(page, QStringLiteral("chats-pane-rows"), {420, 600});
    // The rows are children of the page, so this deletes them as well.
    delete page;
}

TEST(RequestFacts, Table) {
    struct Case {
        // nullopt stands for no facts at all and must read the same as an empty object.
        std::optional<Json> map;
        const char* line;
    };
    // Fractions are cut off, not rounded: 2.9 days reads 2 and 1.7 groups reads 1. A negative age
    // counts as today. A number given as a string is not accepted, so "3" leaves the age unknown,
    // while missing groups count as 0.
    const Case cases[] = {
        {Json{{"account_age_days", 0}}, "Account made today · 0 groups in common."},
        {Json{{"account_age_days", 1}, {"groups_in_common", 1}}, "Account 1 day old · 1 group in common."},
        {Json{{"account_age_days", 2.9}, {"groups_in_common", 2}}, "Account 2 days old · 2 groups in common."},
        {Json::object(), "Account age not known · 0 groups in common."},
        {std::nullopt, "Account age not known · 0 groups in common."},
        {Json{{"account_age_days", "3"}, {"groups_in_common", 1.7}}, "Account age not known · 1 group in common."},
        {Json{{"account_age_days", -4}}, "Account made today · 0 groups in common."},
    };
    for (const Case& c : cases) EXPECT_EQ(requestFacts(c.map), QString::fromUtf8(c.line));
}

TEST(PrivateSheetAnimation, IntervalsAndReducedMotion) {
    // Row 4 starts at 0.81 and would end at 1.01, so its end is capped at 1.
    EXPECT_EQ(PrivateSheet::rowInterval(4).first, 0.45 + 0.36);
    EXPECT_EQ(PrivateSheet::rowInterval(4).second, 1.0);  // 1.01 counts as 1
    EXPECT_EQ(PrivateSheet::partProgress(0.1, 0.3, 0.7), 0);
    // Halfway through the interval: (0.5 - 0.3) / (0.7 - 0.3) = 0.5. The division is inexact in
    // floating point, hence the tolerant comparison.
    EXPECT_DOUBLE_EQ(PrivateSheet::partProgress(0.5, 0.3, 0.7), 0.5);
    // Uncapped, this would be (1.0 - 0.81) / 0.2 = 0.95 and the last row would never quite arrive;
    // with the end taken as 1 it is complete.
    EXPECT_EQ(PrivateSheet::partProgress(1.0, 0.81, 1.01), 1);

    // Replaces the static hook, so the outcome does not depend on the machine's own setting. With
    // reduced motion the sheet must stand in its final state as soon as it is shown.
    PrivateSheet::reducedMotion = [] { return true; };
    {
        PrivateSheet sheet;
        sheet.resize(420, 800);
        sheet.show();
        screens::settle();
        EXPECT_EQ(sheet.t(), 1);
        EXPECT_TRUE(sheet.padlockShut());
        EXPECT_FALSE(sheet.animating());
    }
    PrivateSheet::reducedMotion = [] { return false; };

    // Closing in the middle of the animation stops it quietly.
    static QStringList warnings;
    // The static list survives if the test is repeated in the same process, so old messages are
    // dropped first.
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&,
                                                                const QString& text) {
        // The offscreen platform's own notes are not ours.
        if (type >= QtWarningMsg && !text.startsWith(QLatin1String("This plugin does not support"))) warnings << text;
    });
    {
        // On the heap, so that it can be deleted while the animation is still running.
        auto* sheet = new PrivateSheet;
        sheet->show();
        screens::settle();
        test::waitUntil([&] { return sheet->animating(); }, 1000);
        EXPECT_TRUE(sheet->animating()) << sheet->t();
        EXPECT_LT(sheet->t(), 1);
        // The padlock may be shut only from 0.7 of the animation on; before that a shut padlock
        // fails.
        EXPECT_FALSE(sheet->padlockShut() && sheet->t() < 0.7);
        delete sheet;
    }
    // Lets events left over from the deleted sheet run while the handler is still collecting, so a
    // late warning is caught too.
    screens::settle();
    // Restored before the check, so the failure output and later tests use the usual handler
    // again.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}
