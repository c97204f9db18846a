// The direct-transfer host of a session against the local server hosted in-process: seed records that
// only the chat's members see, the account's other devices, and the blobs that pass between them.
#include <gtest/gtest.h>

#include "core/files/p2p_manager.h"
#include "core/session/p2p_host.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;
using test::Side;

class P2PHostDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann, bob, carol, annLaptop;
    qint64 chatId = 0;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(carol, QStringLiteral("carol"));
        chatId = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
        for (Side* side : {&ann, &bob, &carol}) openSession(*side);
        annLaptop.name = ann.name;
        annLaptop.userId = ann.userId;
        addDevice(annLaptop, QStringLiteral("ann_laptop"));
        openSession(annLaptop);
    }
    void TearDown() override {
        for (Side* side : {&annLaptop, &carol, &bob, &ann}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }
};

TEST_F(P2PHostDevServerTest, SeedsAreSeenByTheChatsMembersOnlyAndCanBeForgotten) {
    const auto annHost = makeSessionP2PHost(*ann.session);
    const auto bobHost = makeSessionP2PHost(*bob.session);
    const auto carolHost = makeSessionP2PHost(*carol.session);
    // Transfer ids come from manifests other people wrote: one with path characters stays one segment.
    for (const QString& tid : {QStringLiteral("t-1"), QStringLiteral("a/../b?c")}) {
        SCOPED_TRACE(tid.toStdString());
        await(annHost->announce(tid, chatId, 5000, true));
        const QList<Json> seen = await(bobHost->seeds(tid));
        ASSERT_EQ(seen.size(), 1);
        EXPECT_EQ(seen[0].value("device_id", qint64(0)), ann.deviceId);
        EXPECT_EQ(seen[0].value("complete", false), true);
        EXPECT_EQ(seen[0].value("bytes", qint64(0)), 5000);
        EXPECT_EQ(seen[0].value("online", true), false);  // no real-time connection here
        EXPECT_TRUE(await(carolHost->seeds(tid)).isEmpty());

        await(annHost->forgetSeed(tid));
        EXPECT_TRUE(await(bobHost->seeds(tid)).isEmpty());
    }
    // Nobody seeds a file in a chat they are not in.
    EXPECT_ANY_THROW(await(carolHost->announce(QStringLiteral("t-2"), chatId, 10, false)));
}

TEST_F(P2PHostDevServerTest, OtherDevicesConsentAndBlobsBetweenMyDevices) {
    const auto annHost = makeSessionP2PHost(*ann.session);
    const auto laptopHost = makeSessionP2PHost(*annLaptop.session);
    EXPECT_EQ(await(annHost->myOtherDevices()), QList<qint64>{annLaptop.deviceId});

    EXPECT_FALSE(annHost->needsConsent(chatId));
    EXPECT_TRUE(annHost->needsConsent(chatId + 1000));  // a chat this session does not know

    // A stored file is given to my other device that asks for it; other names give nothing.
    await(ann.store->putFile(QStringLiteral("m1"), chatId, QByteArray("photo bytes")));
    EXPECT_EQ(await(annHost->blobFor(QStringLiteral("media:m1"))), std::optional<QByteArray>("photo bytes"));
    EXPECT_EQ(await(annHost->blobFor(QStringLiteral("m1"))), std::nullopt);
    EXPECT_EQ(await(annHost->blobFor(QStringLiteral("media:nope"))), std::nullopt);

    // A pushed chat file is kept once, for the chat its meta names.
    await(laptopHost->gotBlob(QStringLiteral("file:m2"), Json{{"chat", chatId}}, QByteArray("first")));
    await(laptopHost->gotBlob(QStringLiteral("file:m2"), Json{{"chat", chatId}}, QByteArray("second")));
    await(laptopHost->gotBlob(QStringLiteral("file:m3"), Json::object(), QByteArray("no chat")));
    EXPECT_EQ(await(annLaptop.store->file(QStringLiteral("m2"))), std::optional<QByteArray>("first"));
    EXPECT_EQ(await(annLaptop.store->file(QStringLiteral("m3"))), std::nullopt);

    // History is wanted from a device this account approved to send it, until one was imported.
    EXPECT_FALSE(await(laptopHost->wantsBlobFrom(ann.deviceId, QStringLiteral("history"))));
    annLaptop.session->historyTransfer().event(
        QStringLiteral("history_approved"), Json{{"device_id", annLaptop.deviceId}, {"by_device_id", ann.deviceId}});
    EXPECT_TRUE(await(laptopHost->wantsBlobFrom(ann.deviceId, QStringLiteral("history"))));
    EXPECT_FALSE(await(laptopHost->wantsBlobFrom(ann.deviceId, QStringLiteral("file:m2"))));
    await(laptopHost->gotBlobFrom(ann.deviceId, QStringLiteral("history"), Json::object(), QByteArray(R"({"messages":[]})")));
    EXPECT_FALSE(await(laptopHost->wantsBlobFrom(ann.deviceId, QStringLiteral("history"))));
}

}  // namespace
