// Chat requests, the user look-up, export refusals, a chat's message list and the display preferences.
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

namespace {

constexpr qint64 kChat = 5;

// Unlike the groups tests, these never reset the server, so request counts add up over a whole
// test.
class SessionLinesTest : public test::SessionHarness {
protected:
    void SetUp() override {
        // Answers the refresh of the chat list that follows accepting, declining and blocking. The
        // list is empty, so chats seen in a test come from addChat().
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        openSession(QStringLiteral("msg_lines"));
    }
    // Keys in extra replace the defaults, and a second call overwrites the same chat 5. The reload
    // at the end brings the session's cached copy in line with the store.
    void addChat(Json extra = Json::object(), Json local = Json::object()) {
        Json chat{{"id", kChat}, {"type", "direct"}};
        chat.update(extra);
        await(store->putChat(kChat, chat));
        if (!local.empty()) await(store->setLocal(kChat, local));
        await(session->loadCachedChats());
    }
    // Dereferences the result unchecked, so the chat must have been loaded before.
    bool cachedRequest() { return session->chatById(kChat)->isRequest(); }
};

TEST_F(SessionLinesTest, AcceptRollsBackWhenTheServerRefusesAndRefreshesWhenItAgrees) {
    addChat(Json{{"request", true}});
    server.on("POST", "/api/v1/chats/5/accept", Reply::json(Json{{"message", "down"}}, 503));
    EXPECT_THROW(await(session->accept(kChat)), ApiException);
    // Checked in the cache and in the store, as the rollback has to reach both.
    EXPECT_TRUE(cachedRequest());
    EXPECT_EQ((*await(store->chat(kChat)))["request"], true);

    server.on("POST", "/api/v1/chats/5/accept", Reply::json(Json::object()));
    server.on("GET", "/api/v1/chats/5", Reply::json(Json{{"chat", {{"id", kChat}, {"type", "direct"}}}}));
    await(session->accept(kChat));
    EXPECT_FALSE(cachedRequest());
    // One in total although accept ran twice: the refused attempt did not refresh.
    EXPECT_EQ(server.count("GET", "/api/v1/chats"), 1);
    EXPECT_EQ(server.count("GET", "/api/v1/chats/5"), 1);
}

TEST_F(SessionLinesTest, DeclineAndBlockChangeNothingLocallyWhenRefused) {
    addChat(Json{{"request", true}});
    server.on("POST", "/api/v1/chats/5/decline", Reply::json(Json::object(), 500));
    EXPECT_THROW(await(session->decline(kChat)), ApiException);
    EXPECT_TRUE(await(store->chat(kChat)).has_value());
    server.on("POST", "/api/v1/chats/5/decline", Reply::json(Json::object()));
    await(session->decline(kChat));
    // Now the chat is gone from the store, whereas the refused attempt above left it there.
    EXPECT_FALSE(await(store->chat(kChat)).has_value());

    server.on("POST", "/api/v1/blocks", Reply::json(Json::object()));
    await(session->block(QStringLiteral("mallory")));
    EXPECT_EQ(server.requests("POST", "/api/v1/blocks")[0].json(), (Json{{"username", "mallory"}}));
    // One refresh for the successful decline and one for the block; the refused decline added
    // none.
    EXPECT_EQ(server.count("GET", "/api/v1/chats"), 2);
}

TEST_F(SessionLinesTest, LookUpAsksForTheBareLowerCaseName) {
    server.on("GET", "/api/v1/users/lookup", Reply::json(Json{{"user", {{"id", 4}}}}));
    // Blanks, the @ at both ends and the capital letter must all go, so "  @Ann@ " is asked for as
    // "ann".
    EXPECT_EQ(await(session->lookupUser(QStringLiteral("  @Ann@ "))), (Json{{"user", {{"id", 4}}}}));
    const QUrlQuery query(server.requests("GET", "/api/v1/users/lookup")[0].query);
    EXPECT_EQ(query.queryItemValue("username"), "ann");
}

TEST_F(SessionLinesTest, ExportRefusalsFollowThePolicy) {
    struct Case {
        Json policy;
        std::optional<QString> refusal;
    };
    // With both settings blocked, the reason about saving is given, so the first row fixes which
    // check comes first.
    const Case cases[] = {
        {Json{{"save_media", "blocked"}, {"forwarding", "blocked"}},
         QStringLiteral("Saving is turned off in this chat, so it can't be exported.")},
        {Json{{"forwarding", "blocked"}},
         QStringLiteral("Forwarding is turned off in this chat, so it can't be exported.")},
        {Json{{"forwarding", "allowed"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        addChat(Json{{"policy", c.policy}});
        EXPECT_EQ(session->exportBlocked(kChat), c.refusal);
    }
    // An unknown chat gives no refusal.
    EXPECT_EQ(session->exportBlocked(404), std::nullopt);
}

TEST_F(SessionLinesTest, MessagesComeOldestFirstWithStoredTranscriptsAndNoneFromAClosedVault) {
    addChat();
    // Stored with the later message first, so the right order below must come from the "at" times
    // and not from the order of writing.
    await(store->putMessage(Json{{"id", "v1"}, {"chat_id", kChat}, {"kind", "voice"}, {"at", "2026-12-17T11:01:00Z"}}));
    await(store->putMessage(Json{{"id", "t1"}, {"chat_id", kChat}, {"kind", "text"}, {"at", "2026-12-17T11:00:00Z"}}));
    await(store->putTranscript("v1", kChat, QStringLiteral("hello there")));
    const QList<Msg> rows = await(session->messages(kChat));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(json::string(rows[0].row(), "id"), "t1");
    // The transcript is stored apart from the message and joined to its row under "tr" on reading.
    EXPECT_EQ(json::string(rows[1].row(), "tr"), "hello there");

    // The rows remain in the store; marking the chat as a vault that was not opened is enough for
    // the session to return none.
    await(store->setLocal(kChat, Json{{"vault", true}}));
    await(session->loadCachedChats());
    EXPECT_TRUE(await(session->messages(kChat)).isEmpty());
}

TEST_F(SessionLinesTest, PreferencesAreStoredAndMirrored) {
    await(session->setThreadsView(true));
    // Setting the view also records that the prompt about it is settled, which is why both are
    // true after one call.
    EXPECT_TRUE(session->threadsView() && session->threadsPrompt());
    EXPECT_EQ(await(store->meta("threads_prompt")), Json(true));
    await(session->setGroupByType(true));
    EXPECT_TRUE(session->groupByType());
    await(session->toggleTypeFold(QStringLiteral("groups")));
    await(session->toggleTypeFold(QStringLiteral("people")));
    // The second toggle of "groups" undoes the first, so just "people" stays folded.
    await(session->toggleTypeFold(QStringLiteral("groups")));
    EXPECT_EQ(session->typeFolds(), QSet<QString>{"people"});
    // The braces make an array with one entry, not a plain string, which is the form the folds are
    // stored in.
    EXPECT_EQ(await(store->meta("type_folds")), (Json{"people"}));
    EXPECT_EQ(await(session->defaultPreset()), "standard");
    await(session->setDefaultPreset(QStringLiteral("ghost")));
    EXPECT_EQ(await(session->defaultPreset()), "ghost");
    EXPECT_TRUE(await(session->linkPreviewsOn()));
    await(session->setLinkPreviews(false));
    EXPECT_FALSE(await(session->linkPreviewsOn()));
    await(session->setReactNotify(false));
    EXPECT_FALSE(await(session->reactNotify()));
}

// The third argument decides whether "@everyone" counts, and the last is my own id: a reply to
// member 3 is highlighted if that id is 3, and not if it is unknown.
TEST(SessionLineMakers, HighlightTakesTheMentionTestAndEveryoneRule) {
    const auto isMe = [](const QString& text) { return text.contains(QStringLiteral("@ann")); };
    EXPECT_TRUE(Session::highlight("text", Json{{"body", "hi @ann"}}, false, isMe, std::nullopt));
    EXPECT_FALSE(Session::highlight("text", Json{{"body", "hi @everyone"}}, false, isMe, std::nullopt));
    EXPECT_TRUE(Session::highlight("text", Json{{"body", "hi @everyone"}}, true, isMe, std::nullopt));
    EXPECT_TRUE(Session::highlight("image", Json{{"reply", {{"from", 3}}}}, false, isMe, 3));
    EXPECT_FALSE(Session::highlight("image", Json{{"reply", {{"from", 3}}}}, false, isMe, std::nullopt));
}

}  // namespace
