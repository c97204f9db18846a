/*
 * Checks the path of an update from the server's answer to a running installer. The answer decides
 * whether a release is offered and whether it is forced, and a stored dismissal can hide the
 * banner for a while. The download part fetches the setup file into a new folder, compares size
 * and digest, hands it to the installer hook and quits, or opens the browser when a step fails.
 * Clock, timers, hooks and the bug log are process-wide, so tests that change them must put them
 * back.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <chrono>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/app/updater.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/crypto/crypto.h"
#include "core/net/api.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

using namespace std::chrono_literals;
using test::await;

namespace {

// One log line covers a failed download and an installer that did not start.
const QString kFailedLine = QStringLiteral("update: download or installer failed");

// The numbers are taken as Json so that a test can pass text or a fraction where a build is
// expected. A null minimum leaves the "min_build" key out.
Json releaseAnswer(Json build, Json url, Json minBuild = nullptr) {
    Json answer{{"release", {{"version", "1.0.43"}, {"build", build}, {"windows", {{"url", url}}}}}};
    if (!minBuild.is_null()) answer["min_build"] = Json{{"windows", minBuild}};
    return answer;
}

// Compares the end of an entry only, so whatever the log puts before the message does not matter.
bool logHas(const QString& line) {
    for (const QString& text : BugLog::recent())
        if (text.endsWith(line)) return true;
    return false;
}

// Looks directly below the given root, by the name prefix that the download folders share.
QStringList updateFolders(const QString& root) {
    return QDir(root).entryList({QStringLiteral("quilvaret-update-*")}, QDir::Dirs);
}

}  // namespace

// ---- The release record, the banner and its dismissal ----

TEST(UpdatesTest, AnswersDecideTheOfferAndTheBanner) {
    struct Case {
        const char* name;
        Json answer;
        bool offered, forced;
    };
    // The program's own build is 306 here: 306 is not offered, 307 is. 307.9 counts as 307. A
    // minimum forces the update only when it is above the own build, so 307 forces and 306 does
    // not. Without a usable https release there is nothing to offer, and even a minimum of 400
    // forces nothing.
    const Case cases[] = {
        {"own build", releaseAnswer(306, "https://example.org/s.exe"), false, false},
        {"newer build over plain http", releaseAnswer(307, "http://example.org/s.exe"), false, false},
        {"newer build", releaseAnswer(307, "https://example.org/s.exe"), true, false},
        {"fractional build counts by its whole part", releaseAnswer(307.9, "https://example.org/s.exe"), true, false},
        {"build as text counts as 0", releaseAnswer("400", "https://example.org/s.exe"), false, false},
        {"forced minimum", releaseAnswer(307, "https://example.org/s.exe", 307), true, true},
        {"minimum at the own build", releaseAnswer(307, "https://example.org/s.exe", 306), true, false},
        {"minimum without a usable release", releaseAnswer(307, "http://example.org/s.exe", 400), false, false},
        {"no release", Json{{"min_build", {{"windows", 400}}}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so no dismissal is in play and the banner has to follow the
        // offer.
        Updates updates(std::make_shared<MemoryKeyValue>());
        updates.apply(c.answer);
        EXPECT_EQ(updates.release().has_value(), c.offered);
        EXPECT_EQ(updates.forced(), c.forced);
        EXPECT_EQ(updates.showBanner(), c.offered);
    }
}

TEST(UpdatesTest, ReleaseFieldsNotesAndSize) {
    Updates updates(std::make_shared<MemoryKeyValue>());
    Json answer = releaseAnswer(310, "https://dl.example.org/s.exe");
    // Entries are trimmed, empty ones are dropped and the number becomes text, which leaves "a"
    // and "12" on two lines.
    answer["release"]["notes"] = Json::array({" a ", "", 12});
    // The size is shown in decimal megabytes: 48,213,504 divided by 1,000,000 is 48.2 after
    // rounding.
    answer["release"]["windows"]["size"] = 48'213'504;
    answer["release"]["windows"]["sha256"] = "ABCD";
    updates.apply(answer);
    if (updates.release()) {
        const AppRelease& release = *updates.release();
        EXPECT_EQ(release.version, QStringLiteral("1.0.43"));
        EXPECT_EQ(release.build, 310);
        EXPECT_EQ(release.notes, QStringLiteral("a\n12"));
        EXPECT_EQ(release.sizeText(), QStringLiteral("48.2 MB"));
        EXPECT_EQ(release.sha256, QStringLiteral("ABCD"));
    } else {
        ADD_FAILURE() << "no release";
    }
    EXPECT_EQ(AppRelease::notesOf(Json("plain")), QStringLiteral("plain"));
    // A bare number gives no notes, although a number inside a list is kept.
    EXPECT_EQ(AppRelease::notesOf(Json(5)), QString());
    // A release without a size has an empty size text rather than a zero.
    EXPECT_EQ(AppRelease{}.sizeText(), QString());
}

TEST(UpdatesTest, DismissalSilencesOneBuildForThreeDays) {
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    Clock::setNowForTest(start);
    auto secure = std::make_shared<MemoryKeyValue>();
    test::FakeServer server;
    server.on("GET", "/api/v1/app/release", test::Reply::json(releaseAnswer(310, "https://e.org/s.exe")));
    Api client(server.base());
    Updates updates(secure);
    // The check has to come first, because dismissing applies to the release on offer.
    await(updates.check(client, true));
    await(updates.dismiss());
    EXPECT_FALSE(updates.showBanner());
    // The build is stored with the moment of dismissal in milliseconds. The build limits the
    // dismissal to one release and the time lets it run out.
    EXPECT_EQ(await(secure->read(QStringLiteral("update.dismissed"))),
              QStringLiteral("310:") + QString::number(start.toMSecsSinceEpoch()));

    Clock::setNowForTest(start.addDays(1));
    // One day later the dismissal of 310 still holds, but 311 is another build and shows its
    // banner. Going back to 310 hides it again.
    updates.apply(releaseAnswer(311, "https://e.org/s.exe"));
    EXPECT_TRUE(updates.showBanner());
    updates.apply(releaseAnswer(310, "https://e.org/s.exe"));
    EXPECT_FALSE(updates.showBanner());
    // 259,200 seconds are three days. At exactly that age the dismissal is already over.
    Clock::setNowForTest(start.addSecs(259'200));
    EXPECT_TRUE(updates.showBanner());

    // A forced banner cannot be closed; a stored value that is not "<build>:<ms>" is no dismissal.
    updates.apply(releaseAnswer(310, "https://e.org/s.exe", 400));
    await(updates.dismiss());
    EXPECT_TRUE(updates.showBanner());
    auto odd = std::make_shared<MemoryKeyValue>();
    // "x" is no build number, so this value must not hide the banner.
    await(odd->write(QStringLiteral("update.dismissed"), QStringLiteral("x:1")));
    Updates fresh(odd);
    await(fresh.check(client, true));
    EXPECT_TRUE(fresh.showBanner());
    // There is no fixture here to restore the clock, so the test does it at its end.
    Clock::setNowForTest(std::nullopt);
}

TEST(UpdatesTest, ChecksArePausedAndServerFailuresResetThePause) {
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    Clock::setNowForTest(start);
    test::FakeServer server;
    // The answers are used up in this order, one for each request that reaches the server.
    server.onSequence("GET", "/api/v1/app/release",
                      {test::Reply::json(releaseAnswer(307, "https://e.org/s.exe")),
                       test::Reply::json(Json{{"message", "down"}}, 500),
                       test::Reply::json(Json{{"release", nullptr}})});
    Api client(server.base());
    Updates updates(std::make_shared<MemoryKeyValue>());
    EXPECT_TRUE(await(updates.check(client, false)).has_value());
    // Falls within the pause after the first check, so it returns the known offer without a
    // request. That is why the count stays at 1.
    EXPECT_TRUE(await(updates.check(client, false)).has_value());
    EXPECT_EQ(server.count("GET", "/api/v1/app/release"), 1);

    // After 600 seconds the pause is over and the server is asked again.
    Clock::setNowForTest(start.addSecs(600));
    EXPECT_TRUE(await(updates.check(client, false)).has_value());  // 500: the offer stands
    // The failure before did not start a new pause, so this call goes out although the clock has
    // not moved. The answer has no release, and that withdraws the offer.
    EXPECT_FALSE(await(updates.check(client, false)).has_value());  // asked again at once: withdrawn
    EXPECT_EQ(server.count("GET", "/api/v1/app/release"), 3);

    server.on("GET", "/api/v1/app/release", test::Reply::json(Json{{"message", "down"}}, 503));
    // With true the failure reaches the caller, while the unforced check above kept the old offer
    // and did not throw.
    EXPECT_THROW(await(updates.check(client, true)), ApiException);
    Clock::setNowForTest(std::nullopt);
}

// ---- Download, checks and the installer ----

class UpdateDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        BugLog::clearForTests();
        // Copied before the overrides below, since updateHooks gives access to the one shared set.
        saved = updateHooks();
        updateHooks().tempFolder = temp.path();
        // Records the call instead of starting a program, and answers with what the test has
        // chosen.
        updateHooks().startInstaller = [this](const QString& path, const QStringList& arguments) {
            started << path;
            startedWith = arguments;
            return runnerStarts;
        };
        updateHooks().openBrowser = [this](const QUrl& address) {
            opened << address;
            return true;
        };
        updateHooks().quit = [this] { ++quits; };
    }
    void TearDown() override {
        // The replaced hooks point into this fixture, so they must be gone before it is destroyed.
        updateHooks() = saved;
        // Done here and not in the test that turns manual time on, so that it also happens when an
        // assertion ends that test early.
        ClockTimer::useManualTimeForTest(false);
        BugLog::clearForTests();
    }

    // Size and digest may be absent, as in an answer that leaves them out. Version and build are
    // the same throughout, and the log test relies on the version.
    AppRelease releaseFor(const QString& url, std::optional<qint64> size, std::optional<QString> digest) {
        AppRelease release;
        release.version = QStringLiteral("1.0.43");
        release.build = 307;
        release.url = url;
        release.size = size;
        release.sha256 = std::move(digest);
        return release;
    }

    // Serves as the root for downloads, so leftovers can be counted. It is deleted with the
    // fixture.
    QTemporaryDir temp;
    UpdateHooks saved;
    QStringList started;
    QStringList startedWith;
    QList<QUrl> opened;
    // Unless a test changes it, the installer refuses to start.
    bool runnerStarts = false;
    int quits = 0;
};

TEST_F(UpdateDownloadTest, RightSizeAndDigestKeepTheFileInAPrivateFolder) {
    const QByteArray bytes(100'000, 'x');
    test::FakeServer server;
    server.on("GET", "/setup.exe", test::Reply::raw(bytes));
    // Upper case on purpose: the comparison must not depend on the case of the hex digits.
    const QString digest = QString::fromLatin1(crypto::sha256(bytes).toHex()).toUpper();
    QList<double> fractions;
    const auto path = await(update_download::download(releaseFor(server.base() + "/setup.exe", bytes.size(), digest),
                                                      [&](double f) { fractions << f; }));
    ASSERT_TRUE(path.has_value());
    const QFileInfo file(*path);
    EXPECT_EQ(file.fileName(), QStringLiteral("quilvaret-setup.exe"));
    EXPECT_TRUE(file.dir().dirName().startsWith(QStringLiteral("quilvaret-update-")));
    // The new folder lies directly in the configured temporary folder.
    EXPECT_EQ(file.dir().absolutePath(), QDir(temp.path()).absoluteFilePath(file.dir().dirName()));
    // In Qt's permission flags the mask 0x0077 covers read, write and execute for group and
    // others.
    EXPECT_EQ(QFileInfo(file.absolutePath()).permissions() & 0x0077, 0);  // group and others: nothing
    QFile read(*path);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), bytes);
    // A download never reports itself complete. The full 1.0 appears only once the installer has
    // started.
    for (double f : fractions) {
        EXPECT_LE(f, 0.99);
    }

    // A second download gets a folder of its own.
    const auto again = await(update_download::download(releaseFor(server.base() + "/setup.exe", bytes.size(), digest), {}));
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(QFileInfo(*again).absolutePath(), file.absolutePath());
}

TEST_F(UpdateDownloadTest, FailuresLeaveNoFileLogAndFallBackToTheBrowser) {
    const QByteArray bytes("installer bytes");
    const QString digest = QString::fromLatin1(crypto::sha256(bytes).toHex());
    struct Case {
        const char* name;
        test::Reply reply;
        std::optional<qint64> size;
        std::optional<QString> digest;
    };
    // Each row breaks one condition and keeps the others right: one byte too many expected, a
    // digest that does not match, none at all, and the right bytes under status 404. A missing
    // digest is thus a failure and not a skipped check.
    const Case cases[] = {
        {"wrong size", test::Reply::raw(bytes), bytes.size() + 1, digest},
        {"wrong digest", test::Reply::raw(bytes), bytes.size(), QString(64, u'0')},
        {"no digest", test::Reply::raw(bytes), bytes.size(), std::nullopt},
        {"not 200", test::Reply::raw(bytes, 404), bytes.size(), digest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BugLog::clearForTests();
        opened.clear();
        test::FakeServer server;
        server.on("GET", "/setup.exe", c.reply);
        const AppRelease release = releaseFor(server.base() + "/setup.exe", c.size, c.digest);
        EXPECT_EQ(await(update_download::installOrBrowse(release, {})), update_download::UpdateOutcome::BrowserOpened);
        // The browser gets the release's own address, so the user can still fetch the file by
        // hand.
        EXPECT_EQ(opened, QList<QUrl>{QUrl(release.url)});
        EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
        EXPECT_TRUE(logHas(kFailedLine));
        // The installer hook was not called, so the failure came before it.
        EXPECT_TRUE(started.isEmpty());
    }
}

// The body starts, then nothing comes for more than 60 s: a server that announces more than it sends.
TEST_F(UpdateDownloadTest, AStalledBodyFailsAfterSixtySeconds) {
    // Timers follow advanceForTest from here on, so the minute passes without waiting. It must be
    // set before the download creates its timer.
    ClockTimer::useManualTimeForTest(true);
    QTcpServer listener;
    // No port is given, so the system picks a free one and the address below reads it back.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    QList<QTcpSocket*> sockets;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = listener.nextPendingConnection();
        sockets << socket;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            // 100 bytes are announced and 10 sent, which makes the progress 0.1. The connection
            // stays open, so the client sees silence and not a broken transfer.
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: application/octet-stream\r\n\r\n");
            socket->write(QByteArray(10, 'x'));
            socket->flush();
        });
    });
    const AppRelease release = releaseFor(QStringLiteral("http://127.0.0.1:%1/setup.exe").arg(listener.serverPort()),
                                          100, QString(64, u'0'));
    QList<std::optional<double>> progress;
    // The callback writes to the list above by reference, so that list has to outlive the task.
    auto task = update_download::installOrBrowse(release, [&](std::optional<double> p) { progress << p; });
    // This limit runs in real time, unlike the manual timers, and keeps the loop from hanging when
    // no progress arrives.
    const QDeadlineTimer deadline(10'000);
    // Two reports are awaited before the clock moves, so that the silence is measured after the
    // first bytes have arrived.
    while (progress.size() < 2 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(progress.size(), 2);
    EXPECT_EQ(progress[0], std::nullopt);  // indeterminate first
    EXPECT_DOUBLE_EQ(progress[1].value_or(-1), 0.1);

    // 59 seconds without data are still allowed; 2 more make 61 and end the download.
    ClockTimer::advanceForTest(59s);
    QCoreApplication::processEvents();
    EXPECT_TRUE(opened.isEmpty());
    ClockTimer::advanceForTest(2s);
    EXPECT_EQ(await(std::move(task)), update_download::UpdateOutcome::BrowserOpened);
    EXPECT_TRUE(updateFolders(temp.path()).isEmpty());
    EXPECT_TRUE(logHas(kFailedLine));
}

TEST_F(UpdateDownloadTest, AStartedInstallerGetsItsArgumentsAndTheProgramQuits) {
    const QByteArray bytes("installer bytes");
    test::FakeServer server;
    server.on("GET", "/setup.exe", test::Reply::raw(bytes));
    const AppRelease release = releaseFor(server.base() + "/setup.exe", bytes.size(),
                                          QString::fromLatin1(crypto::sha256(bytes).toHex()));
    // The order matters for the folder counts. The first run leaves its folder for the running
    // installer, and the second must end with that same one.
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts);
        BugLog::clearForTests();
        runnerStarts = starts;
        started.clear();
        opened.clear();
        quits = 0;
        QList<std::optional<double>> progress;
        const auto outcome =
            await(update_download::installOrBrowse(release, [&](std::optional<double> p) { progress << p; }));
        // The hook is called once in both runs; only its answer decides what follows.
        ASSERT_EQ(started.size(), 1);
        EXPECT_TRUE(started[0].endsWith(QStringLiteral("/quilvaret-setup.exe")));
        EXPECT_EQ(startedWith, (QStringList{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/relaunch=1"}));
        if (starts) {
            EXPECT_EQ(outcome, update_download::UpdateOutcome::Installing);
            EXPECT_EQ(progress.last(), std::optional<double>(1.0));
            EXPECT_TRUE(logHas(QStringLiteral("update: installer started for 1.0.43")));
            EXPECT_EQ(quits, 1);
            EXPECT_TRUE(opened.isEmpty());
            // The folder must stay, because the installer has just been started from it.
            EXPECT_EQ(updateFolders(temp.path()).size(), 1);
        } else {
            EXPECT_EQ(outcome, update_download::UpdateOutcome::BrowserOpened);
            EXPECT_TRUE(logHas(kFailedLine));
            // Without a running installer the program has to stay open.
            EXPECT_EQ(quits, 0);
            // The installer that did not start is not left behind.
            EXPECT_EQ(updateFolders(temp.path()).size(), 1);
        }
    }
}

// This build cannot start a Windows installer: the default runner answers "not started".
TEST(UpdateRunTest, TheDefaultRunnerDoesNotStart) {
    // This test does not replace the hooks, so it sees the default runner only because the
    // download fixture restored them.
    EXPECT_FALSE(update_download::run(QStringLiteral("/nonexistent/quilvaret-setup.exe")));
}

// Releases come from the built-in server even while the user has typed another one.
TEST(UpdateRunTest, TheCheckAsksOnlyTheBuiltInServer) {
    // The typed server offers the higher build 400, so taking its answer would show up as a wrong
    // number.
    test::FakeServer builtIn, typed;
    builtIn.on("GET", "/api/v1/app/release", test::Reply::json(releaseAnswer(307, "https://e.org/s.exe")));
    typed.on("GET", "/api/v1/app/release", test::Reply::json(releaseAnswer(400, "https://evil.example/s.exe")));
    QTemporaryDir data;
    AppState state(std::make_shared<MemoryKeyValue>(), data.path(), builtIn.base());
    await(state.setServer(typed.base()));
    const auto offered = await(state.checkForUpdate(true));
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->build, 307);
    // Asking both and ignoring one would not be enough: the typed server must get no request at
    // all.
    EXPECT_EQ(typed.count("GET", "/api/v1/app/release"), 0);
    EXPECT_EQ(state.updates().release()->build, 307);
}
