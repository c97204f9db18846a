/*
 * Runs RandomFile against real files in a temporary directory, with await turning each coroutine
 * into a plain result or exception. Several operations are often issued before the first is
 * awaited, so the checks cover both the order of issue and which caller receives a failure. What
 * reached the disk is read back through a separate QFile once the RandomFile is closed.
 */
#include "core/files/random_file.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <sys/resource.h>

#include "support/await.h"

namespace {

using test::await;

class RandomFileTest : public ::testing::Test {
protected:
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }
    QByteArray contents(const QString& name) const {
        QFile file(path(name));
        // A file that cannot be opened reads as empty, so comparing with an empty array would not
        // tell a missing file from an empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

}  // namespace

TEST_F(RandomFileTest, WritesIssuedWithoutWaitingLandAtTheirOffsets) {
    auto file = await(RandomFile::open(path("deep/pieces.part"), true));
    const QByteArray first(65536, 'a'), second(1000, 'b');
    // Issued first though it lies higher: its bytes 65536 to 66535 directly follow the other
    // block. The read of 65000 to 65999 straddles that border, giving 65536 - 65000 = 536 bytes of
    // 'a' and then 464 of 'b'.
    QCoro::Task<void> late = file->write(65536, second);
    QCoro::Task<void> early = file->write(0, first);
    QCoro::Task<QByteArray> readBack = file->read(65000, 1000);
    await(std::move(late));
    await(std::move(early));
    EXPECT_EQ(await(std::move(readBack)), QByteArray(536, 'a') + QByteArray(464, 'b'))
        << "the read was issued after both writes and sees them";
    await(file->close());
    EXPECT_EQ(contents("deep/pieces.part"), first + second);
}

TEST_F(RandomFileTest, AFailedOperationStaysWithItsCallerAndLaterOnesRun) {
    QFile seed(path("data.bin"));
    ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
    seed.write("0123456789");
    seed.close();

    auto reader = await(RandomFile::open(path("data.bin")));
    QCoro::Task<void> refused = reader->write(0, "xx");
    QCoro::Task<QByteArray> badOffset = reader->read(-1, 4);
    // Of the ten bytes, three remain from offset 7. An offset past the end gives an empty result,
    // while a negative one is an error.
    QCoro::Task<QByteArray> tail = reader->read(7, 100);
    QCoro::Task<QByteArray> past = reader->read(50, 4);
    EXPECT_THROW(await(std::move(refused)), FileError) << "opened for reading only";
    EXPECT_THROW(await(std::move(badOffset)), FileError);
    EXPECT_EQ(await(std::move(tail)), QByteArray("789")) << "a short read at the end of the file";
    EXPECT_EQ(await(std::move(past)), QByteArray());
    await(reader->close());
    EXPECT_THROW(await(reader->read(0, 1)), FileError) << "closed";
    EXPECT_THROW(await(reader->close()), FileError);
    EXPECT_EQ(contents("data.bin"), QByteArray("0123456789"));

    auto writer = await(RandomFile::open(path("data.bin"), true));
    await(writer->write(2, "ab"));
    await(writer->close());
    EXPECT_EQ(contents("data.bin"), QByteArray("01ab456789")) << "opening for writing does not empty the file";
}

TEST_F(RandomFileTest, AWriteThatDoesNotFitFailsAlone) {
    auto file = await(RandomFile::open(path("full.part"), true));
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default; ignored,
    // it lets the write return an error instead.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old;
    limit.rlim_cur = 4096;  // as if the disk were full beyond 4 KiB
    setrlimit(RLIMIT_FSIZE, &limit);
    QCoro::Task<void> tooFar = file->write(8192, "x");
    QCoro::Task<void> fits = file->write(0, "head");
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_THROW(await(std::move(tooFar)), FileError);
    await(std::move(fits));
    EXPECT_EQ(await(file->read(0, 10)), QByteArray("head"));
    await(file->close());
}

TEST_F(RandomFileTest, OpeningFailuresPassOn) {
    EXPECT_THROW(await(RandomFile::open(path("missing.bin"))), FileError);
    EXPECT_FALSE(QFileInfo::exists(path("missing.bin"))) << "reading never creates the file";
    QFile blocker(path("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A plain file cannot act as the directory for x.part, whereas the missing "deep" folder in
    // the first test is created on demand.
    EXPECT_THROW(await(RandomFile::open(path("blocker/x.part"), true)), FileError);
}
