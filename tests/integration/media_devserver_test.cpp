// Media against the local server hosted in-process: the server only ever holds sealed bytes and the other
// person gets the original back; a view-once photo opens once, and once acknowledged the server answers it
// gone; the server refuses files above its limit and answers unknown ids as missing.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/crypto/device_keys.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/sessions.h"

namespace {

using test::await;
using test::Side;

QByteArray pattern(qsizetype size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char(seed + i * 13 + (i >> 10));
    return bytes;
}

class MediaDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        chatId = annAndBobInADirectChat(ann, bob);
    }
    void TearDown() override {
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // Bob's row of the one message he received.
    Json received() {
        await(bob.session->pull());
        const std::vector<Json> rows = bob.rows(chatId);
        return rows.empty() ? Json() : rows.back();
    }
    int statusOf(Api& api, const QString& mediaId) {
        try {
            await(api.download("/media/" + Api::segment(mediaId)));
            return 200;
        } catch (const ApiException& failure) {
            return failure.status();
        }
    }
};

TEST_F(MediaDevServerTest, ServerHoldsOnlySealedBytesAndTheReceiverGetsTheOriginal) {
    const QByteArray photo = pattern(300'000, 3);
    await(ann.session->sendFile(chatId, photo, QStringLiteral("beach.jpg"), QStringLiteral("image")));

    ASSERT_EQ(server.state().media.all().size(), 1u);
    const auto& [mediaId, blob] = *server.state().media.all().begin();
    EXPECT_EQ(blob.bytes.size(), photo.size() + 28);
    EXPECT_FALSE(blob.bytes.contains(photo.mid(1000, 64)));
    EXPECT_EQ(blob.chatId, chatId);

    const Json row = received();
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["kind"], "image");
    EXPECT_EQ(json::string(row["media"], "media_id"), mediaId);
    EXPECT_EQ(await(bob.session->fetchFile(chatId, row["media"])), photo);
    // The file stays on the server for the sender's other devices.
    EXPECT_EQ(statusOf(bob.session->api(), mediaId), 200);
}

TEST_F(MediaDevServerTest, ViewOncePhotoOpensOnceAndIsGoneOnceAcknowledged) {
    const QByteArray photo = pattern(5000, 7);
    await(ann.session->sendFiles(chatId, {{photo, QStringLiteral("now.jpg"), QStringLiteral("image")}},
                                 QString(), true));
    EXPECT_TRUE(await(ann.store->fileBytesByChat()).isEmpty());
    ASSERT_EQ(server.state().media.all().size(), 1u);
    const QString mediaId = server.state().media.all().begin()->first;

    const Json row = received();
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["media"]["once"], true);
    EXPECT_EQ(await(bob.session->openViewOnce(Msg(row))), photo);
    EXPECT_FALSE(await(bob.session->openViewOnce(Msg(row))));
    EXPECT_FALSE(await(bob.store->file(mediaId)));

    // The next pull acknowledges it; every other device has, so the server drops it.
    await(bob.session->pull());
    EXPECT_TRUE(server.state().media.all().empty());
    EXPECT_EQ(statusOf(bob.session->api(), mediaId), 410);
}

TEST_F(MediaDevServerTest, ServerRefusesFilesAboveItsLimitAndAnswersUnknownIdsAsMissing) {
    server.state().media.maxBytes = 1000;
    EXPECT_THROW(await(ann.session->sendFile(chatId, pattern(2000, 1), QStringLiteral("big.bin"),
                                             QStringLiteral("file"))),
                 ApiException);
    const std::vector<Json> rows = ann.rows(chatId);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(json::flag(rows.front(), "failed"));
    EXPECT_TRUE(server.state().media.all().empty());

    // Once the server takes it, the failed row goes again from its local copy.
    server.state().media.maxBytes = dev::MediaStore::kMaxBytes;
    EXPECT_TRUE(await(ann.session->retry(Msg(rows.front()))));
    EXPECT_EQ(ann.rows(chatId).front()["status"], 1);
    EXPECT_EQ(await(bob.session->fetchFile(chatId, received()["media"])), pattern(2000, 1));

    EXPECT_EQ(statusOf(bob.session->api(), QStringLiteral("0123456789abcdef0123456789abcdef")), 404);
    // A file of a chat the caller is not in is answered as unknown.
    Side eve;
    addPerson(eve, QStringLiteral("eve"));
    Api eveApi(base(), QString::fromLatin1(eve.token));
    EXPECT_EQ(statusOf(eveApi, server.state().media.all().begin()->first), 404);
    // Nor can she upload into it; and an upload without its file part is refused.
    const auto uploadStatus = [&](Api& api, Api::FormFields fields, Api::UploadOptions options) {
        try {
            await(api.upload(QStringLiteral("/media"), std::move(fields), QByteArray(40, 'x'),
                             std::move(options)));
            return 200;
        } catch (const ApiException& failure) {
            return failure.status();
        }
    };
    const Api::FormFields toChat{{QStringLiteral("chat_id"), QString::number(chatId)}};
    EXPECT_EQ(uploadStatus(eveApi, toChat, {}), 403);
    Api::UploadOptions wrongPart;
    wrongPart.field = QStringLiteral("picture");
    EXPECT_EQ(uploadStatus(ann.session->api(), toChat, wrongPart), 422);
    EXPECT_EQ(uploadStatus(ann.session->api(), {{QStringLiteral("chat_id"), QStringLiteral("999")}}, {}),
              404);
    EXPECT_EQ(uploadStatus(ann.session->api(), toChat, {}), 200);
    eve.store->close();
}

}  // namespace
