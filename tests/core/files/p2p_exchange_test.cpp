// Pieces and blobs over open links: the manager on one side, the test playing the other device through a
// recording link, on the hand-driven clock.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <chrono>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/encoding.h"
#include "core/files/big_file.h"
#include "core/files/p2p_manager.h"
#include "support/await.h"
#include "support/fake_server.h"

using namespace std::chrono_literals;
using test::await;
using test::waitUntil;

namespace {

constexpr qint64 kChat = 5;
// Small pieces keep the whole test file near 4 KiB while it still has several of them.
constexpr qint64 kPiece = 1024;

// One signal the manager sent. The chat is empty for signals about blobs, which pass between
// devices of the same user.
struct Sent {
    qint64 device;
    std::optional<qint64> chat;
    Json body;
};

// Shared by the test, the host and the links, because the manager owns the latter two and the test
// keeps no pointer to them. It holds both what the manager did and the answers the test wants it
// to get.
struct World {
    QList<Sent> sent;
    QStringList announced;  // "<tid> complete|partial"
    QList<qint64> myDevices;
    bool wantsHistory = true;
    QList<std::pair<QString, QByteArray>> got;
    QHash<QString, QByteArray> blobs;
    std::vector<PendingOffer> offers;
    std::vector<PendingAnswer> answers;
    int deviceAsks = 0;

    QList<Sent> sentOf(const char* kind) const {
        QList<Sent> out;
        for (const Sent& s : sent)
            if (s.body.value("k", "") == kind) out << s;
        return out;
    }
};

// Answers at once and keeps nothing: there is no saved state to load and no seed to find, so a
// connection starts only from a signal the test sends. Consent is never needed, so a want is
// answered without a question to the user.
class Host : public P2PHost {
public:
    explicit Host(std::shared_ptr<World> w) : w_(std::move(w)) {}
    qint64 deviceId() const override { return 1; }
    QCoro::Task<void> announce(QString tid, qint64, qint64, bool complete) override {
        w_->announced << tid + (complete ? " complete" : " partial");
        co_return;
    }
    QCoro::Task<void> saveState(Json) override { co_return; }
    QCoro::Task<std::optional<Json>> loadState() override { co_return std::nullopt; }
    QCoro::Task<void> signal(qint64 device, std::optional<qint64> chat, Json body) override {
        w_->sent.append({device, chat, body});
        co_return;
    }
    QCoro::Task<QList<Json>> seeds(QString) override { co_return QList<Json>{}; }
    QCoro::Task<void> forgetSeed(QString) override { co_return; }
    QCoro::Task<QList<qint64>> myOtherDevices() override {
        ++w_->deviceAsks;
        QList<qint64> devices = w_->myDevices;
        co_return devices;
    }
    bool needsConsent(qint64) override { return false; }
    QCoro::Task<bool> wantsBlob(QString name) override { co_return name == "history" && w_->wantsHistory; }
    QCoro::Task<void> gotBlob(QString name, Json, QByteArray bytes) override {
        w_->got.append({name, bytes});
        co_return;
    }
    QCoro::Task<std::optional<QByteArray>> blobFor(QString name) override {
        std::optional<QByteArray> bytes;
        if (w_->blobs.contains(name)) bytes = w_->blobs.value(name);
        co_return bytes;
    }

private:
    std::shared_ptr<World> w_;
};

// The manager's end of a link; the test reads what it sent and hands it messages as the other device.
class TestLink : public PeerLink {
public:
    QStringList texts;
    QList<QByteArray> frames;
    qint64 maxSize = 0;
    QCoro::Task<void> sendText(QString text) override {
        // Sending on a closed link throws, so the manager's senders meet the same failure as when
        // a peer goes away in the middle of a transfer.
        if (closed_) throw std::runtime_error(kClosedText);
        texts << text;
        co_return;
    }
    QCoro::Task<void> sendBytes(QByteArray bytes) override {
        if (closed_) throw std::runtime_error(kClosedText);
        frames << bytes;
        co_return;
    }
    QCoro::Task<void> drain(qint64) override { co_return; }
    QCoro::Task<void> close() override {
        if (closed_) co_return;
        // Set before the callback runs, so a handler that closes the link again returns at once
        // and onClose is called only once.
        closed_ = true;
        if (onClose) onClose();
    }
    bool closed() const override { return closed_; }
    qint64 maxMessageSize() const override { return maxSize; }

    // The messages it sent of one kind ("t").
    QList<Json> sentOf(const char* kind) const {
        QList<Json> out;
        for (const QString& text : texts) {
            const std::optional<Json> message = json::parse(text.toUtf8());
            if (message && message->value("t", "") == kind) out << *message;
        }
        return out;
    }
    // Takes the first index of each request, which fits as long as the manager asks for one piece
    // per message. The list keeps the order of asking and repeats a piece that was asked again.
    QList<qint64> requested() const {
        QList<qint64> out;
        for (const Json& req : sentOf("req")) out << req["i"][0].get<qint64>();
        return out;
    }
    // Calls the manager's handler directly, so its synchronous part is done on return. The link
    // must have been handed over first, since the manager sets onText then.
    void hear(const Json& message) { onText(QString::fromUtf8(json::dump(message))); }

private:
    bool closed_ = false;
};

// Closing a setup ends its wait for the link, as a real one does.
QCoro::Task<void> endSetup(PeerLinkReady ready) {
    ready.fail(std::runtime_error(PeerLink::kNoConnectionText));
    co_return;
}

// Hands out setups that stay pending until the test acts. The copy kept in the world shares its
// ready state with the one the manager waits on, so completing the copy opens the manager's link.
class Links : public PeerLinks {
public:
    explicit Links(std::shared_ptr<World> w) : w_(std::move(w)) {}
    QCoro::Task<PendingOffer> offer() override {
        PendingOffer offer;
        offer.sdp = QStringLiteral("offer-sdp");
        offer.accept = [](QString) -> QCoro::Task<void> { co_return; };
        // The lambda is no coroutine itself: it passes ready by value to endSetup, whose frame
        // then owns it. The closing therefore goes on even if the offer and this lambda are
        // destroyed meanwhile.
        offer.close = [ready = offer.ready] { return endSetup(ready); };
        w_->offers.push_back(offer);
        co_return offer;
    }
    QCoro::Task<PendingAnswer> answer(QString) override {
        PendingAnswer answer;
        answer.sdp = QStringLiteral("answer-sdp");
        answer.close = [ready = answer.ready] { return endSetup(ready); };
        w_->answers.push_back(answer);
        co_return answer;
    }

private:
    std::shared_ptr<World> w_;
};

// Builds the 8-byte header, piece index and then offset, both with the high byte first, and adds
// the data. Index 1 at offset 600 gives 00 00 00 01 00 00 02 58. The index 0xffffffff marks a
// frame of a blob.
QByteArray frame(quint32 index, quint32 offset, const QByteArray& data) {
    QByteArray out;
    for (const quint32 value : {index, offset})
        for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((value >> shift) & 0xff));
    return out + data;
}

// Content whose pieces all differ.
QByteArray content(qint64 size) {
    QByteArray bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes and would make all full pieces equal. Adding the piece
    // number shifts each one: piece 0 starts with 0, piece 1 with 1.
    for (qint64 i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / kPiece) & 0xff);
    return bytes;
}

Json manifestOf(const std::string& tid, const QByteArray& bytes) {
    Json h = Json::array();
    // mid stops at the end of the data, so the last hash covers only what is left: 4196 bytes give
    // five hashes, the last one over 100 bytes.
    for (qint64 at = 0; at < bytes.size(); at += kPiece) h.push_back(p2p::pieceHash(bytes.mid(at, kPiece)).toStdString());
    return Json{{"tid", tid}, {"name", "a.bin"}, {"size", bytes.size()}, {"ps", kPiece}, {"h", h}};
}

std::string tidOf(char c) {
    return std::string(32, c);
}
QString tid(char c) {
    return QString::fromStdString(tidOf(c));
}

// Five pieces fit in one byte of bits. Extra bytes make the field too long for the piece count,
// which the receiver must notice.
QString allHave(qint64 pieces, qint64 extraBytes = 0) {
    return encoding::base64(BigFile::fullBits(pieces) + QByteArray(extraBytes, '\0'));
}

// Task and result holder are taken by value, so both live in the coroutine's frame after the
// caller has returned.
template <class T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
    T value = co_await std::move(task);
    *out = std::move(value);
}

// Starts a task that the test then drives; its result appears once it ends.
template <class T>
std::shared_ptr<std::optional<T>> started(QCoro::Task<T> task) {
    // The outer optional tells whether the task has ended and the inner value is its result. For a
    // task that itself gives an optional, a fetch that found nothing is therefore different from
    // one still running.
    auto out = std::make_shared<std::optional<T>>();
    // The returned task is dropped on purpose: QCoro tasks start at once and run on without an
    // owner.
    runInto(std::move(task), out);
    return out;
}

class P2PExchangeTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<World> w = std::make_shared<World>();
    std::unique_ptr<P2PManager> manager;
    QByteArray data = content(4 * kPiece + 100);  // five pieces, the last one 100 bytes

    void SetUp() override {
        // Switched on before the manager exists, so its timers move only when the test advances
        // the clock.
        ClockTimer::useManualTimeForTest(true);
        manager = std::make_unique<P2PManager>(std::make_unique<Host>(w), std::make_unique<Links>(w));
        await(manager->start());
    }
    void TearDown() override {
        // The manager goes first, while time is still manual. Both clock settings belong to the
        // whole process and would otherwise leak into the next test.
        manager.reset();
        ClockTimer::useManualTimeForTest(false);
        Clock::setNowForTest(std::nullopt);
    }

    // Puts a transfer straight into the waiting state without calling download(), so the test
    // alone decides which peers appear. The cast is needed because onManifest gives out a const
    // pointer.
    BigFile* downloading(char c) {
        auto* file = const_cast<BigFile*>(manager->onManifest(kChat, manifestOf(tidOf(c), data)));
        file->path = dir.filePath(QStringLiteral("%1.bin.part").arg(QChar::fromLatin1(c)));
        file->status = QStringLiteral("connecting");
        return file;
    }
    // Turns the same record into a complete file of this device. The bytes must really be on disk,
    // since the manager reads them from the path when a piece is asked for; the QFile is closed on
    // return, which writes them out.
    BigFile* seeding(char c) {
        BigFile* file = downloading(c);
        file->mine = true;
        file->status = QStringLiteral("done");
        file->path = dir.filePath(QStringLiteral("mine-%1.bin").arg(QChar::fromLatin1(c)));
        file->have = BigFile::fullBits(file->pieces());
        QFile out(*file->path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(data);
        return file;
    }
    void signal(qint64 from, std::optional<qint64> chat, Json body) {
        await(manager->onSignal(from, chat, std::move(body)));
    }
    // A seed's offer taken by the downloader; the link opens at once.
    std::shared_ptr<TestLink> seedLink(char c, qint64 device) {
        // The count shows whether the signal led to a new answer. Without that check, back() could
        // meet an empty list or complete an older setup a second time.
        const size_t before = w->answers.size();
        signal(device, kChat, Json{{"k", "offer"}, {"tid", tidOf(c)}, {"cid", "0123456789abcdef"}, {"sdp", "x"}});
        EXPECT_EQ(w->answers.size(), before + 1);
        auto link = std::make_shared<TestLink>();
        if (w->answers.size() == before + 1) w->answers.back().ready.complete(link);
        return link;
    }
    // A downloader's want answered by the seed; the link opens at once.
    std::shared_ptr<TestLink> downloaderLink(char c, qint64 device) {
        // Here the roles are turned round: the side that holds the file makes the offer, so a want
        // leads to an offer and not to an answer.
        const size_t before = w->offers.size();
        signal(device, kChat, Json{{"k", "want"}, {"tid", tidOf(c)}});
        EXPECT_EQ(w->offers.size(), before + 1);
        auto link = std::make_shared<TestLink>();
        if (w->offers.size() == before + 1) w->offers.back().ready.complete(link);
        return link;
    }
    void hello(TestLink& link, char c, const QString& have) {
        link.hear(Json{{"t", "hello"}, {"tid", tidOf(c)}, {"have", have.toStdString()}});
    }
    // Sends the piece in frames of at most 600 bytes, as the seed would (data may be replaced).
    void sendPiece(TestLink& link, qint64 piece, std::optional<QByteArray> replaced = std::nullopt) {
        const QByteArray bytes = replaced.value_or(data.mid(piece * kPiece, kPiece));
        // A full piece goes out as 600 bytes at offset 0 and 424 at offset 600; the last piece of
        // 100 bytes fits in one frame.
        for (qint64 at = 0; at < bytes.size(); at += 600) link.onBytes(frame(piece, at, bytes.mid(at, 600)));
    }
    bool holds(char c, qint64 piece) { return manager->byId(tid(c))->holds(piece); }
};

TEST_F(P2PExchangeTest, HelloRulesAndTwoPiecesInFlightPerLink) {
    downloading('a');
    auto link = seedLink('a', 2);
    ASSERT_EQ(link->sentOf("hello").size(), 1);
    EXPECT_EQ(link->sentOf("hello")[0]["tid"], tidOf('a'));
    // Base64 of a single zero byte: none of the five pieces is held yet.
    EXPECT_EQ(link->sentOf("hello")[0]["have"], "AA==");

    // A field of the wrong length is passed over without closing the link, and the correct hello
    // after it still counts.
    hello(*link, 'a', allHave(5, 1));  // one byte too long
    EXPECT_TRUE(link->requested().isEmpty());
    EXPECT_FALSE(link->closed());
    hello(*link, 'a', allHave(5));
    EXPECT_EQ(link->requested().size(), 2) << "at most two pieces in flight on one link";

    // A second link asks for other pieces than the first.
    auto other = seedLink('a', 3);
    // Four of the five pieces are now in flight, two on each link, with no piece asked twice.
    hello(*other, 'a', allHave(5));
    ASSERT_EQ(other->requested().size(), 2);
    for (const qint64 piece : other->requested()) EXPECT_FALSE(link->requested().contains(piece));

    auto stranger = seedLink('a', 4);
    hello(*stranger, 'b', allHave(5));
    EXPECT_TRUE(stranger->closed()) << "a hello for another transfer closes the link";
}

TEST_F(P2PExchangeTest, FramesArePlacedCheckedAndTheFileCompletes) {
    downloading('a');
    auto link = seedLink('a', 2);
    hello(*link, 'a', allHave(5));
    // Each asked piece is answered; each verified one frees a place for the next request.
    for (int round = 0; round < 5; ++round) {
        const QList<qint64> asked = link->requested();
        qint64 next = -1;
        for (const qint64 piece : asked)
            if (!holds('a', piece) && (next < 0)) next = piece;
        ASSERT_GE(next, 0) << "round " << round;
        sendPiece(*link, next);
        // Checking and saving a piece may end on a later turn of the loop, so the test waits for
        // the piece to count as held before it looks for the next request.
        ASSERT_TRUE(waitUntil([&] { return holds('a', next); }, 5000)) << "piece " << next;
    }
    ASSERT_TRUE(waitUntil([&] { return manager->byId(tid('a'))->status == "done"; }, 5000));
    const BigFile* file = manager->byId(tid('a'));
    EXPECT_FALSE(file->path->endsWith(".part"));
    QFile saved(*file->path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), data);
    EXPECT_EQ(link->sentOf("have").size(), 5);
    // The first verified piece is announced as partial and the last as complete; those in between
    // add nothing.
    EXPECT_EQ(w->announced, (QStringList{tid('a') + " partial", tid('a') + " complete"}));
    EXPECT_EQ(link->requested().size(), 5) << "each piece asked once";
}

// The ".part" file is deleted under a running download: the last piece does not make it "done" on bytes
// that are gone; every piece is fetched again into a new file, which then completes with the right bytes.
TEST_F(P2PExchangeTest, AFileIsReceivedOnlyWhenEveryPieceHoldsOnDisk) {
    BigFile* file = downloading('a');
    auto link = seedLink('a', 2);
    hello(*link, 'a', allHave(5));
    qsizetype answered = 0;
    // Works through the requests in order and gives false when none is open. A piece asked again
    // is a new entry in the list, so it gets answered again.
    const auto answerNext = [&] {
        const QList<qint64> asked = link->requested();
        if (answered >= asked.size()) return false;
        sendPiece(*link, asked[answered++]);
        return true;
    };
    while (file->haveCount() < 4 && answerNext()) waitUntil([&] { return false; }, 20);
    ASSERT_TRUE(waitUntil([&] { return file->haveCount() >= 4; }, 5000));
    // Four pieces are still marked as held in memory, but their bytes are gone.
    ASSERT_TRUE(QFile::remove(*file->path));
    for (int round = 0; round < 40 && file->status != "done"; ++round) {
        answerNext();
        // The condition is never true, so this only lets the event loop run for 20 ms. The limit
        // of 40 rounds ends the test even if the file never completes.
        waitUntil([&] { return false; }, 20);
    }
    ASSERT_EQ(file->status, "done");
    EXPECT_GT(link->requested().size(), 5) << "pieces were fetched again";
    QFile saved(*file->path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), data);
}

// Resuming checks the ".part" file against the verified pieces: a deleted file holds nothing, a changed
// piece is fetched again, the others stay.
TEST_F(P2PExchangeTest, ResumingChecksTheHeldPiecesOnDisk) {
    BigFile* file = downloading('a');
    file->status = QStringLiteral("paused");
    // Used only to get a field of the right length; the next line sets the real bits, the lowest
    // one being piece 0.
    file->have = BigFile::fullBits(file->pieces());
    file->have[0] = 0x07;  // pieces 0, 1 and 2
    {
        QFile part(*file->path);
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        QByteArray bytes = data.left(3 * kPiece);
        // XOR with a value other than zero always changes the byte, whatever it was.
        bytes[kPiece + 5] = static_cast<char>(bytes[kPiece + 5] ^ 0x55);  // piece 1 changed
        part.write(bytes);
    }
    await(manager->download(tid('a')));
    EXPECT_FALSE(file->complete());
    EXPECT_TRUE(holds('a', 0));
    EXPECT_FALSE(holds('a', 1));
    EXPECT_TRUE(holds('a', 2));
    EXPECT_EQ(file->haveCount(), 2);

    // The transfer is paused first so that the second download() is a new resume and checks the
    // disk again.
    await(manager->pause(tid('a')));
    ASSERT_TRUE(QFile::remove(*file->path));
    await(manager->download(tid('a')));
    EXPECT_EQ(file->haveCount(), 0) << "the file is gone: nothing is held";
}

TEST_F(P2PExchangeTest, FrameTableAndBadPeers) {
    downloading('a');
    auto link = seedLink('a', 2);
    hello(*link, 'a', allHave(5));
    const QList<qint64> asked = link->requested();
    ASSERT_EQ(asked.size(), 2);
    // Two of five pieces are asked, so a free index turns up at 2 or below.
    qint64 notAsked = 0;
    while (asked.contains(notAsked)) ++notAsked;

    // Ignored without counting as bad: too short, an index at the piece count, a piece not asked, a blob frame.
    link->onBytes(QByteArray(7, '\0'));
    // Five pieces have the indexes 0 to 4, which makes 5 the first one outside.
    link->onBytes(frame(5, 0, "x"));
    link->onBytes(frame(notAsked, 0, "x"));
    link->onBytes(frame(0xffffffffu, 0, "x"));
    // A plain pointer into the manager's connection; it is not read after the link closes, when
    // the list is emptied.
    const P2PConn* conn = manager->connsOf(tid('a')).at(0).get();
    EXPECT_EQ(conn->bad, 0);

    // Data beyond the piece's end is bad and not written; a corrupted piece is bad and asked again.
    const qint64 length = manager->byId(tid('a'))->pieceLen(asked[0]);
    // Ends one byte past the piece: for a full piece 1000 + 25 = 1025, for the last one 76 + 25 =
    // 101.
    link->onBytes(frame(asked[0], length - 24, QByteArray(25, 'z')));
    EXPECT_EQ(conn->bad, 1);
    // The length is right and the content wrong, so only the hash of the finished piece can tell.
    // It counts once as bad, not once per frame, and the piece is asked again as the third
    // request.
    sendPiece(*link, asked[0], QByteArray(length, 'z'));
    ASSERT_TRUE(waitUntil([&] { return conn->bad == 2; }, 5000));
    EXPECT_FALSE(link->closed()) << "two bad counts keep the link";
    EXPECT_FALSE(holds('a', asked[0]));
    ASSERT_TRUE(waitUntil([&] { return link->requested().size() == 3; }, 5000));
    // Offset 5000 lies beyond any piece, so this counts as bad at once, without waiting for a
    // hash.
    link->onBytes(frame(link->requested().last(), 5000, "x"));
    EXPECT_TRUE(link->closed()) << "the third bad count closes it";
    EXPECT_TRUE(manager->connsOf(tid('a')).empty());
}

TEST_F(P2PExchangeTest, AStalledLinkIsClosedAndItsPiecesGoToTheOthers) {
    downloading('a');
    auto slow = seedLink('a', 2);
    hello(*slow, 'a', allHave(5));
    auto fast = seedLink('a', 3);
    hello(*fast, 'a', allHave(5));
    const QList<qint64> stuck = slow->requested();
    ASSERT_EQ(stuck.size(), 2);
    ASSERT_EQ(fast->requested().size(), 2);
    // Exactly 60 seconds without data still keeps the link; one more second closes it.
    ClockTimer::advanceForTest(60s);
    EXPECT_FALSE(slow->closed());
    // The fast link delivers everything else meanwhile, so only the slow one stalls.
    for (int round = 0; round < 3; ++round) {
        qint64 next = -1;
        for (const qint64 piece : fast->requested())
            if (!holds('a', piece) && next < 0) next = piece;
        ASSERT_GE(next, 0);
        // Each delivery also shows that this link is alive, so the last second below does not
        // close it together with the slow one.
        sendPiece(*fast, next);
        ASSERT_TRUE(waitUntil([&] { return holds('a', next); }, 5000));
    }
    // It asked for the fifth piece after its first delivery and then for nothing more, because the
    // two missing pieces are still in flight on the slow link.
    EXPECT_EQ(fast->requested().size(), 3);
    ClockTimer::advanceForTest(1s);
    EXPECT_TRUE(slow->closed());
    const QList<qint64> now = fast->requested();
    for (const qint64 piece : stuck) EXPECT_TRUE(now.contains(piece)) << "piece " << piece << " asked again at once";
}

TEST_F(P2PExchangeTest, TheSeedServesWhatItHoldsAndNotesDelivery) {
    seeding('a');
    auto link = downloaderLink('a', 7);
    // 600 bytes of data and the 8-byte header.
    link->maxSize = 600 + 8;  // the peer takes smaller messages than a full frame
    hello(*link, 'a', encoding::base64(QByteArray(1, '\0')));
    EXPECT_EQ(manager->sentProgress(tid('a')), 0);
    // The repeated 4, the index 9 beyond the end and the text "1" are dropped, so the whole list
    // gives one frame with the 100 bytes of piece 4.
    link->hear(Json{{"t", "req"}, {"i", Json::array({4, 4, 9, "1"})}});
    ASSERT_TRUE(waitUntil([&] { return link->frames.size() == 1; }, 5000));
    EXPECT_EQ(link->frames[0], frame(4, 0, data.mid(4 * kPiece)));
    link->hear(Json{{"t", "req"}, {"i", Json::array({1})}});
    ASSERT_TRUE(waitUntil([&] { return link->frames.size() == 3; }, 5000));
    EXPECT_EQ(link->frames[1], frame(1, 0, data.mid(kPiece, 600)));
    EXPECT_EQ(link->frames[2], frame(1, 600, data.mid(kPiece + 600, kPiece - 600)));
    link->hear(Json{{"t", "req"}, {"i", 1}});  // not a list
    // Progress counts pieces the peer reports, not bytes: four of five give 0.8, although they
    // hold about 98 percent of the data. Delivery is noted only with the fifth.
    for (const int piece : {0, 1, 2, 3}) link->hear(Json{{"t", "have"}, {"i", piece}});
    EXPECT_FALSE(manager->byId(tid('a'))->delivered);
    EXPECT_DOUBLE_EQ(manager->sentProgress(tid('a')), 0.8);
    link->hear(Json{{"t", "have"}, {"i", 4}});
    EXPECT_TRUE(manager->byId(tid('a'))->delivered);
    EXPECT_EQ(link->frames.size(), 3);
    ClockTimer::advanceForTest(1s);
    // The rate covers the data sent within the second, 100 + 1024 bytes, without the frame
    // headers.
    EXPECT_EQ(manager->byId(tid('a'))->rate, 100 + kPiece);
}

// ---- Blobs

TEST_F(P2PExchangeTest, FetchingABlobWithoutOtherDevicesOrSharedByTwoCallers) {
    // With no other device to ask, the fetch ends at once and sends nothing.
    EXPECT_EQ(await(manager->fetchBlob("media:m1")), std::nullopt);
    EXPECT_TRUE(w->sent.isEmpty());

    w->myDevices = {2, 3, 4, 5, 6};
    auto first = started(manager->fetchBlob("media:m1"));
    // The second call joins the fetch already running, so both get their result from one transfer.
    auto second = started(manager->fetchBlob("media:m1"));
    ASSERT_EQ(w->sentOf("blob-want").size(), 4) << "one set of wants, to four devices";
    EXPECT_EQ(w->sentOf("blob-want")[0].chat, std::nullopt);
    EXPECT_EQ(w->sentOf("blob-want")[3].device, 5);

    // Device 3 offers it; the fetch takes it though the host would not want such a blob.
    signal(3, std::nullopt, Json{{"k", "blob-offer"}, {"cid", "c1"}, {"what", "media:m1"}, {"sdp", "o"}});
    ASSERT_EQ(w->answers.size(), 1u);
    // The id from the offer comes back in the answer, which lets the other device match the two.
    EXPECT_EQ(w->sentOf("answer")[0].body["cid"], "c1");
    auto link = std::make_shared<TestLink>();
    w->answers.back().ready.complete(link);
    link->hear(Json{{"t", "blob"}, {"what", "media:m1"}, {"size", 5}});
    // The second part arrives first. Its offset puts it in place, and the blob is complete once
    // "hel" fills the start.
    link->onBytes(frame(0xffffffffu, 3, "lo"));
    link->onBytes(frame(0xffffffffu, 4, "too long"));  // past the size: ignored
    link->onBytes(frame(0xffffffffu, 0, "hel"));
    ASSERT_TRUE(waitUntil([&] { return first->has_value() && second->has_value(); }, 5000));
    EXPECT_EQ(**first, std::optional<QByteArray>("hello"));
    EXPECT_EQ(**second, std::optional<QByteArray>("hello"));
    // The bytes went to the waiting callers, so the host's gotBlob is not called for them.
    EXPECT_TRUE(w->got.isEmpty());
    ASSERT_EQ(link->sentOf("got").size(), 1);
    link->hear(Json{{"t", "end"}});
    EXPECT_TRUE(link->closed());

    // Nobody answers a later fetch: none after 30 s.
    auto late = started(manager->fetchBlob("media:m2"));
    // The wait ends at 30 seconds and not before, checked one second ahead and then at the limit.
    ClockTimer::advanceForTest(29s);
    EXPECT_FALSE(late->has_value());
    ClockTimer::advanceForTest(1s);
    ASSERT_TRUE(late->has_value());
    EXPECT_EQ(**late, std::nullopt);
}

TEST_F(P2PExchangeTest, TakingBlobOffersAndServingWants) {
    w->myDevices = {2};
    // Ignored: a chat id, a device that is not mine, history after it was imported.
    signal(2, kChat, Json{{"k", "blob-offer"}, {"cid", "c"}, {"what", "history"}, {"sdp", "o"}});
    signal(9, std::nullopt, Json{{"k", "blob-offer"}, {"cid", "c"}, {"what", "history"}, {"sdp", "o"}});
    signal(2, kChat, Json{{"k", "blob-want"}, {"what", "media:m"}});
    signal(9, std::nullopt, Json{{"k", "blob-want"}, {"what", "media:m"}});
    w->wantsHistory = false;
    signal(2, std::nullopt, Json{{"k", "blob-offer"}, {"cid", "c"}, {"what", "history"}, {"sdp", "o"}});
    // None of the five signals left a trace: no setup was made and nothing was sent back.
    EXPECT_TRUE(w->answers.empty());
    EXPECT_TRUE(w->offers.empty());
    EXPECT_TRUE(w->sent.isEmpty());

    w->wantsHistory = true;
    signal(2, std::nullopt, Json{{"k", "blob-offer"}, {"cid", "c"}, {"what", "history"}, {"sdp", "o"}});
    ASSERT_EQ(w->answers.size(), 1u);
    auto link = std::make_shared<TestLink>();
    w->answers.back().ready.complete(link);
    // An empty blob is complete at once; an oversized header closes the link.
    link->hear(Json{{"t", "blob"}, {"what", "history"}, {"size", 0}});
    ASSERT_TRUE(waitUntil([&] { return link->sentOf("got").size() == 1; }, 5000));
    ASSERT_EQ(w->got.size(), 1);
    EXPECT_EQ(w->got[0].first, "history");
    EXPECT_TRUE(w->got[0].second.isEmpty());
    // The announced size alone is enough to refuse the blob, before any of its data arrives.
    link->hear(Json{{"t", "blob"}, {"what", "file:x"}, {"size", P2PManager::kMaxBlob + 1}});
    EXPECT_TRUE(link->closed());

    // A want of my device for a file this one holds is answered with a push.
    w->blobs.insert("media:m", "bytes");
    signal(2, std::nullopt, Json{{"k", "blob-want"}, {"what", "media:m"}});
    ASSERT_EQ(w->sentOf("blob-offer").size(), 1);
    EXPECT_EQ(w->sentOf("blob-offer")[0].body["what"], "media:m");
    EXPECT_EQ(w->sentOf("blob-offer")[0].chat, std::nullopt);
}

TEST_F(P2PExchangeTest, APushStopsAtTheFirstBlobNotAcknowledged) {
    // Records which items had their data read. Both the test and the callbacks hold it through a
    // shared pointer.
    auto made = std::make_shared<QStringList>();
    QList<BlobItem> items;
    for (const QString name : {"history", "file:1", "file:2", "file:3"}) {
        BlobItem item;
        item.what = name;
        if (name != "history") item.meta = Json{{"chat", 7}};
        // The captures belong to the lambda object and not to the coroutine's frame. The body runs
        // through without suspending, so it does not need them after the call.
        item.data = [made, name]() -> QCoro::Task<std::optional<QByteArray>> {
            made->append(name);
            co_return std::optional<QByteArray>(QByteArray(1500, 'b'));
        };
        items << item;
    }
    auto result = started(manager->pushBlobs(2, items));
    ASSERT_EQ(w->sentOf("blob-offer").size(), 1);
    const Sent offer = w->sentOf("blob-offer")[0];
    EXPECT_EQ(offer.body["what"], "history");
    EXPECT_EQ(offer.device, 2);
    auto link = std::make_shared<TestLink>();
    // With room for 1000 bytes of data per message, the 1500 bytes go as 1000 and then 500.
    link->maxSize = 1000 + 8;
    w->offers.back().ready.complete(link);
    ASSERT_TRUE(waitUntil([&] { return link->frames.size() == 2; }, 5000));
    ASSERT_EQ(link->sentOf("blob").size(), 1);
    EXPECT_EQ(link->sentOf("blob")[0]["size"], 1500);
    EXPECT_EQ(link->frames[1], frame(0xffffffffu, 1000, QByteArray(500, 'b')));
    link->hear(Json{{"t", "got"}, {"what", "file:1"}});  // another name is passed over
    EXPECT_EQ(link->sentOf("blob").size(), 1);
    link->hear(Json{{"t", "got"}, {"what", "history"}});
    ASSERT_TRUE(waitUntil([&] { return link->sentOf("blob").size() == 2; }, 5000));
    EXPECT_EQ(link->sentOf("blob")[1]["meta"], (Json{{"chat", 7}}));
    // The push waits 120 seconds for the second blob to be acknowledged, tested one second before
    // the end and then at the end.
    ClockTimer::advanceForTest(119s);
    EXPECT_FALSE(result->has_value());
    ClockTimer::advanceForTest(1s);
    ASSERT_TRUE(waitUntil([&] { return link->sentOf("end").size() == 1; }, 5000));
    // After "end" the link stays open for a short moment on the same manual clock, so without this
    // step the push would not finish.
    ClockTimer::advanceForTest(200ms);
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }, 5000));
    EXPECT_TRUE(**result) << "the first blob was acknowledged";
    EXPECT_EQ(*made, (QStringList{"history", "file:1"})) << "no later file is even read";
    EXPECT_TRUE(link->closed());
    // An empty list has nothing to deliver and counts as a success.
    EXPECT_TRUE(await(manager->pushBlobs(2, {})));
}

TEST_F(P2PExchangeTest, APushWhoseLinkNeverOpensGivesFalse) {
    BlobItem item;
    item.what = "history";
    item.data = []() -> QCoro::Task<std::optional<QByteArray>> { co_return std::optional<QByteArray>("h"); };
    auto result = started(manager->pushBlobs(2, {item}));
    // The offer is never completed, so the wait for the link runs out on the manual clock and the
    // push ends with false instead of hanging.
    ClockTimer::advanceForTest(40s);
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }, 5000));
    EXPECT_FALSE(**result);
}

}  // namespace
