// Receipts, read clocks, typing, presence and departures between two sessions through the local server
// hosted in-process: what one person does reaches the other as typed events on their next pull.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/sessions.h"

class SessionEventsProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
};

namespace {

using test::await;

struct Side {
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;
    qint64 userId = 0;
    qint64 deviceId = 0;
    QByteArray token;
    QString name;

    Json row(const QString& id) { return await(store->message(id)).value_or(Json()); }
    Json rowWithBody(qint64 chatId, const QString& body) {
        for (const Json& row : await(store->messagesOf(chatId)))
            if (json::string(row, "body") == body) return row;
        return Json();
    }
};

QDateTime utc(int h, int m, int s, int ms = 0) {
    return QDateTime(QDate(2026, 12, 17), QTime(h, m, s, ms), Qt::UTC);
}

class ReceiptsDevServerTest : public ::testing::Test {
protected:
    dev::DevServer server;
    QTemporaryDir files;
    Side ann;
    Side bob;

    void SetUp() override {
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        NotifyCache::setFolder(files.filePath("files"));
        Clock::setNowForTest(utc(12, 0, 0));
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
    }
    void TearDown() override {
        for (Side* side : {&ann, &bob}) test::closeSession(side->session);
        for (Side* side : {&ann, &bob}) side->store->close();
        NotifyCache::setFolder({});
        Clock::setNowForTest(std::nullopt);
    }

    void addPerson(Side& side, const QString& name) {
        side.name = name;
        side.userId = server.state().addUser(name).id;
        dev::Device& device = server.state().addDevice(side.userId, QStringLiteral("PC"), QStringLiteral("linux"));
        side.deviceId = device.id;
        side.token = device.token;
        side.store = await(LocalStore::open(*side.secure, side.dir.path(), QStringLiteral("msg_") + name));
        const DeviceKeys keys = await(DeviceKeys::loadOrCreate(*side.secure, accountOf(side).id()));
        device.identityKey = keys.publicB64();
    }
    Account accountOf(const Side& side) const {
        return Account(base(), side.userId, side.name, std::nullopt, side.deviceId, QString::fromLatin1(side.token));
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }

    void open(Side& side) {
        side.session = std::make_unique<Session>(accountOf(side),
                                                 std::make_unique<Api>(base(), QString::fromLatin1(side.token)),
                                                 *side.store, side.secure);
        // Not started: no loop of its own pulls, so each pull below is the test's.
        await(SessionEventsProbe::loadKeys(*side.session));
        await(side.session->refreshChats());
    }
    void pull(Side& side) { await(side.session->pull()); }
    QStringList eventTypes(const Side& side) {
        QStringList types;
        for (const dev::ServerEvent& event : server.state().events(side.deviceId)) types << event.type;
        return types;
    }
};

TEST_F(ReceiptsDevServerTest, ReadReceiptsRaiseTheSendersRowAndReadClocksRunOnBothDevices) {
    dev::Chat& chat = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId});
    chat.policy = Json{{"read_disappear_seconds", 30}};
    const qint64 chatId = chat.id;
    open(ann);
    open(bob);

    await(ann.session->sendText(chatId, QStringLiteral("see you")));
    await(ann.session->sendText(chatId, QStringLiteral("keep this")));
    pull(bob);
    const Json received = bob.rowWithBody(chatId, QStringLiteral("see you"));
    ASSERT_FALSE(received.is_null());
    const QString id = json::string(received, "id");
    // Having the message is not reading it: the chat was never on screen, so only delivery is told.
    EXPECT_EQ(eventTypes(ann), (QStringList{"delivered", "delivered"}));
    pull(ann);
    EXPECT_EQ(ann.row(id)["status"], 2);

    const QString keptId = json::string(bob.rowWithBody(chatId, QStringLiteral("keep this")), "id");
    await(bob.store->patchMessage(keptId, Json{{"kept", true}}));
    await(bob.session->markRead(chatId));  // 12:00:00
    pull(ann);
    const Json mine = ann.row(id);
    EXPECT_EQ(mine["status"], 3);
    EXPECT_EQ(mine["read_at"], "2026-12-17T12:00:00.000Z");
    EXPECT_EQ(mine["expires"], "2026-12-17T12:00:30.000Z");
    EXPECT_EQ(bob.row(id)["expires"], "2026-12-17T12:00:30.000Z");

    Clock::setNowForTest(utc(12, 0, 29, 999));
    pull(ann);
    pull(bob);
    EXPECT_FALSE(ann.row(id).is_null());
    EXPECT_FALSE(bob.row(id).is_null());
    Clock::setNowForTest(utc(12, 0, 30, 1));
    pull(ann);
    pull(bob);
    EXPECT_TRUE(ann.row(id).is_null());
    EXPECT_TRUE(bob.row(id).is_null());
    EXPECT_FALSE(bob.row(keptId).is_null()) << "a kept message stays";
    EXPECT_EQ(ChatInfo(*await(bob.store->chat(chatId))).local()["last_text"], "keep this");
}

TEST_F(ReceiptsDevServerTest, TypingShowsOnTheOtherSideAndClearsAndPresenceFollowsTheHeader) {
    const qint64 chatId =
        server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
    open(ann);
    open(bob);
    const QString activity = QStringLiteral("/chats/%1/activity").arg(chatId);

    await(bob.session->api().post(activity, Json{{"activity", "typing"}, {"on", true}}));
    pull(ann);
    EXPECT_EQ(ann.session->activityLine(chatId), QString("typing…"));
    await(bob.session->api().post(activity, Json{{"activity", "typing"}, {"on", false}}));
    pull(ann);
    EXPECT_EQ(ann.session->activityLine(chatId), std::nullopt);

    // Bob's program goes to the background: the server tells Ann he was last seen now.
    bob.session->api().alwaysBackground = true;
    await(bob.session->api().get(QStringLiteral("/me")));
    pull(ann);
    const std::optional<ChatInfo> seen = ann.session->chatById(chatId);
    ASSERT_TRUE(seen);
    std::optional<Member> other;
    for (const Member& member : seen->members())
        if (!member.you()) other = member;
    ASSERT_TRUE(other);
    EXPECT_EQ(other->online(), false);
    EXPECT_TRUE(other->lastSeen().has_value());
}

TEST_F(ReceiptsDevServerTest, AMemberWhoLeavesIsAnnouncedToTheOwnerOnce) {
    const qint64 chatId =
        server.state().addChat(QStringLiteral("group"), QStringLiteral("Climbers"), ann.userId, {bob.userId}).id;
    open(ann);
    open(bob);
    await(bob.session->api().post(QStringLiteral("/chats/%1/leave").arg(chatId)));
    ASSERT_EQ(eventTypes(ann), QStringList{"member_left"});
    const qint64 eventId = server.state().events(ann.deviceId).front().eventId;
    pull(ann);
    EXPECT_EQ(ann.row(QStringLiteral("left-%1").arg(eventId))["body"], "bob left. Only admins see this.");
    EXPECT_TRUE(server.state().events(ann.deviceId).empty()) << "the event was acknowledged";
}

}  // namespace
