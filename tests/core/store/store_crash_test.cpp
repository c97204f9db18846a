// The store killed (SIGKILL) at seeded random moments of its commits, compactions and conversions: after
// every kill the files open again with everything that was reported saved. A forked child does the work
// and reports each commit that returned over a pipe; the parent kills it, reopens and compares.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/store/disk_blobs.h"
#include "core/store/docdb.h"
#include "core/store/store_crypt.h"
#include "core/store/store_io.h"
#include "support/await.h"

using docdb::DocDb;

namespace {

const QByteArray kKey(32, '\x42');

// Runs work in a child process, which writes the number of every commit that returned to the pipe,
// and kills it after the delay. Gives the highest number reported, or none.
std::optional<int> runAndKill(const std::function<void(int report)>& work, std::chrono::microseconds delay) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        ::close(pipeEnds[0]);
        // The conversion's console line is no part of the test's output.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        try {
            work(pipeEnds[1]);
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::optional<int> last;
    int number = 0;
    while (::read(pipeEnds[0], &number, sizeof number) == sizeof number) last = number;
    ::close(pipeEnds[0]);
    return last;
}

void report(int fd, int number) {
    if (::write(fd, &number, sizeof number) != sizeof number) ::_exit(1);
}

// ---- commits and compactions ----------------------------------------------------------------------

constexpr int kKeys = 24;

// Commit n puts two records (one large, so that lines are long and compaction has work) and deletes a
// third every third commit; most lines replace a record, so the file is compacted every few commits.
void commitOps(int n, const std::function<void(int key, const Json* value)>& apply) {
    const Json large{{"c", n}, {"pad", std::string(300 + (n % 5) * 400, char('a' + n % 26))}};
    const Json small{{"c", n}};
    apply((n * 7) % kKeys, &large);
    apply((n * 11 + 3) % kKeys, &small);
    if (n % 3 == 0) apply((n * 5 + 1) % kKeys, nullptr);
}

std::map<int, Json> stateAfter(int commits) {
    std::map<int, Json> state;
    for (int n = 0; n < commits; ++n) {
        commitOps(n, [&](int key, const Json* value) {
            if (value)
                state[key] = *value;
            else
                state.erase(key);
        });
    }
    return state;
}

}  // namespace

TEST(StoreCrash, KilledDuringCommitsAndCompactionsLosesNothingReportedSaved) {
    QTemporaryDir dir;
    const QString path = dir.filePath("msg_1.db");
    const auto codec = StoreCrypt::codec(kKey);
    std::mt19937 random(20);
    std::uniform_int_distribution<int> delayMicros(0, 25'000);
    int saved = 0;  // commits 0 .. saved-1 were reported saved
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", commits saved " + std::to_string(saved));
        const int start = saved;
        const auto last = runAndKill(
            [&](int pipe) {
                auto db = DocDb::open(path, codec);
                for (int n = start; n < start + 5000; ++n) {
                    db->transaction([&](docdb::Txn& txn) {
                        commitOps(n, [&](int key, const Json* value) {
                            if (value)
                                txn.put("s", key, *value);
                            else
                                txn.remove("s", key);
                        });
                    });
                    report(pipe, n);
                }
            },
            std::chrono::microseconds(delayMicros(random)));
        if (last) saved = *last + 1;

        // Every record is as the saved commits left it, or as the commit that was cut short wrote it.
        const std::map<int, Json> expected = stateAfter(saved), next = stateAfter(saved + 1);
        auto db = DocDb::open(path, codec);
        EXPECT_TRUE(db->storeNames().isEmpty() || db->storeNames() == QStringList{"s"});
        for (int key = 0; key < kKeys; ++key) {
            const std::optional<Json> got = db->get("s", key);
            auto held = [&](const std::map<int, Json>& state) {
                auto it = state.find(key);
                return it == state.end() ? !got : (got && *got == it->second);
            };
            EXPECT_TRUE(held(expected) || held(next)) << "key " << key;
        }
    }
    EXPECT_GT(saved, 0);
}

// ---- conversion -----------------------------------------------------------------------------------

namespace {

constexpr int kChats = 60, kMessages = 120, kFiles = 12;

QByteArray fileBytes(int n) {
    QByteArray bytes;
    for (int i = 0; i < 2000 + n * 100; ++i) bytes += char((i * 31 + n) % 251);
    return bytes;
}

// A plain database as an earlier version (or a start without a key store) left it.
void makePlain(const QString& path) {
    auto db = DocDb::open(path, std::nullopt);
    db->transaction([](docdb::Txn& txn) {
        for (int i = 0; i < kChats; ++i)
            txn.put("chats", i, Json{{"id", i}, {"title", "chat " + std::to_string(i)}});
        for (int i = 0; i < kMessages; ++i)
            txn.put("messages", docdb::Key("m" + std::to_string(i)),
                    Json{{"chat_id", i % kChats}, {"body", std::string(200, 'b')}});
        for (int i = 0; i < kFiles; ++i)
            txn.put("files", docdb::Key("f" + std::to_string(i)),
                    Json{{"chat_id", i}, {"bytes", fileBytes(i).toBase64().toStdString()}});
        txn.put("files", "v1", Json{{"chat_id", 1}, {"vault", true}, {"sealed", std::string(400, 'V')}});
    });
}

// What the child does: the opening's steps (finish what a kill interrupted, convert a plain file, open
// sealed), then commits that it reports.
void openAndCommit(const QString& dir, const QString& name, int firstCommit, int pipe) {
    const QString path = store_io::databasePath(dir, name);
    const auto codec = StoreCrypt::codec(kKey);
    store_io::finishInterrupted(path);
    if (store_io::isPlain(path))
        store_io::convert(path, codec, DiskBlobs(store_io::blobFolder(dir, name), kKey));
    auto db = DocDb::open(path, codec);
    for (int n = firstCommit; n < firstCommit + 2000; ++n) {
        db->put("messages", docdb::Key("late" + std::to_string(n)), Json{{"n", n}});
        report(pipe, n);
    }
}

}  // namespace

TEST(StoreCrash, KilledDuringConversionLosesNothing) {
    const QString name = "msg_2";
    // How long one conversion takes here, so that the kills spread over it.
    qint64 conversionMicros = 0;
    {
        QTemporaryDir dir;
        makePlain(store_io::databasePath(dir.path(), name));
        QElapsedTimer timer;
        timer.start();
        testing::internal::CaptureStderr();
        store_io::convert(store_io::databasePath(dir.path(), name), StoreCrypt::codec(kKey),
                          DiskBlobs(store_io::blobFolder(dir.path(), name), kKey));
        testing::internal::GetCapturedStderr();
        conversionMicros = timer.nsecsElapsed() / 1000;
    }
    std::mt19937 random(2);
    std::uniform_int_distribution<qint64> delayMicros(0, conversionMicros + conversionMicros / 4);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        QTemporaryDir dir;
        const QString path = store_io::databasePath(dir.path(), name);
        makePlain(path);
        int saved = 0;
        // Kills may also cut short the finishing of an earlier interrupted conversion.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int start = saved;
            const auto last = runAndKill([&](int pipe) { openAndCommit(dir.path(), name, start, pipe); },
                                         std::chrono::microseconds(delayMicros(random)));
            if (last) saved = *last + 1;
        }

        testing::internal::CaptureStderr();
        OpenedDatabase opened = test::await(store_io::openStore(dir.path(), name, kKey));
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(opened.db && opened.blobs);
        DocDb& db = *opened.db;
        EXPECT_TRUE(store_io::isSealed(path));
        EXPECT_FALSE(QFile::exists(path + ".enc") || QFile::exists(path + ".old"));
        EXPECT_EQ(db.count("chats"), kChats);
        for (int i = 0; i < kChats; ++i)
            EXPECT_EQ(db.get("chats", i), (Json{{"id", i}, {"title", "chat " + std::to_string(i)}})) << i;
        for (int i = 0; i < kMessages; ++i)
            EXPECT_TRUE(db.exists("messages", docdb::Key("m" + std::to_string(i)))) << i;
        for (int n = 0; n < saved; ++n)
            EXPECT_EQ(db.get("messages", docdb::Key("late" + std::to_string(n))), (Json{{"n", n}})) << n;
        for (int i = 0; i < kFiles; ++i) {
            const QString id = "f" + QString::number(i);
            EXPECT_EQ(db.get("files", id), (Json{{"chat_id", i}, {"size", fileBytes(i).size()}})) << i;
            EXPECT_EQ(opened.blobs->read(id), fileBytes(i)) << i;
        }
        EXPECT_EQ(db.get("files", "v1"), (Json{{"chat_id", 1}, {"vault", true}, {"size", 300}}));
        EXPECT_EQ(opened.blobs->read("v1"), QByteArray(400, 'V'));
    }
}
