// The session's side of the direct-transfer manager: seed announcements and the stored records.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::Reply;

class SessionP2PTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the store goes before the directory its files
    // live in.
    QTemporaryDir dir;
    test::FakeServer server;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;

    void SetUp() override { store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_acc_1"))); }
    void TearDown() override {
        // The store is null if SetUp threw while opening it, and TearDown must not add a crash to
        // that failure.
        if (store) store->close();
    }

    // Each call builds a new session on the same store and key storage, which lets a test see what
    // outlives a session. The caller disposes it before TearDown closes the store.
    std::unique_ptr<Session> makeSession() {
        Account account(server.base(), 1, QStringLiteral("alice"), std::nullopt, 11, QStringLiteral("tok"),
                        QStringLiteral("acc-1"));
        return std::make_unique<Session>(account, std::make_unique<Api>(server.base(), QStringLiteral("tok")),
                                         *store, secure);
    }
};

}  // namespace

TEST_F(SessionP2PTest, APreparedFileIsAnnouncedAndKeptInTheStore) {
    server.on("POST", "/api/v1/p2p/seeds", Reply::json(Json::object()));
    QFile file(dir.filePath("big.bin"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(3000, 'x'));
    file.close();

    QString tid;
    {
        // The first session lives in its own block, so it is disposed and destroyed before the
        // second one reads the store.
        auto session = makeSession();
        const BigFile* prepared = await(session->p2p().prepare(4, "big.bin", file.fileName(), 3000));
        ASSERT_TRUE(prepared);
        // The id is copied because the pointer belongs to the session's manager and must not be
        // used after this block.
        tid = prepared->tid;
        ASSERT_EQ(server.count("POST", "/api/v1/p2p/seeds"), 1);
        // The sender already holds the whole file, so the announcement says complete and gives all
        // 3000 bytes.
        EXPECT_EQ(server.requests("POST", "/api/v1/p2p/seeds")[0].json(),
                  (Json{{"transfer_id", tid}, {"chat_id", 4}, {"complete", true}, {"bytes", 3000}}));
        EXPECT_TRUE(prepared->announced);
        // The stored record equals the one in memory, here already marked as announced.
        EXPECT_EQ(await(store->meta("p2p")), (Json{{"files", Json::array({prepared->toJson()})}}));
        session->dispose();
    }

    auto later = makeSession();
    // The second manager knows nothing of the file until start() has read the stored records, so
    // what byId() finds came through the store.
    await(later->p2p().start());
    const BigFile* loaded = later->p2p().byId(tid);
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->mine);
    EXPECT_EQ(loaded->path, file.fileName());
    later->dispose();
}

TEST_F(SessionP2PTest, DirectLinksUseOnlyStunServersFetchedOnce) {
    server.on("GET", "/api/v1/p2p/ice-servers",
              Reply::json(Json{{"ice_servers",
                                {{{"urls", {"stun:s1.example:3478", "stun:s2.example:3478"}}},
                                 {{"urls", {"stun:s3.example:3478", "turn:t.example:3478"}},
                                  {"username", "u"},
                                  {"credential", "secret"}},
                                 {{"urls", "turn:t.example:3478"}, {"username", "u"}, {"credential", "secret"}}}},
                               {"ttl", 600}}));
    auto session = makeSession();
    // Of three entries one is left. The second goes as a whole, its STUN address included, because
    // it also lists a TURN address; the third has TURN alone, given as a plain string instead of a
    // list.
    const Json expected = Json::array({{{"urls", {"stun:s1.example:3478", "stun:s2.example:3478"}}}});
    // The second and third come from the kept list, which the second must leave as it was.
    EXPECT_EQ(await(session->p2pIce()), expected);
    EXPECT_EQ(await(session->p2pIce()), expected);
    EXPECT_EQ(await(session->p2pIce()), expected);
    // Three calls, one request: the list was kept after the first.
    EXPECT_EQ(server.count("GET", "/api/v1/p2p/ice-servers"), 1);
    session->dispose();
}

TEST_F(SessionP2PTest, AnEmptyListIsKeptButAFailedFetchIsTriedAgain) {
    // The answers are served in order: a 503 first, then a valid but empty list.
    server.onSequence("GET", "/api/v1/p2p/ice-servers",
                      {Reply::json(Json{{"error", "down"}}, 503), Reply::json(Json{{"ice_servers", Json::array()}})});
    auto session = makeSession();
    // The failure reaches the caller as an empty list, not as an exception, so this value alone
    // does not tell it from a real empty answer.
    EXPECT_EQ(await(session->p2pIce()), Json::array());
    EXPECT_EQ(await(session->p2pIce()), Json::array());
    EXPECT_EQ(await(session->p2pIce()), Json::array());
    // Three calls make two requests: the failed one is not kept and is asked again, the empty
    // success is kept and serves the third call.
    EXPECT_EQ(server.count("GET", "/api/v1/p2p/ice-servers"), 2);
    session->dispose();
}
