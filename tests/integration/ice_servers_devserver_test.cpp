// The devserver program's ICE server lists, started as scripts/run starts it with a TURN server beside it
// and without one: calls get the relay with a credential good for the time given, direct transfers only
// its STUN side, and options that do not name a usable relay keep the server from starting.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "core/net/api.h"
#include "support/accounts.h"
#include "support/await.h"
#include "support/devserver_process.h"

namespace {

using test::await;

// The parsed answers of both endpoints for one account, fetched together so that a test can hold
// the relay list against the direct transfer list.
struct Lists {
    Json calls;
    Json p2p;
};

// Asks as the given account, since its token goes into the Api and the relay credential depends on
// who asks. The braced list runs left to right, so the calls answer has arrived before the p2p
// request starts.
Lists listsOf(const test::DevServerProcess& server, const Account& account) {
    Api api(server.base(), account.token());
    return {await(api.get(QStringLiteral("/calls/ice-servers"))),
            await(api.get(QStringLiteral("/p2p/ice-servers")))};
}

class IceServersDevServerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    quint16 turnPort = 0;

    void SetUp() override {
        // Binding to port 0 lets the system pick an unused UDP port. The socket closes when SetUp
        // returns, which frees that port for the relay a test then starts.
        QUdpSocket socket;
        socket.bind(QHostAddress::LocalHost, 0);
        turnPort = socket.localPort();
    }
    // Returns the full path to pass as an option. The QFile closes on return, so the content is on
    // disk before the server process reads it, and the path stays valid as long as the fixture's
    // directory.
    QString file(const QString& name, const QByteArray& content) {
        QFile out(dir.filePath(name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(content);
        return out.fileName();
    }
    QString turnAddress() const { return QStringLiteral("127.0.0.1:%1").arg(turnPort); }
};

TEST_F(IceServersDevServerTest, WithoutATurnServerCallsGetNoServers) {
    test::DevServerProcess server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const Lists lists = listsOf(server, test::signUp(server.base(), QStringLiteral("annie")));
    // Whole objects are compared, so an extra key fails too: calls carry a ttl even with an empty
    // list, p2p carries none.
    EXPECT_EQ(lists.calls, (Json{{"ice_servers", Json::array()}, {"ttl", 3600}}));
    EXPECT_EQ(lists.p2p, (Json{{"ice_servers", Json::array()}}));
}

TEST_F(IceServersDevServerTest,
       WithATurnServerCallsGetItsCredentialForTheTimeGivenAndTransfersOnlyItsStunSide) {
    test::DevServerOptions options;
    // 600 differs from the 3600 seen without options, so the ttl check below shows that the option
    // took effect.
    options.arguments = {QStringLiteral("--turn"),
                         turnAddress(),
                         QStringLiteral("--turn-secret-file"),
                         file(QStringLiteral("secret"), "s3cret\n"),
                         QStringLiteral("--turn-ttl"),
                         QStringLiteral("600")};
    test::DevServerProcess server(options);
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    const Account ann = test::signUp(server.base(), QStringLiteral("annie"));
    // Read before the request, to give the expiry a lower bound.
    const qint64 asked = QDateTime::currentSecsSinceEpoch();
    const Lists lists = listsOf(server, ann);

    // Equality with this object also proves that the STUN entry has no username or credential.
    const Json stun{{"urls", Json::array({QStringLiteral("stun:%1").arg(turnAddress()).toStdString()})}};
    EXPECT_EQ(lists.p2p, (Json{{"ice_servers", Json::array({stun})}}));
    EXPECT_EQ(lists.calls["ttl"], 600);
    const Json& servers = lists.calls["ice_servers"];
    ASSERT_EQ(servers.size(), 2u) << lists.calls.dump();
    EXPECT_EQ(servers[0], stun);
    const Json& turn = servers[1];
    EXPECT_EQ(turn["urls"],
              Json::array({QStringLiteral("turn:%1?transport=udp").arg(turnAddress()).toStdString()}));
    // "<expiry>:<user>", the expiry in seconds since 1970, and the HMAC-SHA1 of it in base64.
    const QString username = QString::fromStdString(turn["username"].get<std::string>());
    // Exactly one colon makes both sections below unambiguous: "1700000600:7" splits into expiry
    // 1700000600 and user 7.
    ASSERT_EQ(username.count(u':'), 1) << username.toStdString();
    EXPECT_EQ(username.section(u':', 1), QString::number(ann.userId()));
    const qint64 expiry = username.section(u':', 0, 0).toLongLong();
    // With asked at 1000, an expiry from 1598 up to 600 past the present second passes; the two
    // seconds are slack.
    EXPECT_GE(expiry, asked + 600 - 2);
    EXPECT_LE(expiry, QDateTime::currentSecsSinceEpoch() + 600);
    const QByteArray credential = QByteArray::fromStdString(turn["credential"].get<std::string>());
    // An SHA-1 digest is 20 bytes. Invalid base64 decodes to nothing here and fails the size
    // check; the digest's value is not compared.
    EXPECT_EQ(QByteArray::fromBase64(credential, QByteArray::AbortOnBase64DecodingErrors).size(), 20);

    // Another person gets a credential of their own.
    const Lists bob = listsOf(server, test::signUp(server.base(), QStringLiteral("bobby")));
    EXPECT_NE(bob.calls["ice_servers"][1]["credential"], turn["credential"]);
}

TEST_F(IceServersDevServerTest, OptionsThatNameNoUsableRelayKeepTheServerFromStarting) {
    const QString secret = file(QStringLiteral("secret"), "s3cret\n");
    const QString empty = file(QStringLiteral("empty"), "\n");
    // Each row has a single defect: no secret file, no port, port 0, a secret file with only a
    // newline, a secret file that does not exist, a lifetime of 0.
    const QStringList cases[] = {
        {QStringLiteral("--turn"), turnAddress()},
        {QStringLiteral("--turn"), QStringLiteral("127.0.0.1"), QStringLiteral("--turn-secret-file"), secret},
        {QStringLiteral("--turn"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--turn-secret-file"),
         secret},
        {QStringLiteral("--turn"), turnAddress(), QStringLiteral("--turn-secret-file"), empty},
        {QStringLiteral("--turn"), turnAddress(), QStringLiteral("--turn-secret-file"),
         dir.filePath("missing")},
        {QStringLiteral("--turn"), turnAddress(), QStringLiteral("--turn-secret-file"), secret,
         QStringLiteral("--turn-ttl"), QStringLiteral("0")},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        test::DevServerOptions options;
        options.arguments = arguments;
        test::DevServerProcess server(options);
        // Tells a refusal from a program that could not be found, which would otherwise satisfy
        // the next check as well.
        EXPECT_TRUE(server.found());
        EXPECT_FALSE(server.started());
    }
}

}  // namespace
