// The sharing rules of a chat's history, the rows that never travel, how people are named in its lines
// and the cut that keeps a history within its upload limit.
#include <gtest/gtest.h>

#include "core/chat/models.h"
#include "core/session/history_cut.h"
#include "core/session/history_share.h"

namespace {

// The parse result is dereferenced unchecked, so the text has to be valid JSON.
ChatInfo chatOf(const char* text) {
    return ChatInfo(*json::parse(text));
}

}  // namespace

TEST(HistoryShareRules, FirstRefusalWinsAndTheDerivedRulesFollow) {
    struct Case {
        const char* chat;
        const char* refusal;  // "" for none
        // Handing over follows type and role, not the refusal: the owner of a group that is
        // hidden, nameless or disappearing still may. It is denied for a copy, a call link or an
        // announce group, and for a direct chat even with the owner role.
        bool handOver;
        // Offering history to a new member takes a group with history_for_new_members on and no
        // refusal. The disappearing group below has the switch on and still gets false.
        bool offerOnAdd;
    };
    // Several rows break two rules at once to fix the order of the refusals. Hidden comes before
    // an unaccepted request, that before a copy, that before hidden names, those before
    // disappearing messages, and blocked forwarding before blocked saving. Swapping two checks
    // would change the text a row expects.
    const Case cases[] = {
        {R"({"id": 1, "type": "group", "my_role": "owner", "policy": {"history_for_new_members": true}})", "", true, true},
        {R"({"id": 1, "type": "group", "my_role": "owner"})", "", true, false},
        {R"({"id": 1, "type": "group", "my_role": "admin", "policy": {"history_for_new_members": true}})", "", false, true},
        {R"({"id": 1, "type": "direct", "policy": {"history_for_new_members": true}})", "", false, false},
        {R"({"id": 1, "type": "group", "my_role": "owner", "local": {"vault": true}, "request": true})",
         "Hidden chats stay on this device.", true, false},
        {R"({"id": 1, "type": "direct", "request": true, "copy_of": 3})", "Accept the chat first.", false, false},
        {R"({"id": 1, "type": "group", "my_role": "owner", "copy_of": 3, "policy": {"anonymous_names": true}})",
         "This chat's history can't be shared.", false, false},
        {R"({"id": 1, "type": "group", "my_role": "owner", "call_link": true})", "This chat's history can't be shared.",
         false, false},
        {R"({"id": 1, "type": "group", "my_role": "owner", "announce": true})", "This chat's history can't be shared.",
         false, false},
        {R"({"id": 1, "type": "group", "my_role": "owner", "policy": {"anonymous_names": true, "disappearing_seconds": 5}})",
         "Names are hidden in this chat, so its history stays where it is.", true, false},
        {R"({"id": 1, "type": "group", "my_role": "owner", "policy": {"disappearing_seconds": 3600, "history_for_new_members": true}})",
         "Messages in this chat disappear, so its history can't be shared.", true, false},
        {R"({"id": 1, "type": "group", "policy": {"disappearing_seconds": 0, "read_disappear_seconds": 1}})",
         "Messages in this chat disappear, so its history can't be shared.", false, false},
        {R"({"id": 1, "type": "group", "policy": {"forwarding": "blocked", "save_media": "blocked"}})",
         "Forwarding is turned off in this chat, so its history can't be shared.", false, false},
        {R"({"id": 1, "type": "group", "policy": {"save_media": "blocked"}})",
         "Saving is turned off in this chat, so its history can't be shared.", false, false},
        {R"({"id": 1, "type": "direct", "solo": true, "my_role": "owner"})", "", false, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.chat);
        const ChatInfo chat = chatOf(item.chat);
        EXPECT_EQ(HistoryShare::blocked(chat).value_or(QString()), QString::fromUtf8(item.refusal));
        // Checked one way round only: a refusal rules out a copy, but no refusal doesn't yet allow
        // one, because the chat's own copy switch has a say too, as the next test shows.
        if (*item.refusal) {
            EXPECT_FALSE(HistoryShare::canCopy(chat));
        }
        EXPECT_EQ(HistoryShare::canHandOver(chat), item.handOver);
        EXPECT_EQ(HistoryShare::canOfferOnAdd(chat), item.offerOnAdd);
    }
}

// "Others may give a copy of this chat": off (the default), only those who may change the chat's settings
// give copies; "Tell the chat when a copy is given" is on unless set off.
TEST(HistoryShareRules, CopiesFollowTheChatsSwitches) {
    const char* off = "Giving copies is turned off in this chat.";
    // The rows cover how loosely the switches are read. For copy_allowed "1" is on, while "yes"
    // and 0 are off. For copy_notice 0 and "false" are off, "true" is on, and null falls back to
    // the default, which is on.
    const struct {
        const char* chat;
        const char* refusal;  // "" for none
        bool told;
    } cases[] = {
        {R"({"id": 1, "type": "group", "my_role": "member"})", off, true},
        {R"({"id": 1, "type": "group", "my_role": "admin", "policy": {"copy_allowed": false}})", off, true},
        {R"({"id": 1, "type": "group", "my_role": "owner", "can_change_policy": true})", "", true},
        {R"({"id": 1, "type": "direct", "can_change_policy": true, "policy": {"copy_notice": false}})", "", false},
        {R"({"id": 1, "type": "group", "policy": {"copy_allowed": true, "copy_notice": null}})", "", true},
        {R"({"id": 1, "type": "group", "policy": {"copy_allowed": "1", "copy_notice": 0}})", "", false},
        {R"({"id": 1, "type": "group", "policy": {"copy_allowed": "yes", "copy_notice": "false"}})", off, false},
        {R"({"id": 1, "type": "group", "policy": {"copy_allowed": 0, "copy_notice": "true"}})", off, true},
        {R"({"id": 1, "type": "group", "policy": {"copy_allowed": true, "disappearing_seconds": 60}})",
         "Messages in this chat disappear, so its history can't be shared.", true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.chat);
        const ChatInfo chat = chatOf(item.chat);
        EXPECT_EQ(HistoryShare::copyRefused(chat).value_or(QString()), QString::fromUtf8(item.refusal));
        // Here the match is exact, unlike in the test above: copyRefused includes the general
        // refusals as well as the switch, so no text means that a copy may be given.
        EXPECT_EQ(HistoryShare::canCopy(chat), !*item.refusal);
        EXPECT_EQ(HistoryShare::copyTold(chat), item.told);
    }
}

TEST(HistoryShareRules, RowsThatNeverTravel) {
    // The flag says whether the row stays behind. An expiry date does so by being there, even
    // years ahead; rd counts from 1 and not at 0; and a view-once photo is told by the flag inside
    // its media.
    const std::pair<const char*, bool> rows[] = {
        {R"({"id": "a", "kind": "text", "body": "hi"})", false},
        {R"({"id": "a", "kind": "text", "expires": "2030-01-01T00:00:00Z"})", true},
        {R"({"id": "a", "kind": "text", "rd": 1})", true},
        {R"({"id": "a", "kind": "text", "rd": 0})", false},
        {R"({"id": "a", "kind": "photo", "media": {"media_id": "m", "once": true}})", true},
        {R"({"id": "a", "kind": "text", "pending": true})", true},
        {R"({"id": "a", "kind": "text", "failed": true})", true},
        {R"({"id": "a", "kind": "text", "queued": true})", true},
        {R"({"id": "a", "kind": "locked"})", true},
        {R"({"id": "a", "kind": "system", "body": "x"})", true},
    };
    for (const auto& [row, out] : rows) EXPECT_EQ(HistoryShare::leftOut(*json::parse(row)), out) << row;
}

TEST(HistoryShareRules, PeopleInLines) {
    const Json full{{"member_id", 4}, {"display_name", "Ann"}, {"username", "ann"}};
    const Json bare{{"member_id", 5}, {"display_name", ""}, {"username", "bo"}};
    const Json nobody{{"member_id", 6}};
    EXPECT_EQ(HistoryShare::personName(nullptr), "Someone");
    EXPECT_EQ(HistoryShare::personName(&full), "Ann");
    // The second argument is the reader's own member id. A match gives "you" ahead of the display
    // name.
    EXPECT_EQ(HistoryShare::personName(&full, 4), "you");
    // An empty display name counts as missing, so the username is used, with an @ in front.
    EXPECT_EQ(HistoryShare::personName(&bare, 4), "@bo");
    EXPECT_EQ(HistoryShare::personName(&nobody), "Someone");
}

TEST(HistoryCut, KeepsTheNewestRowsAndRepeatsWhileTooLong) {
    // 10,000 rows of 6,000 bytes: 60,000,000 bytes against the 50,331,648 of a bundle.
    constexpr qint64 kRows = 10'000;
    // Notes the argument of each encode call. The leading 0 comes from the test's own first
    // encoding, which it passes in, so what follows are the calls made by the cut.
    QList<qint64> rounds;
    auto encode = [&](qint64 dropped) {
        rounds.append(dropped);
        return QByteArray((kRows - dropped) * 6'000, 'x');
    };
    // 8,388 rows of 6,000 bytes would just fit. The cut keeps 7,969, about 95 percent of that, so
    // 47,814,000 bytes leave some room and a single new encoding is enough.
    const HistoryCut cut = cutToNewest(kRows, HistoryShare::kJsonLimit, encode(0), encode);
    EXPECT_EQ(cut.dropped, 2031);
    EXPECT_EQ(rounds, (QList<qint64>{0, 2031}));

    // A fixed overhead makes the first cut fall short: the cut repeats on the rows still kept.
    rounds.clear();
    // The 500 fixed bytes don't shrink with the rows: 100 rows make 1,500 bytes and 50 make
    // exactly 1,000. A cut by length alone would keep 66 rows, 1,160 bytes, and still be too long.
    auto heavy = [&](qint64 dropped) {
        rounds.append(dropped);
        return QByteArray(500 + (100 - dropped) * 10, 'x');
    };
    const HistoryCut again = cutToNewest(100, 1000, heavy(0), heavy);
    EXPECT_LE(again.bytes.size(), 1000);
    // More than two entries mean that at least two cuts were encoded after the first full one.
    EXPECT_GT(rounds.size(), 2);
    // Nothing fits: the cut stops with no rows left, whatever the length.
    const HistoryCut none = cutToNewest(3, 10, QByteArray(100, 'x'), [](qint64) { return QByteArray(50, 'x'); });
    // The 50 bytes are still over the limit of 10, so a caller can't take the result as fitting;
    // it has to look at the length or at whether rows are left.
    EXPECT_EQ(none.dropped, 3);
}
