// The disk-space reserve for panic recordings: the sizing rules, the model's runs, and giving the space
// back while a recording runs.
#include "core/safety/panic_reserve.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/safety/panic_disk.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

using test::await;
using test::waitUntil;

namespace {

constexpr qint64 MiB = PanicReserve::kMiB;
constexpr qint64 kKeep = PanicReserve::kKeepFree;

// Holds a worker until the test lets it go; never leaves one waiting when the test ends early.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // Counted before the lock is taken, so a test can see that the worker has arrived while it
    // still waits; atomic because tests read it without the mutex.
    std::atomic<int> arrivals{0};

    // Once the gate is open it stays open, so later passes only count themselves and go on. The
    // predicate also covers a release that came before the wait, which would otherwise be missed.
    void pass() {
        ++arrivals;
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    // The flag changes under the mutex so that a worker between its check of the flag and its
    // sleep cannot miss the notification.
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    ~Gate() { release(); }
};

// A coroutine that takes both arguments by value, so its frame owns them after detach() has
// returned. A task that throws leaves the flag false, and a test waiting for the flag then fails.
QCoro::Task<void> marking(QCoro::Task<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

// Starts the task without waiting and answers a flag that turns true when it ends.
std::shared_ptr<bool> detach(QCoro::Task<void> task) {
    // The flag is shared between the caller and the coroutine, since either may outlive the other.
    // A QCoro task starts running when it is called, so its code up to the first suspension has
    // already run when this function returns.
    auto done = std::make_shared<bool>(false);
    marking(std::move(task), done);
    return done;
}

// Answers -1 for a missing file, which keeps "no reserve" apart from an empty file of length 0.
qint64 lengthOf(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

// Creates missing parent folders first. The assertion leaves only this helper, not the test that
// called it.
void write(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(int(size), 'r'));
}

// Each test gets its own folder, store and simulated free space. The reserve reads the free space
// through a static hook, so the fixture installs the hook before a test and must put the
// platform's own back afterwards.
class PanicReserveTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    // Built from dir, and reserveFile from this, so the declaration order of these members
    // matters.
    QString panic = dir.filePath("files/panic");
    QString reserveFile = panic + "/reserve.bin";
    // What the disk has free, as the reserve asks it (on its worker); nothing: the platform cannot tell.
    std::shared_ptr<std::atomic<qint64>> free = std::make_shared<std::atomic<qint64>>(kKeep + 3 * MiB);
    // Counts the questions about free space, which lets a test tell how many sizing passes ran.
    std::shared_ptr<std::atomic<int>> freeAsks = std::make_shared<std::atomic<int>>(0);

    void SetUp() override {
        PanicDisk::setFilesDirForTest(dir.filePath("files"));
        store = await(LocalStore::open(*secure, dir.path(), "msg_reserve"));
        // The hook runs on a worker, so it captures the shared pointers by value instead of the
        // fixture. A negative stored value becomes nullopt, the answer of a platform that cannot
        // tell.
        PanicReserve::freeBytes = [free = free, asks = freeAsks](const QString&) -> std::optional<qint64> {
            ++*asks;
            const qint64 value = free->load();
            return value < 0 ? std::nullopt : std::optional<qint64>(value);
        };
    }

    void TearDown() override {
        // These hooks are static and would carry over into the next test if they were left set.
        PanicReserve::freeBytes = PanicReserve::platformFreeBytes;
        PanicReserve::beforeBlockForTest = nullptr;
        PanicReserve::setSupportedForTest(std::nullopt);
        PanicDisk::setFilesDirForTest({});
        waitUntil([] { return false; }, 20);  // let runs that a test left behind end
        store->close();
    }
};

}  // namespace

// The expected size is the smaller of two limits, never below zero: the chosen size less the
// recordings, and the free space plus the reserve's present length less the part kept free. It is
// short when the disk sets the limit. With 3 MiB already reserved and exactly kKeep free, the disk
// allows 3 MiB of the 8 MiB chosen, so 3 MiB are held and short is true. With 2 MiB reserved and 5
// MiB too little free, the sum is -3 MiB, so nothing is held.
TEST_F(PanicReserveTest, SizingFollowsTheChosenSizeTheRecordingsAndTheFreeSpace) {
    const struct Case {
        const char* what;
        qint64 recordings;  // bytes of pieces kept under the panic folder
        qint64 reserve;     // length of reserve.bin before, -1 for none
        qint64 free;        // -1: the platform cannot tell
        // The chosen size, which recordings and reserve share: 1.5 MiB with 0.5 MiB of recordings
        // leaves 1 MiB for the reserve.
        qint64 bytes;
        // A value of 0 also means that reserve.bin must be gone afterwards, not merely empty.
        qint64 held;
        bool isShort;
    } cases[] = {
        {"the disk keeps 300 MiB free", 0, -1, kKeep + 3 * MiB, 8 * MiB, 3 * MiB, true},
        {"recordings fill the chosen size", 2 * MiB, MiB, 1024 * MiB, MiB, 0, false},
        {"free space unknown: no cap", 0, -1, -1, 2 * MiB, 2 * MiB, false},
        {"the reserve's own bytes count as free", 0, 3 * MiB, kKeep, 8 * MiB, 3 * MiB, true},
        {"a smaller size cuts the file", MiB / 2, 3 * MiB, 1024 * MiB, MiB + MiB / 2, MiB, false},
        {"a part block at the end", 0, -1, 1024 * MiB, 2 * MiB + 1000, 2 * MiB + 1000, false},
        {"less free than the 300 MiB", 0, 2 * MiB, kKeep - 5 * MiB, 4 * MiB, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left behind, since both recordings and an old reserve change
        // the result.
        QDir(panic).removeRecursively();
        if (c.recordings) {
            // Half of the bytes go one folder deeper, so the total is right only if subfolders are
            // counted too.
            write(panic + "/rec-1/0.bin", c.recordings / 2);
            write(panic + "/rec-1/front/0.bin", c.recordings - c.recordings / 2);
        }
        write(panic + "/rec-1/reserve.bin", MiB);  // named like the reserve: never counted as a recording
        if (c.reserve >= 0) write(reserveFile, c.reserve);
        free->store(c.free);

        const PanicReserve::Sizing sizing = PanicReserve::apply(panic, c.bytes, [] { return false; });
        EXPECT_EQ(sizing.used, c.recordings);
        EXPECT_EQ(sizing.held, c.held);
        EXPECT_EQ(sizing.isShort, c.isShort);
        EXPECT_EQ(lengthOf(reserveFile), c.held ? c.held : -1);
        // Owner, group and other bits: a file the reserve made is the owner's alone.
        if (c.reserve < 0 && c.held) {
            // The mask leaves out Qt's bits for the current user, which are reported besides the
            // owner's and would spoil the comparison.
            EXPECT_EQ(QFileInfo(reserveFile).permissions() & QFile::Permissions(0x7077),
                      QFile::ReadOwner | QFile::WriteOwner);
        }
    }
}

// The first two questions answer false and let one block each be written; the third answers true
// and ends the growth at 2 of the 10 MiB. The result counts as short although the disk set no
// limit.
TEST_F(PanicReserveTest, GrowthAsksTheStopQuestionBeforeEachBlock) {
    free->store(-1);
    int asked = 0;
    const PanicReserve::Sizing sizing = PanicReserve::apply(panic, 10 * MiB, [&] { return ++asked > 2; });
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(sizing.held, 2 * MiB);
    EXPECT_TRUE(sizing.isShort);
    EXPECT_EQ(lengthOf(reserveFile), 2 * MiB);
}

// Support is not forced on here, so start() must leave no timer, no signal and no folder behind.
TEST_F(PanicReserveTest, UnderTheTestHarnessStartDoesNothing) {
    PanicReserve reserve(*store);
    int changes = 0;
    QObject::connect(&reserve, &PanicReserve::changed, [&] { ++changes; });
    await(reserve.start());
    EXPECT_TRUE(reserve.findChildren<QTimer*>().isEmpty());
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(QFileInfo::exists(panic));
}

TEST_F(PanicReserveTest, StartSizesNowAndAgainEveryNineHundredSeconds) {
    PanicReserve::setSupportedForTest(true);
    PanicReserve reserve(*store);
    await(reserve.start());
    // A second start must not add a second timer, which the count of one below checks.
    await(reserve.start());
    EXPECT_EQ(reserve.held(), 3 * MiB);
    EXPECT_TRUE(reserve.isShort());
    EXPECT_EQ(lengthOf(reserveFile), 3 * MiB);
    const QList<QTimer*> timers = reserve.findChildren<QTimer*>();
    ASSERT_EQ(timers.size(), 1);
    EXPECT_TRUE(timers[0]->isActive());
    EXPECT_EQ(timers[0]->interval(), 900'000);

    // The reserve's 3 MiB count as free too, so the disk allows 3 + 5 = 8 MiB, far below the
    // default size even after the new 1 MiB recording.
    free->store(kKeep + 5 * MiB);  // besides the 3 MiB the reserve holds
    write(panic + "/rec-2/0.bin", MiB);
    // Emits the timer's signal directly instead of waiting out the interval.
    QMetaObject::invokeMethod(timers[0], "timeout");
    ASSERT_TRUE(waitUntil([&] { return reserve.held() == 8 * MiB; }));
    EXPECT_EQ(reserve.used(), MiB);

    reserve.dispose();
    EXPECT_FALSE(timers[0]->isActive());
}

// Anything but the whole numbers 250, 500, 1024 and 2048 falls back to 500, including the right
// number as a string and a fraction close to a choice.
TEST_F(PanicReserveTest, TheStoredSizeIsOneOfTheFourChoices) {
    const std::pair<Json, int> cases[] = {
        {Json(), 500},      {Json(300), 500},    {Json(250), 250},    {Json(1024), 1024},
        {Json(2048), 2048}, {Json("1024"), 500}, {Json(1024.5), 500},
    };
    for (const auto& [stored, size] : cases) {
        SCOPED_TRACE(stored.dump());
        await(store->setMeta(PanicReserve::kMetaKey, stored));
        PanicReserve reserve(*store);
        int changes = 0;
        QObject::connect(&reserve, &PanicReserve::changed, [&] { ++changes; });
        await(reserve.load());
        await(reserve.load());
        EXPECT_EQ(reserve.sizeMb(), size);
        // The second load() neither reads a new size nor signals again.
        EXPECT_EQ(changes, 1);
    }
}

TEST_F(PanicReserveTest, AChoiceMadeBeforeTheStoredSizeIsReadIsKept) {
    await(store->setMeta(PanicReserve::kMetaKey, 250));
    free->store(kKeep + 2 * MiB);
    PanicReserve reserve(*store);
    await(reserve.choose(1024));
    EXPECT_EQ(reserve.sizeMb(), 1024);
    EXPECT_EQ(await(store->meta(PanicReserve::kMetaKey)), Json(1024));
    // Loading after a choice must not bring back an older size.
    await(reserve.load());
    EXPECT_EQ(reserve.sizeMb(), 1024);
    EXPECT_EQ(lengthOf(reserveFile), 2 * MiB) << "sized as part of the choice";
}

TEST_F(PanicReserveTest, RefreshesDuringARunMakeExactlyOneMorePass) {
    auto gate = std::make_shared<Gate>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    PanicReserve::freeBytes = [gate, first, asks = freeAsks](const QString&) -> std::optional<qint64> {
        ++*asks;
        // Only the first question stops at the gate; exchange() clears the flag, so the second
        // pass runs through.
        if (first->exchange(false)) gate->pass();
        return kKeep + MiB;
    };
    PanicReserve reserve(*store);
    int changes = 0;
    QObject::connect(&reserve, &PanicReserve::changed, [&] { ++changes; });
    const auto running = detach(reserve.refresh());
    // Waits until the first run is on its worker, so that both further requests surely fall within
    // it.
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals == 1; }));
    const auto second = detach(reserve.refresh());
    const auto third = detach(reserve.refresh());
    EXPECT_FALSE(*second) << "a request during a run waits for the run";
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return *running && *second && *third; }));
    // Three requests, two passes: the two that came during the run share the one that follows it.
    EXPECT_EQ(freeAsks->load(), 2);
    EXPECT_EQ(changes, 1 + 2);  // the size read, then one per pass
    EXPECT_EQ(reserve.held(), 2 * MiB) << "each pass finds 1 MiB more free besides the reserve";
}

TEST_F(PanicReserveTest, ReleaseGivesTheSpaceBackWithinOneBlockAndResumeTakesItAgain) {
    free->store(kKeep + 4 * MiB);
    auto gate = std::make_shared<Gate>();
    PanicReserve::beforeBlockForTest = [gate] { gate->pass(); };
    PanicReserve reserve(*store);
    const auto growing = detach(reserve.refresh());
    // The growth now stands before its first block, so the release meets a run that is still under
    // way.
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals == 1; }));

    const auto released = detach(reserve.release());
    EXPECT_TRUE(reserve.released()) << "set before anything is awaited: the recording starts at once";
    EXPECT_FALSE(*released) << "waits for the growth under way";
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return *released && *growing; }));
    EXPECT_LE(gate->arrivals.load(), 2) << "no block after the one the release found";
    EXPECT_FALSE(QFileInfo::exists(reserveFile));
    EXPECT_EQ(reserve.held(), 0);

    await(reserve.refresh());
    EXPECT_FALSE(QFileInfo::exists(reserveFile)) << "no sizing while released";

    // The gate has stayed open since the release, so this growth runs unhindered to the full 4
    // MiB.
    await(reserve.resume());
    EXPECT_FALSE(reserve.released());
    EXPECT_EQ(reserve.held(), 4 * MiB);
    EXPECT_EQ(lengthOf(reserveFile), 4 * MiB);
}

TEST_F(PanicReserveTest, DisposingStopsTheGrowthAndTellsNobody) {
    free->store(kKeep + 4 * MiB);
    auto gate = std::make_shared<Gate>();
    PanicReserve::beforeBlockForTest = [gate] { gate->pass(); };
    auto reserve = std::make_unique<PanicReserve>(*store);
    int changes = 0;
    QObject::connect(reserve.get(), &PanicReserve::changed, [&] { ++changes; });
    const auto growing = detach(reserve->refresh());
    ASSERT_TRUE(waitUntil([&] { return gate->arrivals == 1; }));
    // Taken while the worker is held, so signals sent before the growth do not count against the
    // disposal.
    const int before = changes;
    reserve->dispose();
    // The object goes while its worker still waits at the gate, so the rest of the task must
    // finish without it.
    reserve.reset();
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return *growing; }));
    EXPECT_EQ(changes, before);
    // Holds as well when no file was made, since the length is then -1.
    EXPECT_LE(lengthOf(reserveFile), MiB);
}
