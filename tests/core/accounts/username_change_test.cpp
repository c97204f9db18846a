// Username changes: the check and warnings answers, the change request, and the two rename events.
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "core/accounts/username_change.h"
#include "core/chat/aliases.h"
#include "core/chat/models.h"
#include "core/session/event_services.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

namespace {

constexpr qint64 kChat = 5;
const QString kCheck = QStringLiteral("/api/v1/me/username/check");
const QString kChange = QStringLiteral("/api/v1/me/username");
const QString kChats = QStringLiteral("/api/v1/chats");
// The number at the end has to match kChat.
const QString kDetail = QStringLiteral("/api/v1/chats/5");

// Runs a session against the fake server with one group chat in the local store, and feeds rename
// events straight to the service.
class UsernameChangeTest : public test::SessionHarness {
protected:
    void SetUp() override {
        // These replies are registered before the session opens, so that requests made while
        // opening already find them. The chat detail fails on purpose: reloads can be counted, but
        // they don't replace the members stored by addChat().
        server.on("GET", kChats, Reply::json(Json{{"groups", Json::array()}}));
        server.on("GET", kDetail, Reply::json(Json{{"error", "gone"}}, 404));
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        openSession(QStringLiteral("username_change"));
    }
    void TearDown() override {
        // Nicknames are static state and would carry over into the next test. An empty string
        // clears one.
        for (const char* name : {"bob", "bobby"}) Aliases::set(name, "");
        test::SessionHarness::TearDown();
    }

    // Stores a group of three in which alice is the session's own user and bob, member 8, is the
    // one who gets renamed. Only bob has a display name. The order matters: the chat is stored
    // first, then its local marks, and loading last brings both into the session.
    void addChat(qint64 id, Json local = Json::object()) {
        Json chat{{"id", id},
                  {"type", "group"},
                  {"members", Json::array({Json{{"member_id", 7}, {"username", "alice"}, {"you", true}},
                                           Json{{"member_id", 8}, {"username", "bob"}, {"display_name", "Bob B"}},
                                           Json{{"member_id", 9}, {"username", "carol"}}})}};
        await(store->putChat(id, chat));
        if (!local.empty()) await(store->setLocal(id, local));
        await(session->loadCachedChats());
    }
    // Awaits the handler and passes on its result. The tests expect true for member_renamed, even
    // when it writes nothing, and false for username_changed and for unknown types.
    bool event(const char* type, std::optional<qint64> chatId, qint64 eventId, Json payload) {
        return await(usernameChangeFor(*session).event(type, chatId, eventId, std::move(payload)));
    }
    std::vector<Json> rows() { return await(store->messagesOf(kChat)); }
};

// ---- Answers ----

TEST(UsernameCheck, ReadsTheAnswerWithItsDefaults) {
    // An empty answer does not block the user: can_change defaults to true and the rest is simply
    // absent.
    const UsernameCheck empty(Json::object());
    EXPECT_TRUE(empty.canChange());
    EXPECT_FALSE(empty.available().has_value());
    EXPECT_TRUE(empty.suggestions().isEmpty());
    // A date that can't be parsed counts as missing and does not throw.
    EXPECT_FALSE(UsernameCheck(Json{{"next_change_at", "soon"}}).nextChangeAt().has_value());

    const UsernameCheck full(Json{{"can_change", false},
                                  {"next_change_at", "2026-03-05T10:00:00Z"},
                                  {"available", false},
                                  {"message", "Taken"},
                                  {"suggestions", Json::array({"kiwi2", 3})}});
    EXPECT_FALSE(full.canChange());
    EXPECT_EQ(full.nextChangeAt()->toUTC(), QDateTime(QDate(2026, 3, 5), QTime(10, 0), Qt::UTC));
    // available() is optional, so this needs an actual false and would fail on a missing value.
    EXPECT_EQ(full.available(), false);
    EXPECT_EQ(full.message(), "Taken");
    EXPECT_EQ(full.suggestions(), (QStringList{"kiwi2", "3"}));
}

TEST(RenameWarnings, SkipsEntriesThatAreNotObjectsAndListsEachGroupOnce) {
    const RenameWarnings warnings = RenameWarnings::fromJson(
        Json{{"in_kept_groups", Json::array({Json{{"chat_ids", {3, 4}}, {"username", "bob"}}, 7,
                                             Json{{"chat_ids", {4, 9}}, {"username", 12}}, Json::object()})},
             {"safe_people", Json::array({"carol"})}});
    // Of the four entries the bare 7 is dropped, which moves the entry with username 12 to index
    // 1. The empty object stays, with a blank name and no chats.
    ASSERT_EQ(warnings.inKeptGroups.size(), 3);
    EXPECT_EQ(warnings.inKeptGroups[1].username, "12");
    EXPECT_EQ(warnings.inKeptGroups[2].username, "");
    EXPECT_TRUE(warnings.inKeptGroups[2].chatIds.isEmpty());
    // Chats 3, 4 and then 4, 9 give 3, 4, 9: the repeated 4 is listed once, at its first place.
    EXPECT_EQ(warnings.groupIds(), (QList<qint64>{3, 4, 9}));
    EXPECT_EQ(warnings.safePeople, QStringList{"carol"});
    // A missing chat_ids gives an empty list, but one of the wrong type fails the whole answer.
    EXPECT_THROW(RenameWarnings::fromJson(Json{{"in_kept_groups", Json::array({Json{{"chat_ids", "x"}}})}}),
                 std::exception);
}

TEST(RenameTexts, DatesAndLines) {
    // The day has no leading zero and the month is written in full.
    EXPECT_EQ(renameDate(QDate(2026, 3, 5)), "5 March 2026");
    EXPECT_EQ(renameDate(QDate(2027, 12, 31)), "31 December 2027");
    // Without a member, or with an empty display name, the line falls back to the old username
    // with an @.
    EXPECT_EQ(renamedLine(std::nullopt, "bob", "bobby"), "@bob is now @bobby");
    EXPECT_EQ(renamedLine(Member(Json{{"display_name", ""}}), "bob", "bobby"), "@bob is now @bobby");
    EXPECT_EQ(renamedLine(Member(Json{{"display_name", "Bob B"}}), "bob", "bobby"), "Bob B is now @bobby");
    // Only the JSON boolean counts. The text "true" does not.
    EXPECT_FALSE(leftBehind(ChatInfo(Json{{"left_behind", "true"}})));
    EXPECT_TRUE(leftBehind(ChatInfo(Json{{"left_behind", true}})));
}

// ---- Requests ----

TEST_F(UsernameChangeTest, WarningsAskWithTheChatsInOrderAndNothingForNone) {
    // With no chats to leave there is nothing to warn about, so the call returns empty without a
    // request.
    const RenameWarnings none = await(username_change::warnings(*session, {}));
    EXPECT_TRUE(none.inKeptGroups.isEmpty() && none.safePeople.isEmpty());
    EXPECT_EQ(server.count("GET", kCheck), 0);

    server.on("GET", kCheck, Reply::json(Json{{"warnings", {{"safe_people", {"carol"}}}}}));
    const RenameWarnings some = await(username_change::warnings(*session, {12, 4}));
    EXPECT_EQ(some.safePeople, QStringList{"carol"});
    const QUrlQuery query(server.requests("GET", kCheck).last().query);
    // The chats keep the caller's order, 12 before 4, with their position in the key. The query is
    // decoded first because the brackets may be sent percent-encoded.
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded),
              (QList<QPair<QString, QString>>{{"drop_chats[0]", "12"}, {"drop_chats[1]", "4"}}));

    await(username_change::check(*session, QStringLiteral("kiwi")));
    EXPECT_EQ(QUrlQuery(server.requests("GET", kCheck).last().query).queryItemValue("username"), "kiwi");
}

TEST_F(UsernameChangeTest, ChangeSendsTheProofOrThePasswordAndSwitchesToTheAnswersName) {
    struct Case {
        const char* name;
        std::optional<Json> proof;
        Json answer;
        Json body;
        QString result;
    };
    // A given proof replaces the password, and its fields are merged into the body: an empty
    // object adds nothing, and recovery words add recovery_key. Without a proof the password is
    // sent even when empty. The name in the answer wins over the one asked for ("kiwi2" over
    // "kiwi"), and the asked name is used when the answer has none.
    const Case cases[] = {
        {"app-lock proof", Json::object(), Json{{"username", "kiwi2"}, {"left_behind", {kChat}}},
         Json{{"username", "kiwi"}, {"drop_chats", {kChat}}}, "kiwi2"},
        {"no proof, empty password", std::nullopt, Json{{"left_behind", {kChat}}},
         Json{{"username", "kiwi"}, {"drop_chats", {kChat}}, {"password", ""}}, "kiwi"},
        {"recovery words", Json{{"recovery_key", "a b c"}}, Json{{"left_behind", {kChat}}},
         Json{{"username", "kiwi"}, {"drop_chats", {kChat}}, {"recovery_key", "a b c"}}, "kiwi"},
    };
    // The unread count is there so that its removal from a chat left behind can be seen.
    addChat(kChat, Json{{"unread", 3}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", kChange, Reply::json(c.answer));
        QStringList told;
        usernameChangeFor(*session).onRenamed = [&told](QString name) -> QCoro::Task<void> {
            told.append(name);
            co_return;
        };
        // Opening the session and earlier cases may have fetched the list already, so the test
        // compares with the count before the call.
        const int refreshes = server.count("GET", kChats);
        EXPECT_EQ(await(username_change::change(*session, "kiwi", {kChat}, "", c.proof)), c.result);
        EXPECT_EQ(server.requests("POST", kChange).last().json(), c.body);
        EXPECT_EQ(session->account().username(), c.result);
        // Told exactly once, with the name finally taken and not the one asked for.
        EXPECT_EQ(told, QStringList{c.result});
        EXPECT_EQ(server.count("GET", kChats), refreshes + 1);
        const Json local = await(store->chat(kChat)).value_or(Json())["local"];
        // The defaults are the opposite of what is expected, so a key that was never written fails
        // the check.
        EXPECT_EQ(local.value("muted", false), true);
        EXPECT_EQ(local.value("mute_hl", true), false);
        EXPECT_FALSE(local.contains("unread"));
        // Undoes the marks so that the next case has to set them itself.
        await(store->setLocal(kChat, Json{{"muted", nullptr}, {"mute_hl", nullptr}, {"unread", 3}}));
        // The second and third cases both end with "kiwi". Without going back to "alice", the
        // third would start with the name it is meant to switch to.
        session->setAccount(session->account().copyWith({.username = QStringLiteral("alice")}));
    }
}

// ---- Events ----

TEST_F(UsernameChangeTest, OwnRenameToTheCurrentNameOnlyMutesTheChatsLeftBehindAndRefreshes) {
    addChat(kChat);
    int told = 0;
    usernameChangeFor(*session).onRenamed = [&told](QString) -> QCoro::Task<void> {
        ++told;
        co_return;
    };
    const int refreshes = server.count("GET", kChats);
    // The session's user is already "alice", so there is no new name to announce, but the chats
    // left behind still have to be muted and the list fetched again.
    EXPECT_FALSE(event("username_changed", std::nullopt, 1, Json{{"username", "alice"}, {"left_behind", {kChat}}}));
    EXPECT_EQ(told, 0);
    EXPECT_EQ(server.count("GET", kChats), refreshes + 1);
    EXPECT_EQ(await(store->chat(kChat)).value_or(Json())["local"].value("muted", false), true);

    // A name that really differs updates the account and calls onRenamed. A payload without
    // left_behind is accepted.
    EXPECT_FALSE(event("username_changed", std::nullopt, 2, Json{{"username", "alice2"}}));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(session->account().username(), "alice2");
}

TEST_F(UsernameChangeTest, AMemberRenameDeliveredTwiceWritesOneLineAndReloadsTheChat) {
    addChat(kChat);
    const Json payload{{"member_id", 8}, {"username", "bobby"}, {"old_username", "bob"}};
    EXPECT_TRUE(event("member_renamed", kChat, 41, payload));
    // The row id is built from the event id, here "renamed-41", so a second delivery lands on the
    // same row and adds no line.
    EXPECT_TRUE(event("member_renamed", kChat, 41, payload));
    const std::vector<Json> stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], "renamed-41");
    // With no nickname set, the member's display name is used in place of the old username.
    EXPECT_EQ(stored[0]["body"], "Bob B is now @bobby");
    EXPECT_EQ(stored[0]["kind"], "system");
    EXPECT_EQ(stored[0]["mine"], false);
    EXPECT_EQ(stored[0]["status"], 0);
    // Unlike the line, the reload is repeated for each delivery.
    EXPECT_EQ(server.count("GET", kDetail), 2);  // its failure is swallowed
}

TEST_F(UsernameChangeTest, MemberRenamesThatWriteNoLine) {
    struct Case {
        const char* name;
        Json local;
        std::optional<qint64> chatId;
        Json payload;
        int reloads;
    };
    // A vault chat gets no line but is still reloaded. Without a chat id there is nothing to
    // reload, and an empty new name stops the handler before both steps.
    const Case cases[] = {
        {"chat in the vault", Json{{"vault", true}}, kChat, Json{{"username", "bobby"}, {"old_username", "bob"}}, 1},
        {"no chat id", Json::object(), std::nullopt, Json{{"username", "bobby"}, {"old_username", "bob"}}, 0},
        {"empty new name", Json::object(), kChat, Json{{"username", ""}, {"old_username", "bob"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addChat(kChat, c.local);
        const int before = server.count("GET", kDetail);
        EXPECT_TRUE(event("member_renamed", c.chatId, 50, c.payload));
        EXPECT_TRUE(rows().empty());
        EXPECT_EQ(server.count("GET", kDetail), before + c.reloads);
        // addChat() skips setLocal() when the local marks are empty, so the vault mark has to be
        // taken off here or it would stay on for the following cases.
        await(store->setLocal(kChat, Json{{"vault", nullptr}}));
    }
    EXPECT_FALSE(event("something_else", kChat, 51, Json::object()));
}

TEST_F(UsernameChangeTest, TheOldNamesNicknameGoesToTheNewNameOnlyWhenItHasNone) {
    addChat(kChat);
    Aliases::set("bob", "Uncle Bob");
    // The nickname is copied, not moved: "bob" keeps it, since both lookups below give "Uncle
    // Bob". It also comes before the display name "Bob B" in the line.
    EXPECT_TRUE(event("member_renamed", kChat, 60, Json{{"member_id", 8}, {"username", "bobby"}, {"old_username", "bob"}}));
    EXPECT_EQ(Aliases::of(QStringLiteral("bobby")), "Uncle Bob");
    EXPECT_EQ(Aliases::of(QStringLiteral("bob")), "Uncle Bob");
    EXPECT_EQ(await(store->message("renamed-60"))->value("body", ""), "Uncle Bob is now @bobby");

    // A nickname the new name already has is neither overwritten nor passed over: the line says
    // "Robert", although "bob" still has "Uncle Bob". The new event id 61 gives this rename a row
    // of its own.
    Aliases::set("bobby", "Robert");
    EXPECT_TRUE(event("member_renamed", kChat, 61, Json{{"member_id", 8}, {"username", "bobby"}, {"old_username", "bob"}}));
    EXPECT_EQ(Aliases::of(QStringLiteral("bobby")), "Robert");
    EXPECT_EQ(await(store->message("renamed-61"))->value("body", ""), "Robert is now @bobby");
}

}  // namespace
