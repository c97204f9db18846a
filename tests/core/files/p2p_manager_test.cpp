#include "core/files/p2p_manager.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/files/bigfile_io.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;

struct Announcement {
    QString tid;
    qint64 chat;
    qint64 bytes;
    bool complete;
};

// Records what the manager hands to the session.
struct HostLog {
    QList<Announcement> announced;
    QList<Json> saved;
    std::optional<Json> stored;
    bool announceFails = false;
};

class FakeHost : public P2PHost {
public:
    explicit FakeHost(std::shared_ptr<HostLog> log) : log_(std::move(log)) {}
    qint64 deviceId() const override { return 1; }
    QCoro::Task<void> announce(QString tid, qint64 chat, qint64 bytes, bool complete) override {
        log_->announced.append({tid, chat, bytes, complete});
        if (log_->announceFails) throw std::runtime_error("offline");
        co_return;
    }
    QCoro::Task<void> saveState(Json state) override {
        log_->saved.append(state);
        co_return;
    }
    QCoro::Task<std::optional<Json>> loadState() override { co_return std::optional<Json>(log_->stored); }
    QCoro::Task<void> signal(qint64, std::optional<qint64>, Json) override { co_return; }
    QCoro::Task<QList<Json>> seeds(QString) override { co_return QList<Json>{}; }
    QCoro::Task<void> forgetSeed(QString) override { co_return; }
    QCoro::Task<QList<qint64>> myOtherDevices() override { co_return QList<qint64>{}; }
    bool needsConsent(qint64) override { return false; }
    QCoro::Task<bool> wantsBlob(QString) override { co_return false; }
    QCoro::Task<void> gotBlob(QString, Json, QByteArray) override { co_return; }
    QCoro::Task<std::optional<QByteArray>> blobFor(QString) override { co_return std::nullopt; }

private:
    std::shared_ptr<HostLog> log_;
};

const std::string kHash(44, 'A');

Json manifest(const std::string& tid, qint64 size = 2500) {
    Json h = Json::array();
    for (qint64 i = 0; i < p2p::pieceCount(size, 1024); ++i) h.push_back(kHash);
    return Json{{"tid", tid}, {"name", "disk.iso"}, {"size", size}, {"ps", 1024}, {"h", h}};
}

class P2PManagerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<HostLog> log = std::make_shared<HostLog>();
    std::unique_ptr<P2PManager> manager = std::make_unique<P2PManager>(std::make_unique<FakeHost>(log));

    void TearDown() override { Clock::setNowForTest(std::nullopt); }

    QString writeFile(const QString& name, const QByteArray& bytes) const {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    }
};

// Bytes that differ from piece to piece.
QByteArray pattern(qint64 length) {
    QByteArray bytes(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 1048576) & 0xFF);
    return bytes;
}

}  // namespace

TEST_F(P2PManagerTest, RegisteringAManifestAgainKeepsTheFirstRecord) {
    QSignalSpy changed(manager.get(), &P2PManager::changed);
    const std::string tid(32, 'c');
    const BigFile* first = manager->onManifest(5, manifest(tid));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chat, 5);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(log->saved.isEmpty()) << "a new manifest is saved a moment later, not at once";

    const_cast<BigFile*>(first)->have = QByteArray("\x03", 1);  // as if two pieces had arrived
    Json again = manifest(tid);
    again["name"] = "other.iso";
    const BigFile* second = manager->onManifest(9, again);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->chat, 5);
    EXPECT_EQ(second->name, "disk.iso");
    EXPECT_EQ(second->haveCount(), 2);
    EXPECT_EQ(changed.count(), 1) << "nothing changed";

    EXPECT_EQ(manager->onManifest(5, manifest("T" + std::string(31, 'c'))), nullptr);
    EXPECT_EQ(manager->byId(QString::fromStdString("T" + std::string(31, 'c'))), nullptr);
    EXPECT_EQ(manager->byId(QString::fromStdString(tid)), first);

    ASSERT_TRUE(test::waitUntil([&] { return !log->saved.isEmpty(); }, 3000));
    ASSERT_EQ(log->saved.size(), 1);
    EXPECT_EQ(log->saved[0], (Json{{"files", Json::array({first->toJson()})}}));
}

TEST_F(P2PManagerTest, DisposingSavesWhatWasNotSavedYet) {
    manager->onManifest(5, manifest(std::string(32, 'd')));
    manager->dispose();
    ASSERT_EQ(log->saved.size(), 1);
    EXPECT_EQ(log->saved[0]["files"].size(), 1u);
    QSignalSpy changed(manager.get(), &P2PManager::changed);
    manager->onManifest(5, manifest(std::string(32, 'e')));
    EXPECT_EQ(changed.count(), 0) << "nobody is told after disposal";
}

TEST_F(P2PManagerTest, StartLoadsTheSavedRecords) {
    BigFile active = *BigFile::fromManifest(1, manifest(std::string(32, '1')));
    active.status = "active";
    BigFile paused = *BigFile::fromManifest(1, manifest(std::string(32, '2')));
    paused.status = "paused";
    BigFile replaced = *BigFile::fromManifest(1, manifest(std::string(32, '3')));
    replaced.status = "nodirect";
    BigFile later = replaced;
    later.status = "failed";
    Json broken = manifest(std::string(32, '4'));
    broken["ps"] = 1000;
    log->stored = Json{{"files", Json::array({active.toJson(), "junk", broken, paused.toJson(), replaced.toJson(),
                                              later.toJson()})}};
    QSignalSpy changed(manager.get(), &P2PManager::changed);
    await(manager->start());
    EXPECT_EQ(changed.count(), 2) << "the loaded records, then the seed check";
    const std::vector<const BigFile*> files = manager->files();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]->status, "waiting") << "a transfer under way waits for a new start";
    EXPECT_EQ(files[1]->status, "paused");
    EXPECT_EQ(files[2]->status, "failed") << "a later entry replaces an earlier one";
    EXPECT_EQ(files[2]->tid, later.tid);

    log->stored = Json{{"files", Json::array()}};
    await(manager->start());
    EXPECT_EQ(manager->files().size(), 3u) << "start runs once";
}

TEST_F(P2PManagerTest, PrepareHashesEveryPieceAndRegistersMyFile) {
    const QDateTime now(QDate(2026, 12, 17), QTime(23, 30));
    Clock::setNowForTest(now);
    const qint64 size = 2 * 1048576 + 1000;
    const QByteArray bytes = pattern(size);
    const QString path = writeFile("movie.mkv", bytes);
    QList<double> progress;
    QSignalSpy changed(manager.get(), &P2PManager::changed);

    const BigFile* file = await(manager->prepare(8, "movie.mkv", path, size, [&](double p) { progress << p; }));
    ASSERT_TRUE(file);
    EXPECT_EQ(manager->byId(file->tid), file);
    EXPECT_EQ(file->ps, 1048576);
    ASSERT_EQ(file->pieces(), 3);
    EXPECT_EQ(file->h[0], encoding::base64(crypto::sha256(bytes.left(1048576))));
    EXPECT_EQ(file->h[2], encoding::base64(crypto::sha256(bytes.mid(2 * 1048576))));
    EXPECT_NE(file->h[0], file->h[1]);
    EXPECT_EQ(progress, (QList<double>{1.0 / 3, 2.0 / 3, 1.0}));
    EXPECT_TRUE(file->mine);
    EXPECT_EQ(file->path, path);
    EXPECT_EQ(file->status, "done");
    EXPECT_TRUE(file->complete());
    EXPECT_EQ(file->have, QByteArray("\x07"));
    EXPECT_EQ(file->chat, 8);
    EXPECT_EQ(file->announced, now);
    EXPECT_EQ(changed.count(), 1);

    ASSERT_EQ(log->announced.size(), 1);
    EXPECT_EQ(log->announced[0].tid, file->tid);
    EXPECT_EQ(log->announced[0].chat, 8);
    EXPECT_EQ(log->announced[0].bytes, size);
    EXPECT_TRUE(log->announced[0].complete);
    ASSERT_EQ(log->saved.size(), 2) << "saved once registered and again once announced";
    EXPECT_FALSE(log->saved[0]["files"][0].contains("announced"));
    EXPECT_EQ(log->saved[1], (Json{{"files", Json::array({file->toJson()})}}));
}

TEST_F(P2PManagerTest, AFailedAnnouncementLeavesTheRecordUnannounced) {
    log->announceFails = true;
    const QString path = writeFile("a.bin", pattern(5000));
    const BigFile* file = await(manager->prepare(8, "a.bin", path, 5000));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->announced, std::nullopt);
    EXPECT_EQ(log->saved.size(), 1);
    EXPECT_EQ(file->status, "done");
}

TEST_F(P2PManagerTest, PrepareOfAFileThatChangesRegistersNothing) {
    const qint64 size = 3 * 1048576;
    const QString path = writeFile("shrinking.bin", pattern(size));
    // The file is cut after the first piece has been hashed.
    auto cut = [&](double) { QFile(path).resize(1048576 + 10); };
    try {
        await(manager->prepare(1, "shrinking.bin", path, size, cut));
        FAIL() << "prepare succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The file changed while it was being read.");
    }

    const QString shorter = writeFile("short.bin", pattern(100));
    try {
        await(manager->prepare(1, "short.bin", shorter, 101));
        FAIL() << "prepare succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The file changed while it was being read.");
    }

    EXPECT_THROW(await(manager->prepare(1, "gone.bin", dir.filePath("gone.bin"), 100)), FileError);

    EXPECT_TRUE(manager->files().empty());
    EXPECT_TRUE(log->saved.isEmpty());
    EXPECT_TRUE(log->announced.isEmpty());
}
