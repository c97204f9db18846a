// What the chat list asks of the session: the username look-up, the pictures kept per id and version, the
// display preferences and the message search.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "core/chat/chat_search.h"
#include "core/net/api.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"

namespace {

using test::await;
using test::Reply;

class SessionListTest : public test::SessionHarness {
protected:
    void SetUp() override { openSession(QStringLiteral("msg_list")); }
};

// The handle comes in by value, so the coroutine frame keeps its own copy while suspended; a
// reference to a temporary such as the result of session->avatar() could dangle.
QCoro::Task<QByteArray> bytesOf(SharedResult<QByteArray> result) {
    co_return co_await result;
}

QCoro::Task<QList<Json>> hitsOf(SharedResult<QList<Json>> result) {
    co_return co_await result;
}

TEST_F(SessionListTest, LooksUpAUsernameTrimmedWithoutAtInLowerCase) {
    server.on(
        "GET", "/api/v1/users/lookup",
        Reply::json(Json{{"user", {{"username", "blue.fox"}, {"display_name", "Blue"}}}, {"you", false}}));
    // Spaces, the leading @ and capitals all have to go: "  @Blue.Fox " is asked for as blue.fox,
    // which the recorded query shows below.
    const Json answer = await(session->lookupUser(QStringLiteral("  @Blue.Fox ")));
    EXPECT_EQ(answer["user"]["display_name"], "Blue");
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests()[0].query, "username=blue.fox");

    // Registering the route again replaces its answer, so the same call now meets a 404 and throws
    // instead of returning an empty value.
    server.on("GET", "/api/v1/users/lookup", Reply::json(Json{{"error", "No such user"}}, 404));
    EXPECT_THROW(await(session->lookupUser(QStringLiteral("nobody"))), ApiException);
}

TEST_F(SessionListTest, APictureIsFetchedOncePerIdAndVersionAndAFailureStays) {
    Reply slow = Reply::raw("picture-7", 200, "image/png");
    // The delay keeps the first download open while the loop below asks for the same picture.
    slow.delayMs = 30;
    server.on("GET", "/api/v1/users/7/avatar", slow);
    server.on("GET", "/api/v1/users/8/avatar", Reply::empty(404));
    server.on("GET", "/api/v1/chats/7/avatar", Reply::raw("group-7"));

    // A hundred avatars asking while the first download is still on its way.
    QList<SharedResult<QByteArray>> asked;
    // Nothing is awaited in this loop, so the calls pile up on one unfinished request; the next
    // loop reads each result.
    for (int i = 0; i < 100; ++i) asked.append(session->avatar(7, 3));
    for (const SharedResult<QByteArray>& result : asked) EXPECT_EQ(await(bytesOf(result)), "picture-7");
    EXPECT_EQ(await(bytesOf(session->avatar(7, 3))), "picture-7");
    // The last call came after the download had finished, so 101 calls and one request cover both
    // sharing in flight and keeping the result.
    EXPECT_EQ(server.count("GET", "/api/v1/users/7/avatar"), 1);

    // A new version is a new picture.
    EXPECT_EQ(await(bytesOf(session->avatar(7, 4))), "picture-7");
    // The count runs over the whole test: one request for version 3 and one for version 4, both on
    // the same path.
    EXPECT_EQ(server.count("GET", "/api/v1/users/7/avatar"), 2);

    // A failed download gives no bytes and is not tried again.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(await(bytesOf(session->avatar(8, 1))).isEmpty());
    // These calls ran one after another, so the single request proves that the empty result itself
    // was kept, not merely shared while under way.
    EXPECT_EQ(server.count("GET", "/api/v1/users/8/avatar"), 1);

    // A chat's picture is kept apart from the person with the same id and version.
    EXPECT_EQ(await(bytesOf(session->chatAvatar(7, 3))), "group-7");
    EXPECT_EQ(await(bytesOf(session->chatAvatar(7, 3))), "group-7");
    EXPECT_EQ(server.count("GET", "/api/v1/chats/7/avatar"), 1);
}

TEST_F(SessionListTest, DisplayPreferencesAreKeptInTheMetaTable) {
    auto meta = [this](const char* key) { return await(store->meta(QString::fromLatin1(key))); };

    await(session->threadsPromptSeen());
    EXPECT_TRUE(session->threadsPrompt());
    EXPECT_FALSE(session->threadsView());
    EXPECT_EQ(meta("threads_prompt"), Json(true));
    // A key that was never written reads as nullopt, which differs from a stored false; the false
    // from threadsView() above is thus a default.
    EXPECT_EQ(meta("threads_view"), std::nullopt);

    await(session->setThreadsView(true));
    EXPECT_TRUE(session->threadsView());
    EXPECT_EQ(meta("threads_view"), Json(true));

    await(session->setGroupByType(true));
    EXPECT_TRUE(session->groupByType());
    EXPECT_EQ(meta("group_by_type"), Json(true));

    await(session->toggleTypeFold("people"));
    await(session->toggleTypeFold("groups"));
    EXPECT_EQ(session->typeFolds(), QSet<QString>({"people", "groups"}));
    // The folds are a set without order in memory but are stored sorted: "groups" comes first
    // although "people" was toggled first.
    EXPECT_EQ(meta("type_folds"), Json::array({"groups", "people"}));
    // A second toggle takes the type out again and leaves the other fold alone.
    await(session->toggleTypeFold("people"));
    EXPECT_EQ(session->typeFolds(), QSet<QString>({"groups"}));
    EXPECT_EQ(meta("type_folds"), Json::array({"groups"}));
}

TEST_F(SessionListTest, MessageSearchShowsHitsOfVisibleChatsOnly) {
    await(store->putChat(1, Json{{"id", 1}, {"type", "direct"}, {"title", "one"}}));
    await(store->putChat(2, Json{{"id", 2}, {"type", "group"}, {"title", "two"}}));
    await(store->setLocal(2, Json{{"lock", true}}));
    await(store->putChat(3, Json{{"id", 3}, {"type", "group"}, {"title", "three"}}));
    await(store->setLocal(3, Json{{"vault", true}}));
    // Message i goes to chat 1 + i, so m0 to m3 land in chats 1 to 4, and chat 4 was never stored.
    // Each body matches the search, so the chat alone decides which hits remain.
    for (int i = 0; i < 4; ++i)
        await(store->putMessage(Json{{"id", "m" + std::to_string(i)},
                                     {"chat_id", 1 + i},
                                     {"body", i == 0 ? "Hello there" : "hello again"},
                                     {"at", "2026-12-1" + std::to_string(i) + "T10:00:00Z"}}));
    // The chats and their flags were written straight to the store, so the session has to load
    // them before it can judge visibility.
    await(session->loadCachedChats());

    // Trimmed, " h " is one character, too short to start a search at all, while " HE " leaves two
    // and matches without regard to case.
    EXPECT_FALSE(searchMessages(*session, QStringLiteral(" h ")));
    const auto search = searchMessages(*session, QStringLiteral(" HE "));
    ASSERT_TRUE(search);
    const QList<Json> hits = await(hitsOf(*search));
    ASSERT_EQ(hits.size(), 1);  // chat 2 is locked, 3 hidden, 4 unknown
    EXPECT_EQ(hits[0]["id"], "m0");
    EXPECT_EQ(hits[0]["chat_id"], 1);
}

}  // namespace
