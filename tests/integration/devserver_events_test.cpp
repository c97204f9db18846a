// The local server's receipts, activity, presence, look-up, blocks and wipe routes, called directly: what
// they refuse, and which typed events they queue for whom; and request bodies it cannot take.
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "core/net/api.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;

// One device of an account together with an Api that carries its token. Two of these may share a
// userId, which is how an account with a second device is set up.
struct Person {
    qint64 userId = 0;
    qint64 deviceId = 0;
    std::unique_ptr<Api> api;
};

class DevServerEventsTest : public ::testing::Test {
protected:
    dev::DevServer server;

    // Port 0 lets the system pick a free port, so base() is right only after this has run.
    void SetUp() override { ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString(); }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }

    // With userId left at 0 a new account is added under the name. With an id given, the name is
    // not used and the account just gains another device. Both go straight into the server's
    // state, without the sign-up routes.
    Person person(const QString& name, qint64 userId = 0) {
        Person p;
        p.userId = userId ? userId : server.state().addUser(name).id;
        dev::Device& device = server.state().addDevice(p.userId, QStringLiteral("PC"), QStringLiteral("linux"));
        p.deviceId = device.id;
        p.api = std::make_unique<Api>(base(), QString::fromLatin1(device.token));
        return p;
    }
    // Looking at the queue takes nothing out of it, so expectations within a test add up: an event
    // seen once is still listed in later checks.
    QStringList types(const Person& p) {
        QStringList out;
        for (const dev::ServerEvent& event : server.state().events(p.deviceId)) out << event.type;
        return out;
    }
    // Any success counts as 200. Exceptions other than ApiException pass through and fail the
    // test.
    int status(QCoro::Task<Json> task) {
        try {
            await(std::move(task));
            return 200;
        } catch (const ApiException& error) {
            return error.status();
        }
    }
};

TEST_F(DevServerEventsTest, ReadReceiptsComeFromMembersOnceAndRespectTheReadersSetting) {
    Person ann = person("ann");
    Person bob = person("bob");
    Person eve = person("eve");
    const qint64 chat = server.state().addChat("group", "G", ann.userId, {bob.userId}).id;
    const Json posted = await(ann.api->post(QStringLiteral("/chats/%1/messages").arg(chat),
                                            Json{{"ciphertext", "x"}, {"client_id", "c1"}}));
    const std::string id = posted["message_id"];

    // Eve is outside the chat and Ann wrote the message. Both requests must still succeed, since
    // await would throw on a refusal.
    await(eve.api->post("/messages/read", Json{{"message_ids", {id}}}));
    await(ann.api->post("/messages/read", Json{{"message_ids", {id}}}));
    EXPECT_TRUE(types(ann).isEmpty()) << "neither an outsider nor the sender tells a read";
    // The number 5 among the ids neither fails the request nor keeps the message beside it from
    // being counted.
    await(bob.api->post("/messages/read", Json{{"message_ids", {id, 5}}}));
    // The same read told again, this time through /sync, must not queue a second event.
    await(bob.api->post("/sync", Json{{"wait", 0}, {"read", {id}}}));
    ASSERT_EQ(types(ann), QStringList{"read"});
    // Bob is the one reader counted, while member_count takes in the sender too: 1 of 2.
    EXPECT_EQ(server.state().events(ann.deviceId).front().payload,
              (Json{{"message_id", id}, {"read_count", 1}, {"member_count", 2}}));
    EXPECT_EQ(status(bob.api->post("/messages/read", Json{{"message_ids", "x"}})), 422);

    server.state().user(bob.userId)->readReceipts = false;
    // A fresh message is needed: Bob has already read the first one, so reading it again would
    // queue nothing whatever his setting.
    const Json second = await(ann.api->post(QStringLiteral("/chats/%1/messages").arg(chat),
                                            Json{{"ciphertext", "y"}, {"client_id", "c2"}}));
    await(bob.api->post("/messages/read", Json{{"message_ids", {second["message_id"]}}}));
    EXPECT_EQ(types(ann), QStringList{"read"}) << "read receipts turned off tell nothing";
}

TEST_F(DevServerEventsTest, ActivityAndPresenceReachTheOtherMembersOnly) {
    Person ann = person("ann");
    Person bob = person("bob");
    const qint64 chat = server.state().addChat("direct", "", ann.userId, {bob.userId}).id;
    const QString path = QStringLiteral("/chats/%1/activity").arg(chat);
    EXPECT_EQ(status(bob.api->post(path, Json{{"activity", "dancing"}, {"on", true}})), 422);
    // The activity is a known one here; what gets this refused is the missing "on".
    EXPECT_EQ(status(bob.api->post(path, Json{{"activity", "typing"}})), 422);
    await(bob.api->post(path, Json{{"activity", "recording"}, {"on", true}}));
    // A single event also shows that the two refused posts queued nothing.
    ASSERT_EQ(types(ann), QStringList{"activity"});
    EXPECT_EQ(server.state().events(ann.deviceId).front().payload["activity"], "recording");
    EXPECT_TRUE(types(bob).isEmpty());

    // The first value seen tells nobody; a change does.
    bob.api->alwaysBackground = true;
    // Bob's posts above gave the server its first value for him, so this request is the change. An
    // ordinary route is enough to bring it about.
    await(bob.api->get("/me"));
    EXPECT_EQ(types(ann), (QStringList{"activity", "presence"}));
    // New events go to the end of the queue, so the presence event is at the back, behind the
    // activity.
    const Json payload = server.state().events(ann.deviceId).back().payload;
    EXPECT_EQ(payload["online"], false);
    EXPECT_TRUE(payload.contains("last_seen_at"));
}

TEST_F(DevServerEventsTest, LookUpBlocksAndWipesCheckTheirInput) {
    Person ann = person("ann");
    Person annPhone = person("ann", ann.userId);
    Person bob = person("bob");
    const qint64 shared = server.state().addChat("direct", "", ann.userId, {bob.userId}).id;
    // Ann is not a member of this group; the wipe below names it to see it dropped.
    const qint64 theirs = server.state().addChat("group", "B", bob.userId, {}).id;

    Api::GetOptions options;
    options.query = Api::Query{{"username", "bob"}};
    EXPECT_EQ(await(ann.api->get("/users/lookup", options))["user"]["id"], bob.userId);
    options.query = Api::Query{{"username", "nobody"}};
    EXPECT_EQ(status(ann.api->get("/users/lookup", options)), 404);
    EXPECT_EQ(status(ann.api->post("/blocks", Json{{"username", "nobody"}})), 404);
    await(ann.api->post("/blocks", Json{{"username", "bob"}}));
    // Blocks are kept under the id of the person who blocks, here Ann, and hold the ids of those
    // blocked.
    EXPECT_TRUE(server.state().blocks.value(ann.userId).contains(bob.userId));

    // The empty chat_ids is a proper array, so the unknown scope is what earns the 422.
    EXPECT_EQ(status(ann.api->post("/me/wipe", Json{{"scope", "everything"}, {"chat_ids", Json::array()}})), 422);
    await(ann.api->post("/me/wipe", Json{{"scope", "this_device"}, {"chat_ids", {shared}}}));
    EXPECT_TRUE(types(annPhone).isEmpty());
    // A chat that is not the caller's does not fail the request: of the two ids sent, one is
    // passed on to the phone.
    await(ann.api->post("/me/wipe", Json{{"scope", "all_devices"}, {"chat_ids", {shared, theirs}}}));
    ASSERT_EQ(types(annPhone), QStringList{"wipe_chats"});
    EXPECT_EQ(server.state().events(annPhone.deviceId).front().payload, (Json{{"chat_ids", {shared}}}))
        << "only the caller's own chats are passed on";
    EXPECT_TRUE(types(ann).isEmpty()) << "the asking device wiped itself";
}

TEST_F(DevServerEventsTest, BodiesNestedFarTooDeepAreRefusedAndTheServerGoesOn) {
    // Requests are sent without Api here, because it takes a Json value and these bodies have to
    // go out as raw text.
    QNetworkAccessManager network;
    const auto send = [&](const QByteArray& method, const QString& path, const QByteArray& body) {
        QNetworkRequest request(QUrl(base() + QStringLiteral("/api/v1") + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(request, method, body));
        EXPECT_TRUE(test::waitUntil([&] { return reply->isFinished(); }));
        // Without an HTTP answer the status attribute is empty and toInt gives 0, so a server that
        // died fails the checks below.
        return std::pair(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll());
    };
    QByteArray objects;
    // Two rounds instead of 100,000 would give {"a":{"a":1}}. The braces balance, so depth is the
    // only thing wrong with the body.
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
    objects += "1" + QByteArray(100'000, '}');
    // Nested arrays, nested objects, and an object that starts with an ordinary member and hides
    // the depth in its second.
    for (const QByteArray& body : {QByteArray(100'000, '[') + QByteArray(100'000, ']'), objects,
                                   "{\"username\":\"ann\",\"deep\":" + objects + "}"}) {
        const auto [status, answer] = send("POST", QStringLiteral("/auth/login"), body);
        EXPECT_EQ(status, 400);
        EXPECT_EQ(json::string(json::parse(answer).value_or(Json()), "message"),
                  "The request body must be a JSON object.");
    }
    // The server runs inside the test's own process, and a normal answer now shows that it still
    // serves after the three refusals.
    EXPECT_EQ(send("GET", QStringLiteral("/auth/puzzle"), {}).first, 200);
}

}  // namespace
