// Delivery through the devserver: the real-time endpoint with our client and with an independent one
// (the centrifuge npm package), the sync call's long poll and acknowledgements, and the token route.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <memory>

#include "core/net/api.h"
#include "core/base/json.h"
#include "core/net/realtime.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/fake_server.h"

using std::chrono::milliseconds;

namespace {

// A free coroutine with a pointer parameter, because parameters are copied into the coroutine
// frame while a lambda's captures are not. The Api itself is not kept alive, so it must outlast
// every call that is still waiting.
QCoro::Task<QString> fetchRealtimeToken(Api* api) {
    const Json answer = co_await api->get(QStringLiteral("/realtime/token"));
    co_return json::string(answer, "token");
}

// The values are fixed because the long poll test compares them one by one with what /sync
// returns; only the message id varies.
dev::InboxItem sampleItem(const QString& messageId) {
    dev::InboxItem item;
    item.chatId = 42;
    item.messageId = messageId;
    item.ciphertext = QStringLiteral("mls1:AAAA");
    item.senderMemberId = 7;
    item.sentAt = QStringLiteral("2026-12-17T10:00:00.000Z");
    return item;
}

// The server runs inside the test process, so tests change its state directly and watch the effect
// over real HTTP and WebSocket connections. Both ends make progress only while the event loop
// runs, which is why the tests wait through test::await and test::waitUntil and do not block.
class RealtimeDevServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so addresses must be built from server.port(). A
    // failed assertion here makes gtest skip the test body.
    void SetUp() override { ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString(); }
    // Lets closed connections finish on both sides before the server goes.
    void TearDown() override {
        // Clients are locals of the test body and so are already destroyed at this point; what
        // remains is for the server to notice.
        test::waitUntil([&] { return server.realtime().connectedCount() == 0; });
        // deleteLater() only posts an event. Sending those events now deletes the objects while
        // the server member still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A user with one device, signed in through the API.
    struct Account {
        qint64 userId = 0;
        qint64 deviceId = 0;
        // Held by pointer so that its address stays the same when the Account is moved;
        // connectClient() hands that address to the refresh callback.
        std::unique_ptr<Api> api;
    };
    // Writes the user and the device straight into the server's state and gives the Api the
    // device's token, so no registration or login route is involved.
    Account signUp(const QString& name) {
        dev::User& user = server.state().addUser(name);
        const dev::Device& device =
            server.state().addDevice(user.id, QStringLiteral("PC"), QStringLiteral("linux"));
        return {user.id, device.id,
                std::make_unique<Api>(QStringLiteral("http://127.0.0.1:%1").arg(server.port()),
                                      QString::fromLatin1(device.token))};
    }

    // Both arguments must outlive the returned client: its callbacks keep a reference to received
    // and a pointer to the account's Api. Tests therefore declare them before the client, which is
    // then destroyed first.
    std::unique_ptr<RealtimeClient> connectClient(Account& account, std::vector<Json>& received) {
        const Json answer = test::await(account.api->get(QStringLiteral("/realtime/token")));
        RealtimeOptions options;
        options.url = QUrl(json::string(answer, "url"));
        options.token = json::string(answer, "token");
        Api* api = account.api.get();
        options.refreshToken = [api] { return fetchRealtimeToken(api); };
        auto client = std::make_unique<RealtimeClient>(options);
        // Connected before the client starts, so that no early publication is missed.
        QObject::connect(client.get(), &RealtimeClient::publication,
                         [&received](const Json& data) { received.push_back(data); });
        client->connectToServer();
        // A test may queue items as soon as this returns, so the connection has to be up by then.
        // EXPECT is used because ASSERT cannot return from a function that has a result.
        EXPECT_TRUE(test::waitUntil([&] { return client->state() == RealtimeClient::State::Connected; }));
        return client;
    }

    dev::DevServer server;
};

TEST_F(RealtimeDevServerTest, TokenRouteDescribesTheEndpoint) {
    Account ann = signUp(QStringLiteral("ann"));
    const Json answer = test::await(ann.api->get(QStringLiteral("/realtime/token")));
    EXPECT_EQ(answer.at("enabled"), true);
    EXPECT_EQ(answer.at("url"),
              QStringLiteral("ws://127.0.0.1:%1/connection/websocket").arg(server.port()).toStdString());
    EXPECT_GE(json::string(answer, "token").size(), 40);
    // Each request has to hand out a new token, even for the same device.
    EXPECT_NE(answer.at("token"), test::await(ann.api->get(QStringLiteral("/realtime/token"))).at("token"));

    Api anonymous(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
    EXPECT_THROW(test::await(anonymous.get(QStringLiteral("/realtime/token"))), ApiException);

    // Switched off, the route still answers normally and reports enabled as false, unlike the call
    // without a sign-in above, which throws.
    server.state().realtime().enabled = false;
    EXPECT_EQ(test::await(ann.api->get(QStringLiteral("/realtime/token"))).at("enabled"), false);
}

TEST_F(RealtimeDevServerTest, QueuedItemReachesTheUsersConnectionWithinASecond) {
    Account ann = signUp(QStringLiteral("ann"));
    Account bob = signUp(QStringLiteral("bob"));
    std::vector<Json> annReceived, bobReceived;
    auto annClient = connectClient(ann, annReceived);
    auto bobClient = connectClient(bob, bobReceived);

    QElapsedTimer elapsed;
    elapsed.start();
    server.state().queueItemForUser(ann.userId, sampleItem(QStringLiteral("m1")));
    ASSERT_TRUE(test::waitUntil([&] { return !annReceived.empty(); }, 1000));
    EXPECT_LT(elapsed.elapsed(), 1000);
    // The publication carries nothing of the item itself; it is only a signal, and the content is
    // fetched through /sync.
    EXPECT_EQ(annReceived.front(), Json({{"t", "sync"}}));

    dev::ServerEvent event;
    event.type = QStringLiteral("delivered");
    server.state().queueEventForUser(ann.userId, event);
    ASSERT_TRUE(test::waitUntil([&] { return annReceived.size() == 2; }, 1000));
    // Gives a publication sent to the wrong user time to arrive; checked at once, bob's list could
    // be empty just because nothing had been delivered yet.
    QTest::qWait(100);
    EXPECT_TRUE(bobReceived.empty());
}

TEST_F(RealtimeDevServerTest, UnknownConnectionTokenIsRefusedForGood) {
    Account ann = signUp(QStringLiteral("ann"));
    RealtimeOptions options;
    options.url = QUrl(QStringLiteral("ws://127.0.0.1:%1/connection/websocket").arg(server.port()));
    options.token = QStringLiteral("not-a-token");
    RealtimeClient client(options);
    bool everConnected = false;
    // Records a connection however brief, which the final Disconnected state alone would not
    // reveal.
    QObject::connect(&client, &RealtimeClient::connected, [&] { everConnected = true; });
    client.connectToServer();
    // Close code 3500 "invalid token" forbids reconnecting.
    ASSERT_TRUE(test::waitUntil([&] { return client.state() == RealtimeClient::State::Disconnected; }));
    EXPECT_FALSE(everConnected);
    EXPECT_EQ(server.realtime().connectedCount(), 0);
}

TEST_F(RealtimeDevServerTest, LongPollReturnsTheItemAsSoonAsItIsQueued) {
    Account ann = signUp(QStringLiteral("ann"));
    QElapsedTimer elapsed;
    elapsed.start();
    // Fires while the await below runs the event loop, so the item is queued when the poll has
    // already been waiting for about 300 ms.
    QTimer::singleShot(
        300, [&] { server.state().queueItemForUser(ann.userId, sampleItem(QStringLiteral("m1"))); });
    const Json answer =
        test::await(ann.api->post(QStringLiteral("/sync"), Json{{"wait", 20}}, milliseconds(35000)));
    // The lower bound, with 50 ms of slack, shows that the call was held until the item came. The
    // upper one, far below 20 s, shows that the item ended the wait.
    EXPECT_GE(elapsed.elapsed(), 250);
    EXPECT_LT(elapsed.elapsed(), 3000);
    ASSERT_EQ(answer.at("messages").size(), 1u);
    const Json& item = answer.at("messages").at(0);
    EXPECT_EQ(item.at("chat_id"), 42);
    EXPECT_EQ(item.at("message_id"), "m1");
    EXPECT_EQ(item.at("ciphertext"), "mls1:AAAA");
    EXPECT_EQ(item.at("sender_member_id"), 7);
    EXPECT_EQ(item.at("sent_at"), "2026-12-17T10:00:00.000Z");
    EXPECT_TRUE(answer.at("events").empty());
    EXPECT_FALSE(answer.contains("retry_after"));

    // Unacknowledged items come again; acknowledged ones are gone.
    const Json again = test::await(ann.api->post(QStringLiteral("/sync"), Json{{"wait", 0}}));
    ASSERT_EQ(again.at("messages").size(), 1u);
    // Acknowledging goes by queue_id, not message_id, and takes effect before the answer is put
    // together: the same call already lists nothing.
    const Json acked = test::await(
        ann.api->post(QStringLiteral("/sync"), Json{{"wait", 0}, {"ack", {item.at("queue_id")}}}));
    EXPECT_TRUE(acked.at("messages").empty());
    EXPECT_TRUE(server.state().inbox(ann.deviceId).empty());
}

TEST_F(RealtimeDevServerTest, EventsAreListedUntilAcknowledged) {
    Account ann = signUp(QStringLiteral("ann"));
    dev::ServerEvent event;
    event.type = QStringLiteral("read");
    event.chatId = 42;
    event.payload = {{"message_id", "m1"}};
    server.state().queueEventForUser(ann.userId, event);
    // Makes the answer carry retry_after; in the long poll test, where this is not set, the field
    // is absent.
    server.state().syncRetryAfter = 5;

    const Json answer = test::await(ann.api->post(QStringLiteral("/sync"), Json{{"wait", 20}}));
    ASSERT_EQ(answer.at("events").size(), 1u);
    const Json& listed = answer.at("events").at(0);
    EXPECT_EQ(listed.at("type"), "read");
    EXPECT_EQ(listed.at("chat_id"), 42);
    EXPECT_EQ(listed.at("payload"), Json({{"message_id", "m1"}}));
    EXPECT_FALSE(json::string(listed, "at").isEmpty());
    EXPECT_EQ(answer.at("retry_after"), 5);

    // 999 was not in the listing. An unknown id next to a real one must neither fail the call nor
    // keep the real event from being removed.
    const Json acked = test::await(ann.api->post(
        QStringLiteral("/sync"), Json{{"wait", 0}, {"ack_events", {listed.at("event_id"), 999}}}));
    EXPECT_TRUE(acked.at("events").empty());
}

// --- The devserver process ------------------------------------------------------------------------

// Starts the devserver program with extra arguments; port() is 0 when it did not come up.
class DevServerChild {
public:
    // Blocks until the program prints its address, for about 10 s at most. The port stays 0 if the
    // variable names no executable, the process ends early or the time runs out.
    explicit DevServerChild(const QStringList& extraArguments) {
        const QString program = qEnvironmentVariable("QUILVARET_DEVSERVER");
        if (!QFileInfo(program).isExecutable()) return;
        // Errors go to the test's own error output, so the lines read below are standard output
        // alone.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, QStringList{QStringLiteral("--port"), QStringLiteral("0")} + extraArguments);
        static const QRegularExpression ready(QStringLiteral("^listening on http://127\\.0\\.0\\.1:(\\d+)"));
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && m_process.state() != QProcess::NotRunning) {
            while (m_process.canReadLine())
                if (const auto match = ready.match(QString::fromUtf8(m_process.readLine()));
                    match.hasMatch()) {
                    m_port = quint16(match.captured(1).toUInt());
                    return;
                }
            // Waits in short slices so that the deadline and the state of the process are checked
            // again even when nothing is printed.
            m_process.waitForReadyRead(100);
        }
    }
    ~DevServerChild() {
        // kill() does not wait, so the next line gives the process up to 5 s to be gone before the
        // QProcess member is destroyed.
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    quint16 port() const { return m_port; }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

TEST(RealtimeDevServerProcess, WithoutRealtimeTheLongPollAnswersEmptyAfterTheWait) {
    DevServerChild child({QStringLiteral("--no-realtime")});
    if (!child.port()) GTEST_SKIP() << "the devserver program did not start";
    Api api(QStringLiteral("http://127.0.0.1:%1").arg(child.port()));
    // The server's state is out of reach in another process, so this account is made through the
    // register route and its token goes into a second Api.
    const Json signedUp = test::await(
        api.post(QStringLiteral("/auth/register"), Json{{"username", "carol"},
                                                        {"password", "correct horse"},
                                                        {"password_confirmation", "correct horse"},
                                                        {"age_band", "18+"}}));
    Api carol(api.base(), json::string(signedUp, "token"));
    EXPECT_EQ(test::await(carol.get(QStringLiteral("/realtime/token"))).at("enabled"), false);

    QElapsedTimer elapsed;
    elapsed.start();
    const Json answer = test::await(carol.post(QStringLiteral("/sync"), Json{{"wait", 1}}));
    // Nothing is queued, so the server has to hold the call for the requested second; 100 ms are
    // allowed for timer differences.
    EXPECT_GE(elapsed.elapsed(), 900);
    EXPECT_TRUE(answer.at("messages").empty());
    EXPECT_TRUE(answer.at("events").empty());
}

// --- An independent client --------------------------------------------------------------------------

QString centrifugePeerDir() {
    const QString fromEnv = qEnvironmentVariable("QUILVARET_CENTRIFUGE_PEER_DIR");
    const QString candidates[] = {
        fromEnv,
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../centrifuge-peer")),
        QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/../build/centrifuge-peer"),
    };
    for (const QString& dir : candidates)
        if (!dir.isEmpty() && QFileInfo::exists(dir + "/node_modules/centrifuge/package.json") &&
            QFileInfo::exists(dir + "/node_modules/ws/package.json"))
            return QDir(dir).absolutePath();
    return {};
}

TEST_F(RealtimeDevServerTest, IndependentClientReceivesAPublication) {
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) GTEST_SKIP() << "node is not installed; the real-time interop test is skipped";
    const QString peerDir = centrifugePeerDir();
    if (peerDir.isEmpty())
        GTEST_SKIP() << "the centrifuge npm client is not installed (run scripts/install-centrifuge-peer)";

    Account ann = signUp(QStringLiteral("ann"));
    const Json token = test::await(ann.api->get(QStringLiteral("/realtime/token")));
    QProcess peer;
    // Keeps the peer's errors out of its standard output, which is read as one JSON value per
    // line.
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString script =
        QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/integration/centrifuge_peer.mjs");
    peer.start(node, {script, peerDir, json::string(token, "url"), json::string(token, "token")});

    std::vector<Json> lines;
    // Collects complete lines over repeated calls. It returns true once any line has ever arrived,
    // not only when there is a new one, so later waits also check the count. A line that does not
    // parse is kept as null.
    const auto readLines = [&] {
        while (peer.canReadLine()) lines.push_back(json::parse(peer.readLine().trimmed()).value_or(Json()));
        return !lines.empty();
    };
    ASSERT_TRUE(test::waitUntil(readLines, 15000)) << "the peer said nothing";
    // The item is queued only after this, since the peer must be connected to receive the
    // publication.
    ASSERT_EQ(lines.front().value("event", ""), "connected") << lines.front().dump();

    server.state().queueItemForUser(ann.userId, sampleItem(QStringLiteral("m1")));
    ASSERT_TRUE(test::waitUntil([&] { return readLines() && lines.size() >= 2; }, 10000));
    EXPECT_EQ(lines.at(1).value("event", ""), "publication") << lines.at(1).dump();
    // The channel belongs to the device, although the item was queued for the user.
    EXPECT_EQ(lines.at(1).value("channel", ""), "device:" + std::to_string(ann.deviceId));
    // The peer reports the data as text, so it is compared as a string and not as a JSON object.
    EXPECT_EQ(lines.at(1).value("data", ""), R"({"t":"sync"})");
    // The peer is expected to end by itself after the publication; exit code 0 means that it
    // finished normally.
    ASSERT_TRUE(test::waitUntil([&] { return peer.state() == QProcess::NotRunning; }));
    EXPECT_EQ(peer.exitCode(), 0);
}

}  // namespace
