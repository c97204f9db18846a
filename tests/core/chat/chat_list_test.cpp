// The chat list's contents: listed chats, filters, name search, order, threads, sections, empty texts and
// the username look-up's memo.
#include "core/chat/chat_list.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "core/chat/chat_search.h"
#include "support/await.h"

namespace {

using test::await;

// A chat row; `at` is the local "last_at" (day of December 2026 and hour), -1 for none.
Json row(qint64 id, const std::string& type = "direct", int day = -1, Json local = Json::object()) {
    // The title carries the id, so tests can search by name: "chat 1" is found in both "chat 1"
    // and "chat 12".
    Json chat{{"id", id}, {"type", type}, {"title", "chat " + std::to_string(id)}};
    // A negative day leaves "last_at" out altogether, which is how a chat without a time is made.
    // Days are zero-padded to two digits, so 3 gives "2026-12-03T10:00:00"; pass 1 to 31 to keep
    // the date valid.
    if (day >= 0)
        local["last_at"] = QStringLiteral("2026-12-%1T10:00:00").arg(day, 2, 10, QChar('0')).toStdString();
    chat["local"] = local;
    return chat;
}
// A direct chat with the person of that user id.
Json with(qint64 id, qint64 userId, int day, Json local = Json::object()) {
    Json chat = row(id, "direct", day, std::move(local));
    // Without a title the name has to come from "other", so chat 3 with user 7 is called "Person
    // 7" and the search "person 7" finds it.
    chat.erase("title");
    chat["other"] = Json{{"user_id", userId},
                         {"username", "user" + std::to_string(userId)},
                         {"display_name", "Person " + std::to_string(userId)}};
    return chat;
}

// The order given here is the order of the input list, not of the expected rows; most tests pass
// chats unsorted so that the sorting shows.
QList<ChatInfo> chatsOf(std::initializer_list<Json> rows) {
    QList<ChatInfo> chats;
    for (const Json& chat : rows) chats.append(ChatInfo(chat));
    return chats;
}

// Needs a row with an integer id, because the optional is dereferenced unchecked; row() writes one
// for every chat built here.
qint64 idOf(const ChatInfo* chat) {
    return *json::optInt(chat->row(), "id");
}

// The rows in a short form: "c5" a chat, "c5*" the selected chat, "p7[3,4]" a person with their chats,
// "p7+[...]" unfolded, "t3" a thread, "s:people(2)" an open section with its chat count, "s:people-(2)"
// a folded one.
QStringList shape(const QList<ChatRowEntry>& rows) {
    QStringList out;
    for (const ChatRowEntry& entry : rows) {
        if (const auto* chat = std::get_if<ChatEntry>(&entry)) {
            out << QStringLiteral("c%1%2").arg(idOf(chat->chat)).arg(chat->selected ? "*" : "");
        } else if (const auto* person = std::get_if<PersonEntry>(&entry)) {
            // The ids keep the order of the entry's own chat list, so an expected "p7[4,3]" also
            // checks how chats are sorted within a person.
            QStringList ids;
            for (const ChatInfo* chat : person->chats) ids << QString::number(idOf(chat));
            out << QStringLiteral("p%1%2[%3]")
                       .arg(person->userId)
                       .arg(person->expanded ? "+" : "")
                       .arg(ids.join(','));
        } else if (const auto* thread = std::get_if<ThreadEntry>(&entry)) {
            out << QStringLiteral("t%1%2").arg(idOf(thread->chat)).arg(thread->selected ? "*" : "");
        } else {
            // Reached only when the three tests above fail. std::get throws on any other
            // alternative, so an entry type added to the variant without a branch here stops the
            // test instead of being printed as a section.
            const auto& header = std::get<SectionHeader>(entry);
            out << QStringLiteral("s:%1%2(%3)")
                       .arg(header.key)
                       .arg(header.open ? "" : "-")
                       .arg(header.chats.size());
        }
    }
    return out;
}

QStringList rowsOf(const QList<ChatInfo>& chats, const ChatListPrefs& prefs = {},
                   const ChatListState& state = {}) {
    // The temporary contents live until the end of this full expression, so the chat pointers in
    // the entries are read in time; what is returned is plain text and points at nothing.
    return shape(ChatListContents(chats, prefs, state).rows());
}

ChatListPrefs threads() {
    ChatListPrefs prefs;
    prefs.threadsView = true;
    return prefs;
}

// Two sort keys are checked: pinned before unpinned, then the newer time first within each group.
// In the second case the pinned days 5, 2 and 1 give c4, c3, c5, and only then come days 21 and
// 20, though both are newer.
TEST(ChatListOrder, NewestFirstWithoutTimeLastAndPinnedAhead) {
    const Json pinned{{"pinned", true}};
    struct Case {
        const char* name;
        QList<ChatInfo> chats;
        QStringList rows;
    };
    const Case cases[] = {
        {"no time sorts as the year 2000, below every chat with one",
         chatsOf({row(1), row(2, "group", 3), row(3, "direct", 9)}),
         {"c3", "c2", "c1"}},
        {"three pinned then the two newer unpinned",
         chatsOf({row(1, "direct", 20), row(2, "group", 21), row(3, "direct", 2, pinned),
                  row(4, "group", 5, pinned), row(5, "direct", 1, pinned)}),
         {"c4", "c3", "c5", "c2", "c1"}},
        {"a pinned chat without time stays among the pinned",
         chatsOf({row(1, "direct", 20), row(2, "group", -1, pinned)}),
         {"c2", "c1"}},
    };
    for (const Case& c : cases) EXPECT_EQ(rowsOf(c.chats), c.rows) << c.name;
}

TEST(ChatListThreads, FoldDirectChatsWithOnePerson) {
    const Json pinned{{"pinned", true}};
    ChatListState unfolded;
    // Unfolding goes by user id and selection by chat id: 7 opens the person, 3 puts the star on
    // one of the threads below.
    unfolded.expandedPeople = {7};
    unfolded.selectedChatId = 3;
    ChatListState named;
    named.query = "person 7";
    // Two direct chats without "other" must not count as sharing a person, or this chat and chat 2
    // would fold into one entry for nobody.
    Json gone = row(6, "direct", 30);  // a deleted account: no "other"
    struct Case {
        const char* name;
        QList<ChatInfo> chats;
        ChatListPrefs prefs;
        ChatListState state;
        QStringList rows;
    };
    // A folded person takes the place of their newest chat: days 5 and 9 with user 7 put p7 ahead
    // of the group of day 7. A pin on one of the folded chats counts neither for the person's
    // place nor inside it: p7 stays below c1 of day 20, and chat 4 of day 9 still precedes the
    // pinned chat 3.
    const Case cases[] = {
        {"off: nothing folds", chatsOf({with(3, 7, 5), with(4, 7, 9)}), {}, {}, {"c4", "c3"}},
        {"two chats with one person sort by the newer",
         chatsOf({with(3, 7, 5), row(5, "group", 7), with(4, 7, 9)}),
         threads(),
         {},
         {"p7[4,3]", "c5"}},
        {"one chat alone stays plain", chatsOf({with(3, 7, 5), with(4, 8, 9)}), threads(), {}, {"c4", "c3"}},
        {"no other person never folds", chatsOf({gone, row(2, "direct", 1)}), threads(), {}, {"c6", "c2"}},
        {"an unfolded person is followed by its threads",
         chatsOf({with(3, 7, 5), row(5, "group", 7), with(4, 7, 9)}),
         threads(),
         unfolded,
         {"p7+[4,3]", "t4", "t3*", "c5"}},
        {"a pinned chat inside a person is not moved",
         chatsOf({row(1, "group", 20), with(3, 7, 5, pinned), with(4, 7, 9), row(2, "group", 2, pinned)}),
         threads(),
         {},
         {"c2", "c1", "p7[4,3]"}},
        {"a search that keeps one of the two gives a plain chat",
         chatsOf({with(3, 7, 5), with(4, 8, 9), row(9, "group", 1)}),
         threads(),
         named,
         {"c3"}},
    };
    for (const Case& c : cases) EXPECT_EQ(rowsOf(c.chats, c.prefs, c.state), c.rows) << c.name;

    // The person shows the name of their newest chat.
    const QList<ChatInfo> chats = chatsOf({with(3, 7, 5), with(4, 7, 9)});
    // The rows from with() have no title, so this name can only come from the "other" object.
    const ChatListContents contents(chats, threads(), {});
    EXPECT_EQ(std::get<PersonEntry>(contents.rows().first()).name, "Person 7");
}

// One set of chats runs through every filter. Chats 6 to 10 are each kept out of "all" for a
// reason of their own: archived, in the vault, left behind, a request, and a request that is also
// archived.
TEST(ChatListFilters, KeepTheirChatsCountAndEmptyTexts) {
    const QList<ChatInfo> chats = chatsOf({
        row(1, "direct", 1),
        row(2, "group", 2, {{"unread", 3}}),
        row(3, "direct", 3, {{"marked_unread", true}, {"fav", true}}),
        row(4, "direct", 4, {{"pinned", true}}),
        [] {
            // row() fills only the "local" object, so flags that belong at the top level of the
            // chat, such as "solo", are added afterwards in a lambda.
            Json solo = row(5, "direct", 5);
            solo["solo"] = true;
            return solo;
        }(),
        row(6, "group", 6, {{"archived", true}, {"unread", 2}}),
        row(7, "direct", 7, {{"vault", true}}),
        [] {
            Json left = row(8, "group", 8);
            left["left_behind"] = true;
            return left;
        }(),
        [] {
            Json asked = row(9, "direct", 9);
            asked["request"] = true;
            return asked;
        }(),
        [] {
            // Both a request and archived: it counts as a request and not as archived, so it
            // raises the request count to 2 while the archived filter and count see chat 6 alone.
            Json asked = row(10, "direct", 10, {{"archived", true}});
            asked["request"] = true;
            return asked;
        }(),
        [] {
            Json left = row(11, "group", 11);
            // The flag is a string here, not a boolean. Only a real true hides the chat, so chat
            // 11 stays in the lists where chat 8 is missing.
            left["left_behind"] = "yes";
            return left;
        }(),
    });
    struct Case {
        QString filter;
        QStringList rows;
        QString empty;
    };
    // Flags combine with the filters: chat 6 has unread messages but is archived, so "unread"
    // omits it, and chat 5 has type direct but is solo, so it falls under "notes" and not
    // "direct". An unknown filter name behaves like "all", in its rows and in its empty text.
    const Case cases[] = {
        {"all",
         {"c4", "c11", "c5", "c3", "c2", "c1"},
         "No chats yet. Click the pencil to start one, or pick \"Just me\" there for notes to yourself."},
        {"unread", {"c3", "c2"}, "No unread chats."},
        {"favs", {"c3"}, "No favourites yet. Right-click a chat to add it."},
        {"groups", {"c11", "c2"}, "No groups yet. Click the pencil to start one."},
        {"direct", {"c4", "c3", "c1"}, "No one-to-one chats yet. Click the pencil to start one."},
        {"notes", {"c5"}, "No notes yet. Click the pencil and pick \"Just me\" to write to yourself."},
        {"pinned", {"c4"}, "No pinned chats. Right-click a chat to pin it."},
        {"archived", {"c6"}, "No archived chats."},
        {"nonsense",
         {"c4", "c11", "c5", "c3", "c2", "c1"},
         "No chats yet. Click the pencil to start one, or pick \"Just me\" there for notes to yourself."},
    };
    for (const Case& c : cases) {
        ChatListState state;
        state.filter = c.filter;
        const ChatListContents contents(chats, {}, state);
        EXPECT_EQ(shape(contents.rows()), c.rows) << c.filter.toStdString();
        EXPECT_EQ(contents.emptyText(), c.empty) << c.filter.toStdString();
        // The counts are checked under every filter because they come from the whole list and must
        // not change with the rows shown.
        EXPECT_EQ(contents.requestCount(), 2);
        EXPECT_EQ(contents.archivedCount(), 1);
    }

    // The archived chip carries its count only when there is one.
    const ChatFilter& archived = chatFilters().last();
    EXPECT_EQ(filterLabel(archived, 1), "Archived (1)");
    EXPECT_EQ(filterLabel(archived, 0), "Archived");
    EXPECT_EQ(filterLabel(chatFilters().first(), 4), "All");
}

TEST(ChatListFilters, NameSearchNarrowsTheFilterAndHasItsOwnEmptyText) {
    const QList<ChatInfo> chats = chatsOf({row(1, "group", 1), row(2, "direct", 2), row(12, "group", 3)});
    struct Case {
        QString filter, query;
        bool searching;
        QStringList rows;
        QString empty;
    };
    const QString all = chatFilters().first().emptyText;
    // Matching ignores case and a leading "@", and works on part of the name, so "CHAT 1" keeps
    // chats 1 and 12. The query narrows the rows even when searching is false, as "nobody" shows;
    // the flag only decides which empty text is given. A query of spaces uses the filter's own
    // text.
    const Case cases[] = {
        {"all", "CHAT 1", true, {"c12", "c1"}, "No chats with that name."},
        {"direct", "chat 1", true, {}, "No chats with that name."},
        {"all", "   ", true, {"c12", "c2", "c1"}, all},  // spaces keep every chat
        {"all", "@chat 2", true, {"c2"}, "No chats with that name."},
        {"all", "nobody", false, {}, all},  // the search text of a closed field
    };
    for (const Case& c : cases) {
        ChatListState state;
        state.filter = c.filter;
        state.query = c.query;
        state.searching = c.searching;
        const ChatListContents contents(chats, {}, state);
        EXPECT_EQ(shape(contents.rows()), c.rows) << c.query.toStdString();
        EXPECT_EQ(contents.emptyText(), c.empty) << c.query.toStdString();
    }
}

TEST(ChatListSections, TypesPrecedenceFoldsAndWhenTheyApply) {
    auto typed = [](qint64 id, const std::string& type, int day, Json server, Json local = Json::object()) {
        Json chat = row(id, type, day, std::move(local));
        // Top-level keys are written over those from row(), so a case can add or replace any of
        // them; values for the "local" object go through the last parameter instead.
        for (auto& [key, value] : server.items()) chat[key] = value;
        return chat;
    };
    struct TypeCase {
        Json chat;
        const char* key;
    };
    // Each case with two matching traits fixes which one wins: pinned over notes, calls over
    // communities, communities over family. A direct chat stays in people even with a call link.
    // Family may be set at the top level or in "local", and an unlisted type such as "channel"
    // lands in groups.
    const TypeCase types[] = {
        {typed(1, "direct", 1, {{"solo", true}}, {{"pinned", true}}), "pinned"},
        {typed(1, "direct", 1, {{"solo", true}}), "notes"},
        {typed(1, "direct", 1, {{"call_link", true}}), "people"},
        {typed(1, "group", 1, {{"call_link", true}, {"community_id", 4}}), "calls"},
        {typed(1, "group", 1, {{"announce", true}, {"family", true}}), "communities"},
        {typed(1, "group", 1, {{"community_id", 4}}), "communities"},
        {typed(1, "group", 1, {{"family", true}}), "family"},
        {typed(1, "group", 1, Json::object(), {{"family", true}}), "family"},
        {typed(1, "channel", 1, Json::object()), "groups"},
    };
    for (const TypeCase& c : types) EXPECT_EQ(chatTypeOf(ChatInfo(c.chat)), c.key) << c.chat.dump();

    // Chat 5 is both solo and pinned, so it fills the pinned section and no notes section appears.
    // Chat 6 is archived, so the family section stays empty and is left out.
    const QList<ChatInfo> chats = chatsOf({
        typed(1, "group", 1, Json::object()),
        typed(2, "direct", 2, {{"other", {{"user_id", 7}}}}),
        typed(3, "direct", 3, {{"other", {{"user_id", 7}}}}),
        typed(4, "group", 4, {{"call_link", true}}),
        typed(5, "direct", 5, {{"solo", true}}, {{"pinned", true}}),
        typed(6, "group", 6, {{"family", true}}, {{"archived", true}}),
    });
    ChatListPrefs byType = threads();
    byType.groupByType = true;
    ChatListPrefs folded = byType;
    folded.typeFolds = {"groups", "pinned"};
    ChatListState oneSpace;
    // A space matches every name, so no chat drops out, yet any non-empty query turns the sections
    // off. The same chats then come as one list, pinned first.
    oneSpace.query = " ";
    ChatListState unread;
    unread.filter = "unread";
    ChatListState all;
    all.filter = "all";
    struct Case {
        const char* name;
        ChatListPrefs prefs;
        ChatListState state;
        QStringList rows;
        QString empty;
    };
    // A header counts chats, not rows: people shows 2 while its only row is the folded p7.
    const Case cases[] = {
        {"sections in table order, empty ones left out, threads folded in people",
         byType,
         all,
         {"s:pinned(1)", "c5", "s:people(2)", "p7[3,2]", "s:groups(1)", "c1", "s:calls(1)", "c4"}},
        {"a folded section keeps its header and count",
         folded,
         all,
         {"s:pinned-(1)", "s:people(2)", "p7[3,2]", "s:groups-(1)", "s:calls(1)", "c4"}},
        {"one space gives a flat list", byType, oneSpace, {"c5", "c4", "p7[3,2]", "c1"}},
        {"another filter gives a flat list", byType, unread, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(rowsOf(chats, c.prefs, c.state), c.rows) << c.name;

    // Every section folded: headers and no rows.
    ChatListPrefs allFolded = byType;
    // This folds the sections without chats too; they still get no header, so four remain.
    for (const ChatSection& section : chatSections()) allFolded.typeFolds.insert(section.key);
    EXPECT_EQ(rowsOf(chats, allFolded, all),
              QStringList({"s:pinned-(1)", "s:people-(2)", "s:groups-(1)", "s:calls-(1)"}));
}

TEST(ChatListThreads, ThePromptIsOfferedOnlyWhenItCanHelp) {
    const QList<ChatInfo> two = chatsOf({with(3, 7, 5), with(4, 7, 9)});
    const QList<ChatInfo> one = chatsOf({with(3, 7, 5), with(4, 8, 9), row(5, "direct", 1)});
    // Two chats with user 7, but one is archived and not in the list, so folding would change
    // nothing and nothing is offered.
    const QList<ChatInfo> archivedTwin = chatsOf({with(3, 7, 5), with(4, 7, 9, {{"archived", true}})});
    ChatListPrefs answered;
    answered.threadsPrompt = true;
    ChatListState searching;
    searching.query = "p";
    ChatListState groups;
    groups.filter = "groups";
    // The same two chats with default prefs and state do get the offer, so each later refusal for
    // them comes from the one setting that differs.
    EXPECT_TRUE(ChatListContents(two, {}, {}).threadsOffered());
    EXPECT_FALSE(ChatListContents(one, {}, {}).threadsOffered());
    EXPECT_FALSE(ChatListContents(archivedTwin, {}, {}).threadsOffered());
    EXPECT_FALSE(ChatListContents(two, threads(), {}).threadsOffered());
    EXPECT_FALSE(ChatListContents(two, answered, {}).threadsOffered());
    EXPECT_FALSE(ChatListContents(two, {}, searching).threadsOffered());
    EXPECT_FALSE(ChatListContents(two, {}, groups).threadsOffered());
}

TEST(ChatListEntries, OutliveTheSessionsNextList) {
    QList<ChatInfo> sessionList = chatsOf({row(1, "group", 1), row(2, "group", 2)});
    const ChatListContents contents(sessionList, {}, {});
    // Replacing an element and then clearing the list would leave entries that pointed into it
    // with a wrong or dangling chat. The entries must therefore refer to chats that the contents
    // keep alive themselves.
    sessionList[0] = ChatInfo(row(9));
    sessionList.clear();
    EXPECT_EQ(shape(contents.rows()), QStringList({"c2", "c1"}));
}

TEST(ChatListSearch, AFoundPersonOpensTheirFirstDirectChat) {
    // This chat and the group below both name user7 and come first in the list, so a look-up that
    // forgot to skip solo chats or groups would return 1 or 2 instead of 4.
    Json notes = with(1, 7, 9);
    notes["solo"] = true;
    Json group = row(2, "group", 8);
    group["other"] = Json{{"username", "user7"}};
    const QList<ChatInfo> chats = chatsOf({notes, group, with(3, 8, 7), with(4, 7, 6), with(5, 7, 5)});
    struct Case {
        QString username;
        std::optional<qint64> chat;
    };
    // Chats 4 and 5 are both with user7, and the one earlier in the list is returned. The
    // comparison is exact, so "User7" finds nothing; lookupName() gives lower-case names.
    for (const Case& c :
         {Case{"user7", 4}, Case{"user8", 3}, Case{"User7", std::nullopt}, Case{"user9", std::nullopt}})
        EXPECT_EQ(directChatWith(chats, c.username), c.chat) << c.username.toStdString();
}

// ---- The username look-up ----

TEST(PersonLookup, NamesThatAreLookedUp) {
    struct Case {
        QString settled;
        std::optional<QString> name;
    };
    // Surrounding spaces and every "@" are dropped, also one inside the name, and letters are
    // lowered before the check. Then 32 characters pass and 33 do not, two are too few, and an
    // inner space or a letter such as "ü" refuses the whole name.
    const Case cases[] = {
        {"@Blue.Fox ", "blue.fox"},           {"  @@a_b9", "a_b9"},     {"ab", std::nullopt},
        {"blue fox", std::nullopt},           {"bl@ue", "blue"},        {QString(33, 'a'), std::nullopt},
        {QString(32, 'a'), QString(32, 'a')}, {"ümlaut", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(lookupName(c.settled), c.name) << c.settled.toStdString();
}

// Wraps the answer in a task of its own, the form that await() is given here. The parameter is
// taken by value so that it lives in the coroutine's frame.
QCoro::Task<std::optional<Json>> take(PersonLookup::Answer answer) {
    co_return co_await answer;
}

QCoro::Task<Json> answerFor(QString name, QStringList* asked) {
    // A QCoro task runs at once up to its first suspension, so the name is recorded by the call
    // itself. That lets a test count the questions without awaiting any answer.
    asked->append(name);
    // The exception is kept in the task and thrown again where it is awaited, so it stands for a
    // failed request, not for a failing call.
    if (name == "gone") throw std::runtime_error("404");
    co_return Json{{"user", {{"username", name.toStdString()}, {"display_name", "Someone"}}},
                   {"you", name == "me.myself"}};
}

TEST(PersonLookup, AsksOncePerChangeOfTheSettledName) {
    struct Case {
        const char* name;
        QStringList settled;
        QStringList asked;
    };
    // Only the latest valid name is remembered: "bob.b" replaces "alice", which then has to be
    // asked for again. An invalid text in between does not clear the memory, and "@Alice " becomes
    // "alice" before it is compared, so it counts as no change.
    const Case cases[] = {
        {"A, B, A asks three times", {"alice", "bob.b", "alice"}, {"alice", "bob.b", "alice"}},
        {"A, invalid, A asks once", {"alice", "al ice", "@Alice "}, {"alice"}},
        {"the same name twice asks once", {"alice", "alice"}, {"alice"}},
        {"nothing valid asks nothing", {"", "x", "a b c"}, {}},
    };
    for (const Case& c : cases) {
        QStringList asked;
        // A new look-up for each case keeps remembered names from leaking into the next one. The
        // list of names is declared first because the lambda holds a reference to it.
        PersonLookup lookup([&asked](QString name) { return answerFor(std::move(name), &asked); });
        for (const QString& settled : c.settled) lookup.personFor(settled);
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

TEST(PersonLookup, GivesNobodyForMyselfAFailureOrNoName) {
    QStringList asked;
    PersonLookup lookup([&asked](QString name) { return answerFor(std::move(name), &asked); });
    // Too short to look up, so there is no answer to await at all. That differs from the names
    // below, which do give an answer, but one that holds nobody.
    EXPECT_FALSE(lookup.personFor("al"));
    auto found = lookup.personFor("@Blue.Fox");
    ASSERT_TRUE(found);
    const std::optional<Json> person = await(take(*found));
    ASSERT_TRUE(person);
    EXPECT_EQ((*person)["user"]["username"], "blue.fox");
    // One name comes back with "you" set and the other throws; the caller sees the same empty
    // result for both and no exception.
    for (const char* nobody : {"me.myself", "gone"}) {
        auto answer = lookup.personFor(nobody);
        ASSERT_TRUE(answer);
        EXPECT_FALSE(await(take(*answer))) << nobody;
    }
}

// ---- Message hits ----

TEST(MessageHits, LeaveOutHiddenLockedAndUnknownChatsAndStopAtFifty) {
    // Only chats 1 and 4 may give hits: 2 is in the vault, 3 is locked, and the rows below also
    // use chat 5, which is not in this list.
    const QList<ChatInfo> chats = chatsOf({row(1, "direct"), row(2, "direct", -1, {{"vault", true}}),
                                           row(3, "group", -1, {{"lock", true}}), row(4, "group")});
    std::vector<Json> rows;
    // Chat ids run 1 to 5 in turn, so two rows in five qualify: 80 of the 200, enough to go past
    // the limit of 50.
    for (int i = 0; i < 200; ++i)
        rows.push_back(Json{{"id", "m" + std::to_string(i)}, {"chat_id", 1 + i % 5}, {"body", "hello"}});
    rows.push_back(Json("not a row"));
    const QList<Json> hits = messageHits(rows, chats);
    ASSERT_EQ(hits.size(), 50);
    QSet<qint64> chatIds;
    for (const Json& hit : hits) chatIds.insert(hit["chat_id"].get<qint64>());
    EXPECT_EQ(chatIds, QSet<qint64>({1, 4}));
    EXPECT_EQ(hits.first()["id"], "m0");
    // Rows m1 and m2 belong to chats 2 and 3 and are skipped, so the second hit is m3, from chat
    // 4.
    EXPECT_EQ(hits[1]["id"], "m3");  // newest first, as the store gave them
    EXPECT_TRUE(messageHits({}, chats).isEmpty());
}

}  // namespace
