// The transfer manager's downloads, seeds, signals and links, over a fake session, fake links and the
// hand-driven clock.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <chrono>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/files/big_file.h"
#include "core/files/p2p_manager.h"
#include "support/await.h"
#include "support/fake_server.h"

using namespace std::chrono_literals;
using test::await;

namespace {

struct Sent {
    qint64 device;
    std::optional<qint64> chat;
    Json body;
};

// What the manager did through its host and its links.
struct World {
    qint64 me = 1;
    QList<Json> seeds;
    bool seedsFail = false;
    int seedAsks = 0;
    QList<Sent> sent;
    QStringList announced;
    QStringList forgotten;
    int saves = 0;
    std::optional<Json> stored;
    bool consent = false;
    // Offers and answers the manager made, with what was done to them.
    std::vector<PendingOffer> offers;
    std::vector<PendingAnswer> answers;
    QStringList accepted;
    int setupsClosed = 0;
    // Whether closing a setup ends its wait for the link, as a real one does.
    bool closeEndsSetup = true;

    QList<Sent> sentOf(const char* kind) const {
        QList<Sent> out;
        for (const Sent& s : sent)
            if (s.body.value("k", "") == kind) out << s;
        return out;
    }
};

class Host : public P2PHost {
public:
    explicit Host(std::shared_ptr<World> w) : w_(std::move(w)) {}
    qint64 deviceId() const override { return w_->me; }
    QCoro::Task<void> announce(QString tid, qint64, qint64, bool) override {
        w_->announced << tid;
        co_return;
    }
    QCoro::Task<void> saveState(Json) override {
        ++w_->saves;
        co_return;
    }
    QCoro::Task<std::optional<Json>> loadState() override {
        std::optional<Json> stored = w_->stored;
        co_return stored;
    }
    QCoro::Task<void> signal(qint64 device, std::optional<qint64> chat, Json body) override {
        w_->sent.append({device, chat, body});
        co_return;
    }
    QCoro::Task<QList<Json>> seeds(QString) override {
        ++w_->seedAsks;
        if (w_->seedsFail) throw std::runtime_error("offline");
        QList<Json> seeds = w_->seeds;  // a copy: co_return of a member moves from it
        co_return seeds;
    }
    QCoro::Task<void> forgetSeed(QString tid) override {
        w_->forgotten << tid;
        co_return;
    }
    QCoro::Task<QList<qint64>> myOtherDevices() override { co_return QList<qint64>{}; }
    bool needsConsent(qint64) override { return w_->consent; }
    QCoro::Task<bool> wantsBlob(QString) override { co_return false; }
    QCoro::Task<void> gotBlob(QString, Json, QByteArray) override { co_return; }
    QCoro::Task<std::optional<QByteArray>> blobFor(QString) override { co_return std::nullopt; }

private:
    std::shared_ptr<World> w_;
};

class FakeLink : public PeerLink {
public:
    int closes = 0;
    QCoro::Task<void> sendText(QString) override { co_return; }
    QCoro::Task<void> sendBytes(QByteArray) override { co_return; }
    QCoro::Task<void> drain(qint64) override { co_return; }
    QCoro::Task<void> close() override {
        if (closed_) co_return;
        closed_ = true;
        ++closes;
        if (onClose) onClose();
    }
    bool closed() const override { return closed_; }
    qint64 maxMessageSize() const override { return 0; }

private:
    bool closed_ = false;
};

// The setups the world keeps hold it weakly, so nothing keeps itself alive.
QCoro::Task<void> noteAccept(std::weak_ptr<World> world, QString sdp) {
    if (const auto w = world.lock()) w->accepted << sdp;
    co_return;
}

QCoro::Task<void> closeSetup(std::weak_ptr<World> world, PeerLinkReady ready) {
    const auto w = world.lock();
    if (w) ++w->setupsClosed;
    if (!w || w->closeEndsSetup) ready.fail(std::runtime_error(PeerLink::kNoConnectionText));
    co_return;
}

class Links : public PeerLinks {
public:
    explicit Links(std::shared_ptr<World> w) : w_(std::move(w)) {}
    QCoro::Task<PendingOffer> offer() override {
        PendingOffer offer;
        offer.sdp = QStringLiteral("offer-sdp");
        const PeerLinkReady ready = offer.ready;
        std::weak_ptr<World> w = w_;
        offer.accept = [w](QString sdp) { return noteAccept(w, std::move(sdp)); };
        offer.close = [w, ready] { return closeSetup(w, ready); };
        w_->offers.push_back(offer);
        co_return offer;
    }
    QCoro::Task<PendingAnswer> answer(QString) override {
        PendingAnswer answer;
        answer.sdp = QStringLiteral("answer-sdp");
        const PeerLinkReady ready = answer.ready;
        std::weak_ptr<World> w = w_;
        answer.close = [w, ready] { return closeSetup(w, ready); };
        w_->answers.push_back(answer);
        co_return answer;
    }

private:
    std::shared_ptr<World> w_;
};

const std::string kHash(44, 'A');
constexpr qint64 kChat = 5;

Json manifest(const std::string& tid, const std::string& name = "a.bin", qint64 size = 10 * 1024) {
    Json h = Json::array();
    for (qint64 i = 0; i < p2p::pieceCount(size, 1024); ++i) h.push_back(kHash);
    return Json{{"tid", tid}, {"name", name}, {"size", size}, {"ps", 1024}, {"h", h}};
}

std::string tidOf(char c) {
    return std::string(32, c);
}

Json seed(qint64 device, bool online) {
    return Json{{"device_id", device}, {"online", online}};
}

class P2PTransferTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<World> w = std::make_shared<World>();
    std::unique_ptr<P2PManager> manager;

    void SetUp() override {
        ClockTimer::useManualTimeForTest(true);
        manager = std::make_unique<P2PManager>(std::make_unique<Host>(w), std::make_unique<Links>(w));
    }
    void TearDown() override {
        manager.reset();
        ClockTimer::useManualTimeForTest(false);
        Clock::setNowForTest(std::nullopt);
    }

    // A received record in the chat, already given a ".part" path in the temporary folder.
    BigFile* received(char c, const QString& status = QStringLiteral("offered")) {
        const BigFile* file = manager->onManifest(kChat, manifest(tidOf(c)));
        auto* record = const_cast<BigFile*>(file);
        record->path = dir.filePath(QStringLiteral("%1.bin.part").arg(QChar::fromLatin1(c)));
        record->status = status;
        return record;
    }
    // My complete file, present on disk.
    BigFile* mine(char c) {
        BigFile* record = received(c, QStringLiteral("done"));
        record->mine = true;
        record->path = dir.filePath(QStringLiteral("mine-%1.bin").arg(QChar::fromLatin1(c)));
        record->have = BigFile::fullBits(record->pieces());
        QFile file(*record->path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        return record;
    }
    static QString tid(char c) { return QString::fromStdString(tidOf(c)); }
    static std::string ago(qint64 secs) {
        return Clock::now().toUTC().addSecs(-secs).toString(Qt::ISODateWithMs).toStdString();
    }
    void signal(qint64 from, std::optional<qint64> chat, Json body) { await(manager->onSignal(from, chat, std::move(body))); }
    // A want from the device, answered with an offer whose link then opens.
    std::shared_ptr<FakeLink> servedLink(char c, qint64 device) {
        const size_t before = w->offers.size();
        signal(device, kChat, Json{{"k", "want"}, {"tid", tidOf(c)}});
        EXPECT_EQ(w->offers.size(), before + 1);
        if (w->offers.size() != before + 1) return nullptr;
        auto link = std::make_shared<FakeLink>();
        w->offers.back().ready.complete(link);
        return link;
    }
    // An offer from the device taken by the downloader, whose link then opens.
    std::shared_ptr<FakeLink> takenLink(char c, qint64 device) {
        const size_t before = w->answers.size();
        signal(device, kChat, Json{{"k", "offer"}, {"tid", tidOf(c)}, {"cid", "0123456789abcdef"}, {"sdp", "x"}});
        EXPECT_EQ(w->answers.size(), before + 1);
        if (w->answers.size() != before + 1) return nullptr;
        auto link = std::make_shared<FakeLink>();
        w->answers.back().ready.complete(link);
        return link;
    }
};

}  // namespace

TEST_F(P2PTransferTest, StartWaitsThenAsksTwoSecondsLater) {
    BigFile active = *BigFile::fromManifest(kChat, manifest(tidOf('a')));
    active.status = "active";
    active.path = dir.filePath("a.bin.part");
    BigFile consent = *BigFile::fromManifest(kChat, manifest(tidOf('b')));
    consent.status = "consent";
    w->stored = Json{{"files", Json::array({active.toJson(), consent.toJson()})}};
    w->seeds = {seed(7, true)};
    await(manager->start());
    EXPECT_EQ(manager->byId(tid('a'))->status, "waiting");
    EXPECT_EQ(manager->byId(tid('b'))->status, "consent");
    EXPECT_EQ(w->seedAsks, 0);
    ClockTimer::advanceForTest(1999ms);
    EXPECT_EQ(w->seedAsks, 0);
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(w->seedAsks, 1) << "only the waiting download is asked for";
    ASSERT_EQ(w->sentOf("want").size(), 1);
    EXPECT_EQ(w->sentOf("want")[0].device, 7);
    EXPECT_EQ(w->sentOf("want")[0].chat, kChat);
    EXPECT_EQ(w->sentOf("want")[0].body["tid"], tidOf('a'));
}

TEST_F(P2PTransferTest, StartUpSeedCheck) {
    BigFile* recent = mine('a');
    recent->announced = Clock::now().addSecs(-23 * 3600);
    BigFile* old = mine('b');
    old->announced = Clock::now().addSecs(-25 * 3600);
    BigFile* stopped = mine('c');
    stopped->status = "stopped";
    BigFile* gone = mine('d');
    QFile::remove(*gone->path);
    BigFile* receivedGone = received('e', "done");
    receivedGone->path = dir.filePath("nothing-here.bin");
    received('f', "paused");
    w->stored = Json{{"files", Json::array({recent->toJson(), old->toJson(), stopped->toJson(), gone->toJson(),
                                            receivedGone->toJson(), manager->byId(tid('f'))->toJson()})}};
    manager = std::make_unique<P2PManager>(std::make_unique<Host>(w), std::make_unique<Links>(w));
    await(manager->start());
    ASSERT_TRUE(test::waitUntil([&] { return manager->byId(tid('e'))->status == "missing"; }, 3000));
    EXPECT_EQ(w->announced, QStringList{tid('b')}) << "announced 23 h ago: skipped; 25 h ago: again";
    EXPECT_TRUE(manager->byId(tid('b'))->announced->secsTo(Clock::now()) < 5);
    EXPECT_EQ(manager->byId(tid('c'))->status, "stopped");
    EXPECT_EQ(manager->byId(tid('d'))->status, "missing");
    EXPECT_EQ(manager->byId(tid('d'))->note, P2PManager::kMineGoneText);
    EXPECT_EQ(manager->byId(tid('e'))->note, P2PManager::kReceivedGoneText);
    EXPECT_EQ(manager->byId(tid('f'))->status, "paused");
    EXPECT_EQ(w->forgotten, (QStringList{tid('d'), tid('e')}));
    const int saves = w->saves;
    ClockTimer::advanceForTest(1s);
    EXPECT_EQ(w->saves, saves + 1) << "seed bookkeeping saves a moment later";
}

TEST_F(P2PTransferTest, DownloadAsksConsentAndNamesThePartFile) {
    const QString home = dir.filePath("home");
    QDir().mkpath(home);
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    QDir().mkpath(home + "/Downloads/Quilvaret");
    QFile(home + "/Downloads/Quilvaret/a.bin").open(QIODevice::WriteOnly);

    manager->onManifest(kChat, manifest(tidOf('a')));
    manager->onManifest(kChat, manifest(tidOf('b')));
    w->seeds = {seed(7, true)};
    w->consent = true;
    const int saves = w->saves;
    await(manager->download(tid('a')));
    EXPECT_EQ(manager->byId(tid('a'))->status, "consent");
    EXPECT_EQ(w->saves, saves) << "asking for consent saves nothing";
    EXPECT_EQ(w->seedAsks, 0);

    await(manager->download(tid('a'), true));
    const BigFile* file = manager->byId(tid('a'));
    EXPECT_EQ(file->status, "connecting");
    EXPECT_EQ(file->path, home + "/Downloads/Quilvaret/a (2).bin.part");
    EXPECT_EQ(w->saves, saves + 1);
    EXPECT_EQ(w->seedAsks, 1);

    // No folder can be made for the second one.
    w->consent = false;
    QFile::remove(home + "/Downloads/Quilvaret/a.bin");
    QDir(home + "/Downloads/Quilvaret").removeRecursively();
    QFile(home + "/Downloads/Quilvaret").open(QIODevice::WriteOnly);
    await(manager->download(tid('b')));
    EXPECT_EQ(manager->byId(tid('b'))->status, "failed");
    EXPECT_TRUE(manager->byId(tid('b'))->note->startsWith(P2PManager::kNoRoomText));
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
}

// Two downloads whose names clean to the same name each hold a ".part" file of their own from the start.
TEST_F(P2PTransferTest, DownloadsOfTheSameNameGetPartFilesOfTheirOwn) {
    const QString home = dir.filePath("home");
    const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    manager->onManifest(kChat, manifest(tidOf('a'), "a.bin"));
    manager->onManifest(kChat, manifest(tidOf('b'), "a.bin"));
    await(manager->download(tid('a')));
    await(manager->download(tid('b')));
    const QString folder = home + "/Downloads/Quilvaret/";
    EXPECT_EQ(manager->byId(tid('a'))->path, folder + "a.bin.part");
    EXPECT_EQ(manager->byId(tid('b'))->path, folder + "a (2).bin.part");
    for (char c : {'a', 'b'}) EXPECT_TRUE(QFileInfo::exists(*manager->byId(tid(c))->path)) << c;
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
}

TEST_F(P2PTransferTest, AskingForSeeds) {
    struct Case {
        const char* what;
        bool networkOk;
        bool seedsFail;
        QList<Json> seeds;
        const char* status;
        std::optional<QString> note;
        int wants;
    };
    const std::vector<Case> cases{
        {"no Wi-Fi", false, false, {seed(7, true)}, "waiting", QString(P2PManager::kWifiText), 0},
        {"no server", true, true, {}, "waiting", QString(P2PManager::kNoServerText), 0},
        {"no seeds", true, false, {}, "waiting", QString(P2PManager::kNobodyText), 0},
        {"nobody online", true, false, {seed(7, false), seed(8, false)}, "waiting", QString(P2PManager::kNobodyText), 2},
        {"wants out", true, false, {seed(1, true), Json{{"device_id", "x"}, {"online", true}}, seed(7, true)}, "connecting", std::nullopt, 1},
        {"four at most", true, false,
         {seed(11, true), seed(12, true), seed(13, true), seed(14, false), seed(15, true)}, "connecting", std::nullopt, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w = std::make_shared<World>();
        manager = std::make_unique<P2PManager>(std::make_unique<Host>(w), std::make_unique<Links>(w));
        const bool ok = c.networkOk;
        manager->setNetworkCheck([ok](QString) -> QCoro::Task<bool> { co_return ok; });
        received('a');
        w->seeds = c.seeds;
        w->seedsFail = c.seedsFail;
        await(manager->download(tid('a')));
        EXPECT_EQ(manager->byId(tid('a'))->status, c.status);
        EXPECT_EQ(manager->byId(tid('a'))->note, c.note);
        EXPECT_EQ(w->sentOf("want").size(), c.wants);
    }
}

TEST_F(P2PTransferTest, WantsCountTheOpenLinks) {
    received('a', "connecting");
    for (qint64 device : {21, 22, 23}) ASSERT_TRUE(takenLink('a', device));
    EXPECT_EQ(manager->byId(tid('a'))->status, "active");
    EXPECT_EQ(manager->byId(tid('a'))->peers, 3);
    w->seeds = {seed(21, true), seed(31, true), seed(32, true), seed(33, true), seed(34, true)};
    await(manager->download(tid('a')));
    ASSERT_EQ(w->sentOf("want").size(), 1) << "3 open links and 5 seeds: one want";
    EXPECT_EQ(w->sentOf("want")[0].device, 31);
    ASSERT_TRUE(takenLink('a', 24));
    await(manager->download(tid('a')));
    EXPECT_EQ(w->sentOf("want").size(), 1) << "4 open links: none";
}

TEST_F(P2PTransferTest, JudgingTwentyFiveSecondsAfterTheWants) {
    received('a');
    received('b');
    w->seeds = {seed(7, true), seed(8, true)};
    await(manager->download(tid('a')));
    await(manager->download(tid('b')));
    // An offer for b arrives, but its link never opens.
    signal(7, kChat, Json{{"k", "offer"}, {"tid", tidOf('b')}, {"cid", "0123456789abcdef"}, {"sdp", "x"}});
    ASSERT_EQ(w->sentOf("answer").size(), 1);
    EXPECT_EQ(w->sentOf("answer")[0].body["cid"], "0123456789abcdef");
    ClockTimer::advanceForTest(24999ms);
    EXPECT_EQ(manager->byId(tid('a'))->status, "connecting");
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(manager->byId(tid('a'))->status, "waiting");
    EXPECT_EQ(manager->byId(tid('a'))->note, P2PManager::kNoAnswerText);
    EXPECT_EQ(manager->byId(tid('b'))->status, "nodirect");
    EXPECT_EQ(manager->byId(tid('b'))->note, P2PManager::kNoDirectText);
    ClockTimer::advanceForTest(15s);
    EXPECT_EQ(w->setupsClosed, 1) << "the answered link that never opened is closed after 40 s";

    // The retry clears the offer and asks again.
    await(manager->start());
    const int asks = w->seedAsks;
    ClockTimer::advanceForTest(2s);
    EXPECT_EQ(w->seedAsks, asks + 2);
    EXPECT_FALSE(manager->byId(tid('b'))->gotOffer);
}

TEST_F(P2PTransferTest, SignalsThatAreIgnored) {
    mine('a');
    struct Case {
        const char* what;
        qint64 from;
        std::optional<qint64> chat;
        Json body;
        bool served;
    };
    const std::vector<Case> cases{
        {"want 6 days old", 7, kChat, Json{{"k", "want"}, {"tid", tidOf('a')}, {"ts", ago(6 * 86400)}}, true},
        {"want 8 days old", 8, kChat, Json{{"k", "want"}, {"tid", tidOf('a')}, {"ts", ago(8 * 86400)}}, false},
        {"no time", 9, kChat, Json{{"k", "want"}, {"tid", tidOf('a')}}, true},
        {"unreadable time", 10, kChat, Json{{"k", "want"}, {"tid", tidOf('a')}, {"ts", "soon"}}, true},
        {"another chat", 11, kChat + 1, Json{{"k", "want"}, {"tid", tidOf('a')}}, false},
        {"no chat", 12, std::nullopt, Json{{"k", "want"}, {"tid", tidOf('a')}}, false},
        {"from this device", 1, kChat, Json{{"k", "want"}, {"tid", tidOf('a')}}, false},
        {"unknown file", 13, kChat, Json{{"k", "want"}, {"tid", tidOf('z')}}, false},
        {"unknown kind", 14, kChat, Json{{"k", "wave"}, {"tid", tidOf('a')}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = w->offers.size();
        signal(c.from, c.chat, c.body);
        EXPECT_EQ(w->offers.size(), before + (c.served ? 1 : 0));
        if (c.served) {
            ASSERT_FALSE(w->sentOf("offer").isEmpty());
            const Sent offer = w->sentOf("offer").last();
            EXPECT_EQ(offer.device, c.from);
            EXPECT_EQ(offer.chat, kChat);
            EXPECT_EQ(QString::fromStdString(offer.body["cid"].get<std::string>()).size(), 16);
            EXPECT_EQ(offer.body["sdp"], "offer-sdp");
        }
    }

    received('b', "connecting");
    signal(7, kChat, Json{{"k", "offer"}, {"tid", tidOf('b')}, {"cid", "c"}, {"sdp", "x"}, {"ts", ago(91)}});
    EXPECT_TRUE(w->answers.empty()) << "an offer 91 s old";
    EXPECT_FALSE(manager->byId(tid('b'))->gotOffer);
    signal(7, kChat, Json{{"k", "offer"}, {"tid", tidOf('b')}, {"cid", "c"}, {"sdp", "x"}, {"ts", ago(89)}});
    EXPECT_EQ(w->answers.size(), 1u);

    // Answers reach only the offer that went to their sender.
    const std::string cid = w->sentOf("offer")[0].body["cid"];
    signal(99, std::nullopt, Json{{"k", "answer"}, {"cid", cid}, {"sdp", "wrong"}});
    EXPECT_TRUE(w->accepted.isEmpty());
    signal(7, kChat, Json{{"k", "answer"}, {"cid", cid}, {"sdp", "right"}});
    EXPECT_EQ(w->accepted, QStringList{"right"});
}

TEST_F(P2PTransferTest, ASeedKeepsEightLinksAndClosesSlowOnes) {
    mine('a');
    for (qint64 device = 10; device < 18; ++device) ASSERT_TRUE(servedLink('a', device));
    EXPECT_EQ(manager->connsOf(tid('a')).size(), 8u);
    const size_t offers = w->offers.size();
    signal(30, kChat, Json{{"k", "want"}, {"tid", tidOf('a')}});
    EXPECT_EQ(w->offers.size(), offers) << "a ninth want is ignored";
    signal(10, kChat, Json{{"k", "want"}, {"tid", tidOf('a')}});
    EXPECT_EQ(w->offers.size(), offers) << "one link per device";

    mine('b');
    signal(40, kChat, Json{{"k", "want"}, {"tid", tidOf('b')}});
    ASSERT_EQ(w->offers.size(), offers + 1);
    ClockTimer::advanceForTest(39999ms);
    EXPECT_EQ(w->setupsClosed, 0);
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(w->setupsClosed, 1) << "an offer not open in 40 s is closed";
    // It opens after all: closed at once.
    auto late = std::make_shared<FakeLink>();
    w->offers.back().ready.complete(late);
    EXPECT_TRUE(manager->connsOf(tid('b')).empty());
}

// A want from a device whose link here has gone quiet (its side lost the link: a new network, a restart)
// replaces that link; a want over a link that is heard from is one sent before it opened.
TEST_F(P2PTransferTest, AWantOverAQuietLinkReplacesIt) {
    mine('a');
    std::shared_ptr<FakeLink> first = servedLink('a', 10);
    ASSERT_TRUE(first);
    ClockTimer::advanceForTest(8s);
    first->onText(QStringLiteral("{}"));
    ClockTimer::advanceForTest(8s);
    const size_t offers = w->offers.size();
    signal(10, kChat, Json{{"k", "want"}, {"tid", tidOf('a')}});
    EXPECT_EQ(w->offers.size(), offers) << "heard from 8 s ago";
    EXPECT_FALSE(first->closed());

    ClockTimer::advanceForTest(3s);
    std::shared_ptr<FakeLink> second = servedLink('a', 10);
    ASSERT_TRUE(second) << "quiet for 11 s: a new offer";
    EXPECT_TRUE(first->closed());
    ASSERT_EQ(manager->connsOf(tid('a')).size(), 1u);
    EXPECT_EQ(manager->connsOf(tid('a'))[0]->link, second);
}

TEST_F(P2PTransferTest, LosingTheLastLinkAsksAgainThreeSecondsLater) {
    received('a', "connecting");
    std::shared_ptr<FakeLink> first = takenLink('a', 21);
    std::shared_ptr<FakeLink> second = takenLink('a', 22);
    ASSERT_TRUE(first && second);
    await(first->close());
    EXPECT_EQ(manager->byId(tid('a'))->status, "active");
    EXPECT_EQ(manager->byId(tid('a'))->peers, 1);
    await(second->close());
    EXPECT_EQ(manager->byId(tid('a'))->status, "connecting");
    EXPECT_EQ(manager->byId(tid('a'))->peers, 0);
    ClockTimer::advanceForTest(2999ms);
    EXPECT_EQ(w->seedAsks, 0);
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(w->seedAsks, 1);
}

TEST_F(P2PTransferTest, PauseCancelAndStopSharing) {
    BigFile* file = received('a', "connecting");
    file->have = QByteArray("\x01\x00", 2);  // one verified piece
    QFile part(*file->path);
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.close();
    std::shared_ptr<FakeLink> link = takenLink('a', 21);
    ASSERT_TRUE(link);
    QSignalSpy changed(manager.get(), &P2PManager::changed);

    int saves = w->saves;
    await(manager->pause(tid('a')));
    EXPECT_EQ(file->status, "paused");
    EXPECT_TRUE(link->closed());
    EXPECT_EQ(file->peers, 0);
    EXPECT_EQ(w->saves, saves + 1) << "user operations save at once";
    EXPECT_EQ(w->seedAsks, 0) << "the closed link does not ask again";
    ASSERT_TRUE(servedLink('a', 30)) << "a paused download still serves its verified pieces";

    saves = w->saves;
    await(manager->cancel(tid('a')));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("a.bin.part")));
    EXPECT_EQ(file->status, "offered");
    EXPECT_FALSE(file->path);
    EXPECT_EQ(file->haveCount(), 0);
    EXPECT_TRUE(manager->connsOf(tid('a')).empty());
    EXPECT_EQ(w->forgotten, QStringList{tid('a')});
    EXPECT_EQ(w->saves, saves + 1);

    BigFile* shared = mine('b');
    std::shared_ptr<FakeLink> serving = servedLink('b', 40);
    ASSERT_TRUE(serving);
    await(manager->stopSharing(tid('b')));
    EXPECT_EQ(shared->status, "stopped");
    EXPECT_TRUE(serving->closed());
    const size_t offers = w->offers.size();
    signal(41, kChat, Json{{"k", "want"}, {"tid", tidOf('b')}});
    EXPECT_EQ(w->offers.size(), offers) << "a stopped file is never served again";
    EXPECT_TRUE(w->forgotten.contains(tid('b')));
    EXPECT_GE(changed.count(), 3);

    await(manager->cancel(tid('b')));
    EXPECT_EQ(shared->status, "stopped") << "my own files are not cancelled";
}

TEST_F(P2PTransferTest, SentProgressFollowsTheBestPeer) {
    BigFile* file = mine('a');
    EXPECT_EQ(manager->sentProgress(tid('a')), 0);
    ASSERT_TRUE(servedLink('a', 10));
    ASSERT_TRUE(servedLink('a', 11));
    const auto& conns = manager->connsOf(tid('a'));
    conns[0]->peerHave = QByteArray("\x07\x00", 2);
    conns[1]->peerHave = QByteArray("\x7f\x00", 2);
    EXPECT_DOUBLE_EQ(manager->sentProgress(tid('a')), 0.7);
    file->delivered = true;
    EXPECT_EQ(manager->sentProgress(tid('a')), 1);
    EXPECT_EQ(manager->sentProgress(tid('z')), 0);
}

TEST_F(P2PTransferTest, CompletingADownloadFindsAFreeName) {
    QFile(dir.filePath("a.bin")).open(QIODevice::WriteOnly);
    BigFile* file = received('a', "active");
    file->path = dir.filePath("a.bin.part");
    QFile part(*file->path);
    ASSERT_TRUE(part.open(QIODevice::WriteOnly));
    part.write("data");
    part.close();
    std::shared_ptr<RandomFile> handle = await(manager->handleFor(tid('a')));
    EXPECT_TRUE(handle);
    file->have = BigFile::fullBits(file->pieces());
    await(manager->completeDownload(tid('a')));
    EXPECT_EQ(file->path, dir.filePath("a (2).bin"));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("a (2).bin")));
    EXPECT_EQ(file->status, "done");
    EXPECT_EQ(w->announced, QStringList{tid('a')});
    EXPECT_TRUE(file->announced);

    // The ".part" file went away under it: the record is done under the ".part" name, with a note.
    BigFile* lost = received('b', "active");
    lost->path = dir.filePath("sub/b.bin.part");
    lost->have = BigFile::fullBits(lost->pieces());
    await(manager->completeDownload(tid('b')));
    EXPECT_EQ(lost->status, "done");
    EXPECT_EQ(lost->path, dir.filePath("sub/b.bin.part"));
    ASSERT_TRUE(lost->note);
    EXPECT_TRUE(lost->note->startsWith("Saved as b.bin.part (couldn't rename it: ")) << lost->note->toStdString();

    BigFile* none = received('c', "active");
    none->path.reset();
    EXPECT_THROW(await(manager->handleFor(tid('c'))), std::runtime_error);
}

TEST_F(P2PTransferTest, AfterDisposeALinkThatOpensIsClosed) {
    w->closeEndsSetup = false;  // the links finish opening anyway
    received('a', "connecting");
    signal(21, kChat, Json{{"k", "offer"}, {"tid", tidOf('a')}, {"cid", "0123456789abcdef"}, {"sdp", "x"}});
    ASSERT_EQ(w->answers.size(), 1u);
    mine('b');
    signal(22, kChat, Json{{"k", "want"}, {"tid", tidOf('b')}});
    ASSERT_EQ(w->offers.size(), 1u);
    QSignalSpy changed(manager.get(), &P2PManager::changed);
    bool told = false;
    QObject::connect(manager.get(), &P2PManager::changed, [&] { told = true; });
    manager->dispose();
    EXPECT_GE(w->setupsClosed, 2) << "the pending offer and answer are closed";
    auto late = std::make_shared<FakeLink>();
    w->answers[0].ready.complete(late);
    auto lateOffer = std::make_shared<FakeLink>();
    w->offers[0].ready.complete(lateOffer);
    EXPECT_TRUE(late->closed());
    EXPECT_TRUE(lateOffer->closed());
    EXPECT_FALSE(late->onClose) << "the manager never took it";
    EXPECT_TRUE(manager->connsOf(tid('a')).empty());
    ClockTimer::advanceForTest(60s);
    EXPECT_EQ(w->seedAsks, 0);
    EXPECT_FALSE(told);
    EXPECT_EQ(changed.count(), 0);
}
