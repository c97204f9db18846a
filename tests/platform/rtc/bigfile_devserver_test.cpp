// Big files, lost media and history end to end: sessions on the devserver hosted in-process signal each other through it,
// and their transfer managers exchange pieces and blobs over real direct links on the loopback address.
#include <gtest/gtest.h>

#include <QFile>
#include <QTimer>
#include <map>

#include "core/base/console.h"
#include "core/files/big_file.h"
#include "core/files/p2p_manager.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_links.h"
#include "platform/rtc/rtc_support.h"
#include "support/await.h"
#include "support/devserver_people.h"

// The session's test friend (each test program defines its own).
class SessionHistoryProbe {
public:
    static QCoro::Task<void> onP2P(Session& session, std::optional<qint64> chatId, Json payload) {
        return session.onP2P(chatId, std::move(payload));
    }
};

namespace {

using test::await;
using test::Side;

QByteArray content(qint64 size) {
    QByteArray bytes(size, '\0');
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xff);
    }
    return bytes;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class BigFileDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann, bob, carol, annLaptop;
    qint64 chatId = 0;
    QTemporaryDir home;
    QByteArray oldHome, oldConfig;
    QTimer pump;
    std::map<Side*, qint64> seen;
    // Sides whose signals wait until the test lets them through.
    std::map<Side*, bool> held;

    static void SetUpTestSuite() { rtctest::useLoopbackOnly(); }

    void SetUp() override {
        // Finished downloads go to the Downloads folder of a home of the test's own.
        oldHome = qgetenv("HOME");
        oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
        DevServerPeopleTest::SetUp();
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(carol, QStringLiteral("carol"));
        chatId = server.state().addChat(QStringLiteral("group"), QStringLiteral("Climbing"), ann.userId,
                                        {bob.userId, carol.userId}).id;
        for (Side* side : {&ann, &bob, &carol}) openSession(*side);
        annLaptop.name = ann.name;
        annLaptop.userId = ann.userId;
        addDevice(annLaptop, QStringLiteral("ann_laptop"));
        openSession(annLaptop);
        // The real-time connection's part: every queued signal goes to its device's session.
        QObject::connect(&pump, &QTimer::timeout, [this] { deliver(); });
        pump.start(10);
    }
    void TearDown() override {
        pump.stop();
        for (Side* side : {&annLaptop, &carol, &bob, &ann}) closeSide(*side);
        DevServerPeopleTest::TearDown();
        rtctest::waitFor([] { return rtc::PeerConnection::liveCount() == 0; }, 3000);
        qputenv("HOME", oldHome);
        qputenv("XDG_CONFIG_HOME", oldConfig);
    }

    void deliver() {
        for (Side* side : {&ann, &bob, &carol, &annLaptop}) {
            if (!side->session || held[side]) continue;
            qint64& last = seen[side];
            std::vector<std::pair<std::optional<qint64>, Json>> due;
            for (const dev::ServerEvent& event : server.state().events(side->deviceId)) {
                if (event.eventId <= last) continue;
                last = event.eventId;
                if (event.type != QLatin1String("p2p")) continue;
                due.emplace_back(event.chatId ? std::optional<qint64>(event.chatId) : std::nullopt, event.payload);
            }
            for (auto& [chat, payload] : due) runDetached(SessionHistoryProbe::onP2P(*side->session, chat, payload), nullptr);
        }
    }
    int pendingSignals(Side& side) {
        int count = 0;
        for (const dev::ServerEvent& event : server.state().events(side.deviceId))
            if (event.eventId > seen[&side] && event.type == QLatin1String("p2p")) ++count;
        return count;
    }
    static const BigFile* record(Side& side, const QString& tid) { return side.session->p2p().byId(tid); }
    // Ann's file of these bytes, written to disk and prepared for sending in the chat.
    const BigFile* annShares(const char* name, const QByteArray& data) {
        const QString source = files.filePath(QString::fromLatin1(name));
        QFile out(source);
        if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size()) return nullptr;
        out.close();
        return await(ann.session->p2p().prepare(chatId, QString::fromLatin1(name), source, data.size()));
    }
};

TEST_F(BigFileDevServerTest, ABigFileArrivesVerifiedAndASecondDownloaderUsesBothSeeds) {
    const QByteArray data = content(5 * 1024 * 1024);
    const BigFile* mine = annShares("holiday.bin", data);
    ASSERT_TRUE(mine);
    ASSERT_EQ(mine->pieces(), 5);
    const QString tid = mine->tid;
    const Json manifest = mine->manifest();

    ASSERT_TRUE(bob.session->p2p().onManifest(chatId, manifest));
    await(bob.session->p2p().download(tid));
    // Two links are made on the way, and beside a full test run making one link's pipeline alone can take
    // ten seconds: the bound is generous, and only there to end a download that never finishes.
    ASSERT_TRUE(rtctest::waitFor([&] { return record(bob, tid)->status == "done"; }, 100000))
        << record(bob, tid)->status.toStdString() << " " << record(bob, tid)->note.value_or("").toStdString();
    const BigFile* got = record(bob, tid);
    ASSERT_TRUE(got->path);
    EXPECT_FALSE(got->path->endsWith(".part"));
    EXPECT_EQ(readAll(*got->path), data);
    ASSERT_TRUE(rtctest::waitFor([&] { return record(ann, tid)->delivered; }, 10000));
    EXPECT_EQ(ann.session->p2p().sentProgress(tid), 1.0);

    // Carol's download: both seeds' offers are let through together, so pieces come over two links.
    int mostPeers = 0;
    QObject::connect(&carol.session->p2p(), &SessionService::changed, [&] {
        if (const BigFile* file = record(carol, tid)) mostPeers = std::max(mostPeers, file->peers);
    });
    held[&carol] = true;
    ASSERT_TRUE(carol.session->p2p().onManifest(chatId, manifest));
    await(carol.session->p2p().download(tid));
    ASSERT_TRUE(rtctest::waitFor([&] { return pendingSignals(carol) >= 2; }, 30000));
    held[&carol] = false;
    ASSERT_TRUE(rtctest::waitFor([&] { return record(carol, tid)->status == "done"; }, 60000))
        << record(carol, tid)->status.toStdString();
    EXPECT_EQ(readAll(*record(carol, tid)->path), data);
    EXPECT_EQ(mostPeers, 2) << "the second downloader fetched from both seeds";
}

// The seed's side of the link falls silent in the middle of a download (its program hung or its network
// went): both ends give the link up within the silence limit, the downloader asks again, and the download
// resumes over a new link from the same seed, which is reachable again, ending with the right bytes.
TEST_F(BigFileDevServerTest, ADownloadWhoseSeedFallsSilentResumesOverANewLink) {
    using namespace std::chrono_literals;
    rtc::PeerConnection::setSilenceLimits(2s, 2s);
    const QByteArray data = content(12 * 1024 * 1024);
    const BigFile* mine = annShares("climb.bin", data);
    ASSERT_TRUE(mine);
    const QString tid = mine->tid;
    ASSERT_TRUE(bob.session->p2p().onManifest(chatId, mine->manifest()));

    // Once the first piece is in, Ann's side of the link hears and says nothing more.
    rtc::PeerConnection* silenced = nullptr;
    bool linkLost = false;
    // The watch ends with the test body (the sessions still notify while they close).
    QObject watching;
    QObject::connect(&bob.session->p2p(), &SessionService::changed, &watching, [&] {
        const BigFile* file = record(bob, tid);
        if (!file) return;
        if (!silenced && file->haveCount() >= 1 && !file->complete()) {
            const auto& conns = ann.session->p2p().connsOf(tid);
            if (!conns.empty() && (silenced = RtcLinks::connectionOf(*conns.front()->link))) silenced->dropTrafficForTest(true);
        }
        if (silenced && file->peers == 0 && !file->complete()) linkLost = true;
    });
    await(bob.session->p2p().download(tid));
    // Two links are made on the way, and beside a full test run making one link's pipeline alone can take
    // ten seconds: the bound is generous, and only there to end a download that never finishes.
    ASSERT_TRUE(rtctest::waitFor([&] { return record(bob, tid)->status == "done"; }, 100000))
        << record(bob, tid)->status.toStdString() << " " << record(bob, tid)->note.value_or("").toStdString()
        << " " << record(bob, tid)->haveCount() << "/" << record(bob, tid)->pieces() << " pieces, "
        << record(bob, tid)->peers << " peers, link lost: " << linkLost;
    EXPECT_TRUE(silenced) << "the link was not silenced in the middle";
    EXPECT_TRUE(linkLost) << "the silent link was never given up";
    EXPECT_EQ(readAll(*record(bob, tid)->path), data);
    rtc::PeerConnection::setSilenceLimits(rtc::PeerConnection::kMediaSilenceLimit,
                                          rtc::PeerConnection::kDataSilenceLimit);
}

TEST_F(BigFileDevServerTest, AFileGoneFromTheServerComesFromMyOtherDevice) {
    await(ann.store->putFile(QStringLiteral("m-gone"), chatId, QByteArray("the only copy")));
    const Json media{{"media_id", "m-gone"}, {"key", ""}};
    const QByteArray bytes = await(annLaptop.session->fetchFile(chatId, media), 60000);
    EXPECT_EQ(bytes, QByteArray("the only copy"));
    EXPECT_EQ(await(annLaptop.store->file(QStringLiteral("m-gone"))), std::optional<QByteArray>("the only copy"));
}

TEST_F(BigFileDevServerTest, HistoryGoesToMyNewDeviceOverADirectLinkWithItsFiles) {
    for (const char* id : {"d-1", "d-2"}) {
        const QString mediaId = QStringLiteral("f-") + id;
        await(ann.store->putMessage(Json{{"id", id}, {"chat_id", chatId}, {"at", "2031-04-05T09:00:00.000Z"},
                                        {"kind", "file"}, {"body", std::string("file ") + id}, {"mine", true},
                                        {"status", 1}, {"media", Json{{"media_id", mediaId.toStdString()}}}}));
        await(ann.store->putFile(mediaId, chatId, "bytes of " + QByteArray(id)));
    }
    await(ann.session->api().post(QStringLiteral("/devices/%1/history-approval").arg(annLaptop.deviceId),
                                  Json{{"approve", true}}));
    annLaptop.session->historyTransfer().event(
        QStringLiteral("history_approved"), Json{{"device_id", annLaptop.deviceId}, {"by_device_id", ann.deviceId}});
    await(ann.session->sendHistoryTo(annLaptop.deviceId), 90000);
    EXPECT_FALSE(server.state().histories.contains(annLaptop.deviceId)) << "nothing went through the server";
    ASSERT_TRUE(rtctest::waitFor([&] { return annLaptop.bodies(chatId).size() == 2; }, 10000));
    ASSERT_TRUE(rtctest::waitFor([&] { return await(annLaptop.store->file("f-d-2")).has_value(); }, 10000));
    EXPECT_EQ(await(annLaptop.store->file("f-d-1")), std::optional<QByteArray>("bytes of d-1"));
    EXPECT_EQ(await(annLaptop.store->file("f-d-2")), std::optional<QByteArray>("bytes of d-2"));
}

}  // namespace
