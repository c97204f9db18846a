// Status posts against the local server hosted in-process: a photo post reaches a contact as sealed bytes
// without message rows, shows in the contact's status row under the author, the view comes back to the
// author, and a day later the post is gone on both sides; a post limited to nobody reaches nobody and its
// file is refused to everyone but the author; the audience is kept on the server.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/crypto/device_keys.h"
#include "core/media/status_posts.h"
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

// Lets the fixture load a session's device keys by themselves, without running start().
class SessionUploadProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
};

// Lets a test load the statuses again after moving the clock, which is when expired posts drop
// out.
class SessionStatusProbe {
public:
    static QCoro::Task<void> reload(Session& session) { return session.loadStatuses(); }
};

namespace {

using test::await;

// Everything that belongs to one person's single device. The session is declared after the store
// it uses, so it is also destroyed first.
struct Side {
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;
    qint64 userId = 0;
    qint64 deviceId = 0;
    QByteArray token;
    QString name;
};

// Gives repeatable bytes without a file. The step of 13 wraps around every 256 bytes, and the
// shift adds one more every 1024, so neighbouring kilobytes differ: with seed 5 the bytes start 5,
// 18, 31, and byte 1024 is 6.
QByteArray pattern(qsizetype size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char(seed + i * 13 + (i >> 10));
    return bytes;
}

// The clock is pinned to start for the whole test and moves when a test says so, which makes
// expiry exact. Sessions do not run start(), so a person sees new items when the test calls
// pull().
class StatusDevServerTest : public ::testing::Test {
protected:
    dev::DevServer server;
    QTemporaryDir files;
    Side ann;
    Side bob;
    qint64 chatId = 0;
    const QDateTime start = QDateTime::currentDateTimeUtc();

    void SetUp() override {
        Clock::setNowForTest(start);
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        NotifyCache::setFolder(files.filePath("files"));
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        // The chat has to exist before the sessions open, because openSession fetches the chat
        // list once.
        chatId = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
        openSession(ann);
        openSession(bob);
    }
    void TearDown() override {
        // Both sessions are closed before either store, so no session is left working on a closed
        // store.
        for (Side* side : {&ann, &bob}) test::closeSession(side->session);
        for (Side* side : {&ann, &bob}) side->store->close();
        NotifyCache::setFolder({});
        // An empty value gives the clock back its real time; otherwise the pinned time would carry
        // over into tests that follow in the same process.
        Clock::setNowForTest(std::nullopt);
    }

    // The user id, device id and token are filled in before accountOf() is called, because the
    // account is built from them and its id names the stored keys.
    void addPerson(Side& side, const QString& name) {
        side.name = name;
        side.userId = server.state().addUser(name).id;
        dev::Device& device =
            server.state().addDevice(side.userId, QStringLiteral("PC"), QStringLiteral("linux"));
        side.deviceId = device.id;
        side.token = device.token;
        side.store = await(LocalStore::open(*side.secure, side.dir.path(), QStringLiteral("msg_") + name));
        // The pair is created in the person's own secure store, and the session later loads it
        // from there. The public half given to the server therefore matches the private half the
        // session opens payloads with.
        const DeviceKeys keys = await(DeviceKeys::loadOrCreate(*side.secure, accountOf(side).id()));
        device.identityKey = keys.publicB64();
    }
    Account accountOf(const Side& side) const {
        return Account(base(), side.userId, side.name, std::nullopt, side.deviceId,
                       QString::fromLatin1(side.token));
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }
    void openSession(Side& side) {
        side.session = std::make_unique<Session>(
            accountOf(side), std::make_unique<Api>(base(), QString::fromLatin1(side.token)), *side.store,
            side.secure);
        // Keys come first, since without them the session could not open what is sealed for its
        // device.
        await(SessionUploadProbe::loadKeys(*side.session));
        await(side.session->refreshChats());
    }
    // Tries to fetch a file with the given person's rights and returns 200 or the status of the
    // refusal.
    int fetchStatus(Api& api, const QString& mediaId) {
        try {
            await(api.download("/media/" + Api::segment(mediaId)));
            return 200;
        } catch (const ApiException& failure) {
            return failure.status();
        }
    }
};

// Follows one post there and back: Ann posts, Bob pulls and looks, Ann pulls to learn of the view,
// and then the clock moves past the post's life on both sides.
TEST_F(StatusDevServerTest, PhotoPostIsSeenAndExpiresOnBothSides) {
    const QByteArray photo = pattern(40'000, 5);
    Session::StatusPostOptions media;
    media.photo = photo;
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("at the beach"), 0xFF2040A0, std::nullopt, media)),
              1);

    ASSERT_EQ(server.state().media.all().size(), 1u);
    const auto& [mediaId, blob] = *server.state().media.all().begin();
    // Looks for 64 bytes from the middle of the photo in what the server stored; finding them
    // would mean the picture was uploaded in the clear.
    EXPECT_FALSE(blob.bytes.contains(photo.mid(1000, 64))) << "the server holds only sealed bytes";
    ASSERT_EQ(ann.session->statuses().size(), 1);
    const Json own = ann.session->statuses().front();
    EXPECT_EQ(own["to"], Json::array({chatId}));
    EXPECT_EQ(await(ann.session->statusImage(own["m"])), std::optional(photo));

    await(bob.session->pull());
    const QList<StatusGroup> groups = groupStatuses(*bob.session, bob.session->statuses());
    // The first group is the person's own and is there even when empty, as it is for Bob. Contacts
    // follow, so Ann is at index 1.
    ASSERT_EQ(groups.size(), 2);
    EXPECT_TRUE(groups[0].posts.isEmpty());
    EXPECT_EQ(groups[1].key, QStringLiteral("ann"));
    // The group's key is the username, while its name is the one Bob's chat with Ann shows.
    EXPECT_EQ(groups[1].name, bob.session->chatById(chatId)->personName());
    EXPECT_TRUE(groups[1].name.contains(QStringLiteral("ann"))) << groups[1].name.toStdString();
    EXPECT_FALSE(groups[1].allSeen());
    ASSERT_EQ(groups[1].posts.size(), 1);
    const Json post = groups[1].posts.front();
    EXPECT_EQ(post["b"], "at the beach");
    EXPECT_EQ(post["chat_id"], chatId);
    EXPECT_EQ(post["mine"], false);
    EXPECT_EQ(await(bob.session->statusImage(post["m"])), std::optional(photo));
    // Status payloads go through the same chat as messages, so both stores are checked for rows
    // that would show up in the conversation.
    EXPECT_TRUE(await(ann.store->messagesOf(chatId)).empty()) << "status payloads leave no message rows";
    EXPECT_TRUE(await(bob.store->messagesOf(chatId)).empty());

    // Bob's own row turns to seen at once, but Ann learns of it with her next pull.
    await(bob.session->markStatusSeen(json::string(post, "sid")));
    EXPECT_TRUE(groupStatuses(*bob.session, bob.session->statuses())[1].allSeen());
    await(ann.session->pull());
    // Viewers are kept by chat id written as text, not by user id, so the number is converted for
    // the lookup.
    const Json seenBy = ann.session->statuses().front()["seen_by"];
    ASSERT_TRUE(seenBy.is_object());
    EXPECT_TRUE(seenBy.contains(std::to_string(chatId))) << "Bob is among the viewers";

    // One second past the life of a post is enough. Nothing is removed by moving the clock alone;
    // loading the statuses again is what leaves the expired post out on each side.
    Clock::setNowForTest(start.addSecs(status::kLifeSeconds + 1));
    await(SessionStatusProbe::reload(*ann.session));
    await(SessionStatusProbe::reload(*bob.session));
    EXPECT_TRUE(ann.session->statuses().isEmpty());
    EXPECT_TRUE(bob.session->statuses().isEmpty());
}

TEST_F(StatusDevServerTest, PostLimitedToNobodyReachesNobody) {
    // Mode "only" with nobody let in means an audience of nobody, not everyone.
    await(ann.session->setStatusAudience(QStringLiteral("only"), {}, {}));
    // The mark for a change not yet on the server has to be stored as false. A missing entry would
    // fail too, because it is compared with a set value.
    EXPECT_EQ(await(ann.store->metaAs<bool>(QStringLiteral("status_audience_dirty"))), std::optional(false));
    EXPECT_EQ(server.state().statusAudiences[ann.userId]["mode"], "only");

    Session::StatusPostOptions media;
    media.photo = pattern(1000, 9);
    // Nobody is reached, yet the file is uploaded and Ann keeps the post in her own list.
    EXPECT_EQ(await(ann.session->postStatus(QString(), 1, std::nullopt, media)), 0);
    ASSERT_EQ(server.state().media.all().size(), 1u);
    const QString mediaId = server.state().media.all().begin()->first;
    // Bob shares a chat with Ann, so the refusal follows the post's audience and not whether they
    // know each other. Ann can still fetch her own file.
    EXPECT_EQ(fetchStatus(bob.session->api(), mediaId), 404);
    EXPECT_EQ(fetchStatus(ann.session->api(), mediaId), 200);
    await(bob.session->pull());
    EXPECT_TRUE(bob.session->statuses().isEmpty());
    EXPECT_EQ(ann.session->statuses().size(), 1);
}

// The deletion travels like the post: it takes effect for Ann at once and for Bob when he next
// pulls.
TEST_F(StatusDevServerTest, DeletionReachesTheContact) {
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("brb"), 7, std::nullopt)), 1);
    await(bob.session->pull());
    ASSERT_EQ(bob.session->statuses().size(), 1);
    await(ann.session->deleteStatus(json::string(ann.session->statuses().front(), "sid")));
    EXPECT_TRUE(ann.session->statuses().isEmpty());
    await(bob.session->pull());
    EXPECT_TRUE(bob.session->statuses().isEmpty());
}

}  // namespace
