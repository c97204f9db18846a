/*
 * Drives the app lock of AppState end to end: unlock codes and their back-off, unlocked areas, the
 * wipe code, biometrics and the reading of the lock configuration. The fixture holds one in-memory
 * secure store and one temporary data folder per test, and load() puts a new AppState over them,
 * so what survives a second load() came from stored values. Tests seed or read stored entries
 * directly and act through attempt() or the AppState itself. The clock stands still until later()
 * moves it. A reference to an AppState is stale after the next load(), which destroys that object.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <chrono>

#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/backup/auto_backup.h"
#include "core/backup/auto_backup_io.h"
#include "core/backup/backup_keyed.h"
#include "core/base/clock.h"
#include "core/crypto/pin_keys.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "core/store/store_io.h"
#include "platform/biometrics.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using test::await;

// A biometric confirmation that answers as told and counts how often it was asked.
class FakeBiometrics : public Biometrics {
public:
    // Both coroutines read these switches when they are called, so a test can change the answer
    // after the object has been handed to AppState.
    bool supported = true;
    bool confirms = true;
    // Counts confirm() only. A call of available() leaves it alone, so an unchanged count means
    // that no prompt was raised, not that nothing was queried.
    int asked = 0;
    QString lastReason;

    QCoro::Task<bool> available() override { co_return supported; }
    QCoro::Task<bool> confirm(QString reason) override {
        ++asked;
        lastReason = reason;
        co_return confirms;
    }
};

// Googletest builds a new fixture object for each test, so the folder, the secure store and the
// server start fresh. The cache folder, the bug log, the clock and the install id are process-wide
// instead, and SetUp and TearDown have to set or reset them.
class AppLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        NotifyCache::setFolder(dir.filePath("files"));
        BugLog::clearForTests();
        Clock::setNowForTest(QDateTime(QDate(2026, 3, 2), QTime(10, 0)));
        server.on("POST", "/api/v1/me/wipe", test::Reply::json(Json::object()));
    }
    void TearDown() override {
        // The state goes first, while the test's clock and cache folder are still in force, so
        // nothing in its destruction sees the reset values.
        state.reset();
        Clock::setNowForTest(std::nullopt);
        NotifyCache::setFolder({});
        Api::setInstallId(QString());
    }

    Account account(qint64 userId, const QString& username) const {
        // The token is built from the username, so the authorization header of a recorded request
        // tells which account sent it.
        return Account(server.base(), userId, username, std::nullopt, userId * 10,
                       QStringLiteral("token-") + username);
    }
    void storeAccounts(const QList<Account>& accounts) {
        // Writes past AppState, straight into the stored entry; a state that is already running
        // learns of it only through the next load().
        secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson(accounts)));
    }
    // A fresh state over the same secure store and data folder, loaded: a restart of the program.
    AppState& load() {
        // The explicit reset matters: a plain assignment would construct the new state while the
        // old one still existed over the same store and folder.
        state.reset();
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        await(state->load());
        return *state;
    }
    // One signed-in account with the PIN "1234" as its unlock code.
    AppState& lockedWithPin() {
        storeAccounts({account(1, "ann")});
        AppState& app = load();
        // The code is set after loading. Tests that need the program itself locked call relock(),
        // or load() again, after this.
        await(app.setLockCode("pin", "1234"));
        return app;
    }
    // Moves the test clock from where it stands, so calls add up: later(59) and then later(1) make
    // exactly one minute, without any sleeping.
    void later(int seconds) { Clock::setNowForTest(Clock::now().addSecs(seconds)); }
    // Goes through the member rather than a passed reference, so it reaches the current state
    // after a restart too. Without an area the code is tried on the program lock.
    UnlockResult attempt(const QString& code, std::optional<QString> area = std::nullopt) {
        return await(state->tryCode(code, std::move(area)));
    }
    // A missing entry reads as an empty string here, so absence has to be checked with has().
    QString value(const char* name) { return secure->values().value(QString::fromLatin1(name)); }
    bool has(const char* name) { return secure->values().contains(QString::fromLatin1(name)); }

    // Members are destroyed in reverse order, so a state still alive at that point would go before
    // the server, the store and the folder it uses.
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    test::FakeServer server;
    std::unique_ptr<AppState> state;
};

}  // namespace

TEST_F(AppLockTest, TheBackOffStepsDoubleFromSixtySecondsAndStopAtFifteenMinutes) {
    // From the third failure on the wait is 60 seconds doubled for each further one, capped at
    // 900: six give 60 * 8 = 480, seven would give 960 and are cut to 900. The row with 30 guards
    // the doubling itself, since 60 * 2^27 no longer fits a 32-bit int.
    const std::pair<int, int> steps[] = {{0, 0},   {1, 0},   {2, 0},   {3, 60},  {4, 120},
                                         {5, 240}, {6, 480}, {7, 900}, {8, 900}, {30, 900}};
    for (const auto& [failures, seconds] : steps) EXPECT_EQ(AppState::lockBackoffSeconds(failures), seconds) << failures;
}

TEST_F(AppLockTest, TheThirdWrongCodeStartsAMinuteThatRefusesEvenTheRightCode) {
    AppState& app = lockedWithPin();
    app.relock();
    ASSERT_TRUE(app.appLocked());
    EXPECT_EQ(attempt("0000"), UnlockResult::Wrong);
    EXPECT_EQ(attempt("0001"), UnlockResult::Wrong);
    EXPECT_FALSE(has("lock.wait_until")) << "one and two wrong codes only count";
    EXPECT_EQ(value("lock.fails"), "2");
    EXPECT_EQ(attempt("0002"), UnlockResult::Wrong);
    EXPECT_EQ(value("lock.fails"), "3");
    // Can be computed after the attempt because the clock has not moved since: the deadline is
    // 10:01:00.000, and the stored text must match it to the millisecond.
    const QDateTime until = Clock::now().addSecs(60);
    EXPECT_EQ(value("lock.wait_until"), until.toString("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    EXPECT_EQ(app.waitUntil(), until);

    later(59);
    // One second before the deadline the right code is turned away unchecked, so the answer is
    // Wait rather than Wrong or Unlocked.
    EXPECT_EQ(attempt("1234"), UnlockResult::Wait);
    EXPECT_TRUE(app.appLocked());
    EXPECT_EQ(value("lock.fails"), "3") << "a refused code is not counted";

    later(1);
    // At exactly 60 seconds the wait is over; the deadline itself already belongs to the permitted
    // time.
    EXPECT_EQ(attempt("1234"), UnlockResult::Unlocked);
    EXPECT_FALSE(app.appLocked());
    // Success leaves the counter in place as "0" but removes the deadline entry, so the two need
    // different checks.
    EXPECT_EQ(value("lock.fails"), "0");
    EXPECT_FALSE(has("lock.wait_until"));
    EXPECT_FALSE(app.waitUntil());
}

TEST_F(AppLockTest, TheSeventhAndLaterWrongCodesWaitFifteenMinutesAndARestartKeepsTheWait) {
    lockedWithPin();
    // Seeded after load(), so the count of 7 below also shows that tryCode() takes the number from
    // the secure store and not from a copy made while loading.
    secure->values()["lock.fails"] = "6";
    EXPECT_EQ(attempt("9999"), UnlockResult::Wrong);
    EXPECT_EQ(value("lock.fails"), "7");
    EXPECT_EQ(value("lock.wait_until"), Clock::now().addSecs(900).toString("yyyy-MM-dd'T'HH:mm:ss.zzz"));

    AppState& restarted = load();
    EXPECT_TRUE(restarted.appLocked()) << "the program starts locked while the lock is on";
    // Loading does not bring the stored deadline into waitUntil(). It is picked up by the next
    // attempt, which is refused and after which waitUntil() has a value.
    EXPECT_FALSE(restarted.waitUntil());
    later(899);
    EXPECT_EQ(attempt("1234"), UnlockResult::Wait);
    EXPECT_TRUE(restarted.waitUntil());
    later(1);
    // The end of a wait does not clear the count. One more wrong code makes it 8, not 1, and
    // starts another full 900 seconds from the moved clock.
    EXPECT_EQ(attempt("5555"), UnlockResult::Wrong);
    EXPECT_EQ(value("lock.fails"), "8");
    EXPECT_EQ(value("lock.wait_until"), Clock::now().addSecs(900).toString("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

TEST_F(AppLockTest, MalformedStoredValuesCountAsNothing) {
    lockedWithPin();
    secure->values()["lock.fails"] = "many";
    secure->values()["lock.wait_until"] = "soon";
    // Wrong instead of Wait shows that the unreadable time holds nothing up, and the count of 1
    // that the unreadable number was taken as zero.
    EXPECT_EQ(attempt("0000"), UnlockResult::Wrong);
    EXPECT_EQ(value("lock.fails"), "1");
    secure->values()["lock.code"] = "not base64!:at all";
    EXPECT_EQ(attempt("1234"), UnlockResult::Wrong) << "a damaged check value matches no code";
    // A missing check value has to refuse as a damaged one does; otherwise losing the entry would
    // open the lock to any code.
    secure->values().remove("lock.code");
    EXPECT_EQ(attempt("1234"), UnlockResult::Wrong);
}

TEST_F(AppLockTest, CodesAreStoredOnlyAsSaltedCheckValues) {
    lockedWithPin();
    const QString stored = value("lock.code");
    EXPECT_FALSE(stored.contains("1234"));
    EXPECT_TRUE(PinKeys::verify("1234", stored));
    EXPECT_TRUE(state->lockConfig().enabled);
    EXPECT_EQ(state->lockConfig().method, "pin");
    // The same code set twice gives two different texts, so stored values can only be checked with
    // PinKeys::verify and never by comparing strings.
    await(state->setLockCode("pin", "1234"));
    EXPECT_NE(value("lock.code"), stored) << "a fresh salt every time";
}

TEST_F(AppLockTest, AreasAskUntilUnlockedAndRelockAsksAgain) {
    AppState& app = lockedWithPin();
    app.relock();
    EXPECT_EQ(attempt("1234"), UnlockResult::Unlocked);
    // Opening the program opens no area. Each configured area wants its own unlock, and that
    // unlock in turn leaves the program lock as it was.
    EXPECT_TRUE(app.needsUnlock("vault"));
    EXPECT_FALSE(app.needsUnlock("ai")) << "not among the configured areas";
    EXPECT_EQ(attempt("1234", "vault"), UnlockResult::Unlocked);
    EXPECT_FALSE(app.needsUnlock("vault"));
    EXPECT_FALSE(app.appLocked());
    app.relock();
    EXPECT_TRUE(app.needsUnlock("vault"));
    EXPECT_TRUE(app.unlockedAreas().isEmpty());
}

TEST_F(AppLockTest, RelockClosesTheVaultFirstEvenWithTheLockOff) {
    storeAccounts({account(1, "ann")});
    AppState& app = load();
    int closed = 0;
    // The hook holds a reference to a local variable. That holds because the second load() below
    // destroys this state before the test body ends.
    app.closeVault = [&closed](Session&) { ++closed; };
    app.relock();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(app.appLocked());

    // The running state keeps its own account list, so emptying the stored one needs the following
    // load() to count.
    storeAccounts({});
    AppState& empty = load();
    await(empty.setLockCode("pin", "1234"));
    empty.relock();
    EXPECT_FALSE(empty.appLocked()) << "no account, nothing to lock";
}

TEST_F(AppLockTest, TheWipeCodeMayNotBeTheUnlockCodeAndTurnsBiometricsOff) {
    AppState& app = lockedWithPin();
    // copyWith() changes only the named fields. Biometrics go on first so that the refused wipe
    // code can be seen to leave them on and the accepted one to switch them off.
    await(app.updateLock(app.lockConfig().copyWith({.biometric = true})));
    // Refused because it equals the unlock code: with one code for both, an attempt could not tell
    // unlocking from wiping. The refusal must leave no trace in the store or the configuration.
    EXPECT_FALSE(await(app.setWipeCode("1234")));
    EXPECT_FALSE(has("lock.wipe"));
    EXPECT_FALSE(app.lockConfig().hasWipe);
    EXPECT_TRUE(app.lockConfig().biometric);

    EXPECT_TRUE(await(app.setWipeCode("9876")));
    EXPECT_TRUE(PinKeys::verify("9876", value("lock.wipe")));
    EXPECT_TRUE(app.lockConfig().hasWipe);
    EXPECT_FALSE(app.lockConfig().biometric);

    await(app.setLockCode("pin", "2468"));
    EXPECT_TRUE(app.lockConfig().hasWipe) << "a new PIN keeps a PIN wipe code";
    EXPECT_TRUE(has("lock.wipe"));
    await(app.setLockCode("pattern", "0-1-2-5"));
    EXPECT_FALSE(app.lockConfig().hasWipe) << "a pattern pad could never take a PIN wipe code";
    EXPECT_FALSE(has("lock.wipe"));
    EXPECT_EQ(app.lockConfig().method, "pattern");

    // With the pattern method the wipe code is a pattern too, given as dot numbers joined by
    // hyphens like the unlock pattern above.
    EXPECT_TRUE(await(app.setWipeCode("3-4-5-8")));
    await(app.clearWipeCode());
    EXPECT_FALSE(has("lock.wipe"));
    EXPECT_FALSE(app.lockConfig().hasWipe);
    EXPECT_FALSE(app.lockConfig().biometric) << "biometrics stay off until switched on again";
}

TEST_F(AppLockTest, DisablingRemovesBothCodesAndKeepsTheFailureCount) {
    AppState& app = lockedWithPin();
    ASSERT_TRUE(await(app.setWipeCode("9876")));
    EXPECT_EQ(attempt("0000"), UnlockResult::Wrong);
    await(app.disableLock());
    EXPECT_FALSE(has("lock.code"));
    EXPECT_FALSE(has("lock.wipe"));
    // The count outlives the codes, so switching the lock off does not reset the back-off.
    EXPECT_EQ(value("lock.fails"), "1");
    EXPECT_FALSE(app.lockConfig().enabled);
    // The whole configuration goes back to its defaults, not just the enabled flag; a leftover
    // wipe flag or method would show up in this text.
    EXPECT_EQ(value("lock.config"), QString::fromUtf8(json::dump(LockConfig().toJson())));
    EXPECT_FALSE(app.needsUnlock("vault"));
}

TEST_F(AppLockTest, DisablingForgetsTheKeyRingOfEverySignedInAccount) {
    const Account ann = account(1, "ann");
    const Account ben = account(2, "ben");
    storeAccounts({ann, ben});
    load();
    await(state->setLockCode("pin", "1234"));
    // Ben is not the active account; his ring is kept under its name and an old one under his user id.
    for (const Account& each : {ann, ben}) secure->values()[BackupKeyed::ringOf(secure, each).name()] = "ring";
    secure->values()[BackupKeyed::ringOf(secure, ben).oldName()] = "old ring";
    await(state->disableLock());
    // Searching by prefix covers the ring names made from the account id as well as the older one
    // made from the user id.
    for (const QString& name : secure->values().keys()) EXPECT_FALSE(name.startsWith("backup.key2:")) << name.toStdString();
}

TEST_F(AppLockTest, TheMarkedWipeCodeAnswersWrongAtAnAreaAndUnlocksTheProgram) {
    AppState& app = lockedWithPin();
    ASSERT_TRUE(await(app.setWipeCode("9876")));
    await(app.updateLock(app.lockConfig().copyWith({.wipeScope = "all_devices", .wipeWhat = "marked"})));
    // Two failures put the next counted one at the limit. If the wipe code were counted, the entry
    // would read 3 and the unlock further down would be answered with Wait.
    secure->values()["lock.fails"] = "2";

    // The answer is that of an ordinary wrong code although the wipe has run, as the recorded
    // request shows; the area stays closed.
    EXPECT_EQ(attempt("9876", "vault"), UnlockResult::Wrong);
    EXPECT_EQ(value("lock.fails"), "2") << "not counted as a failure";
    ASSERT_EQ(server.count("POST", "/api/v1/me/wipe"), 1);
    EXPECT_EQ(server.requests("POST", "/api/v1/me/wipe")[0].json()["scope"], "all_devices");
    EXPECT_TRUE(app.needsUnlock("vault"));

    app.relock();
    // At the program lock the same code opens the app like the real one and clears the count, and
    // it sends a second wipe request.
    EXPECT_EQ(attempt("9876"), UnlockResult::Unlocked);
    EXPECT_FALSE(app.appLocked());
    EXPECT_EQ(value("lock.fails"), "0");
    EXPECT_EQ(server.count("POST", "/api/v1/me/wipe"), 2);
    EXPECT_EQ(app.accounts().size(), 1) << "only the marked chats go";
}

TEST_F(AppLockTest, TheWipeCodeForEverythingLeavesNoAccountNoStoreAndNoKey) {
    const Account ann = account(1, "ann");
    const Account ben = account(2, "ben");
    storeAccounts({ann, ben});
    secure->values()["active"] = ben.id();
    load();
    // Ann's store exists from an earlier activation; Ben's is open now.
    await(state->activate(ann));
    await(state->activate(ben));
    await(state->setLockCode("pin", "1234"));
    ASSERT_TRUE(await(state->setWipeCode("0000")));
    // Only the scope changes; what is wiped stays at its default of everything, unlike in the test
    // of the marked chats.
    await(state->updateLock(state->lockConfig().copyWith({.wipeScope = "all_devices"})));
    // Makes the notification cache write its folder inside the data folder, so that the final
    // check for an empty folder covers it too.
    NotifyCache::savePrefs(true, true);
    ASSERT_TRUE(QDir(dir.filePath("files")).exists());
    ASSERT_TRUE(QFile::exists(store_io::databasePath(dir.path(), ann.dbName())));
    // Becomes null if the session is deleted, so the later check can accept a session that is
    // either gone or still there but disposed.
    QPointer<Session> session(state->session());
    const int cancelled = Notifier::cancelAllCount();
    state->relock();
    int told = 0;
    QObject::connect(state.get(), &AppState::changed, [&told] { ++told; });

    EXPECT_EQ(attempt("0000"), UnlockResult::Wiped);

    const auto wipes = server.requests("POST", "/api/v1/me/wipe");
    ASSERT_EQ(wipes.size(), 2);
    // One request goes out per account, in list order, each with that account's own token; the
    // token of the active account alone would not reach the other one.
    EXPECT_EQ(wipes[0].header("authorization"), "Bearer token-ann");
    EXPECT_EQ(wipes[1].header("authorization"), "Bearer token-ben");
    EXPECT_EQ(wipes[0].json(), Json::parse(R"({"scope":"all_devices"})"));
    EXPECT_TRUE(!session || session->disposed());
    EXPECT_EQ(state->session(), nullptr);
    EXPECT_TRUE(state->accounts().isEmpty());
    EXPECT_FALSE(state->appLocked());
    EXPECT_FALSE(state->lockConfig().enabled);
    EXPECT_FALSE(state->lockConfig().hasWipe);
    EXPECT_TRUE(state->unlockedAreas().isEmpty());
    EXPECT_GE(told, 1);
    // Nothing at all may be left, settings included. On failure the streamed names show which
    // entries stayed behind.
    EXPECT_TRUE(secure->values().isEmpty()) << secure->values().keys().join(", ").toStdString();
    EXPECT_TRUE(QDir(dir.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        << QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(", ").toStdString();
    // The counter is process-wide and other tests raise it, so only the difference is compared.
    EXPECT_EQ(Notifier::cancelAllCount(), cancelled + 1);
}

// The default backup folder of these tests: the documents folder named in a user-dirs file of their own.
class DocumentsHere {
public:
    // Both values are read before the body replaces the variable. The flag is needed because an
    // unset and an empty variable give the same empty byte array.
    explicit DocumentsHere(const QString& root) : old_(qgetenv("XDG_CONFIG_HOME")), had_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) {
        QDir().mkpath(root + "/config");
        QFile dirs(root + "/config/user-dirs.dirs");
        if (dirs.open(QIODevice::WriteOnly)) dirs.write(("XDG_DOCUMENTS_DIR=\"" + root + "/documents\"\n").toUtf8());
        dirs.close();
        qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
    }
    ~DocumentsHere() {
        if (had_) qputenv("XDG_CONFIG_HOME", old_);
        else qunsetenv("XDG_CONFIG_HOME");
    }

private:
    QByteArray old_;
    bool had_;
};

TEST_F(AppLockTest, TheWipeForEverythingTakesEveryAccountsAutomaticBackupsWithIt) {
    QTemporaryDir elsewhere;
    // Has to exist before the default folder is first asked for, and is declared after the
    // temporary folder so that the environment is restored before that folder is removed.
    const DocumentsHere documents(elsewhere.path());
    const QString standard = await(auto_backup_io::defaultDir());
    // Stops the test here if the redirection did not work, before it creates files in the real
    // documents folder of whoever runs it.
    ASSERT_TRUE(standard.startsWith(elsewhere.path())) << standard.toStdString();
    const QString chosen = elsewhere.filePath("chosen");

    const Account ann = account(1, "ann");
    const Account ben = account(2, "ben");
    storeAccounts({ann, ben});
    secure->values()["active"] = ben.id();
    load();
    // Ann's backups go to a folder she chose, Ben's to the default one; Ben's session runs.
    await(state->activate(ann));
    await(AutoBackup::autoBackupFor(*state->session())->setDir(chosen));
    await(state->activate(ben));
    await(state->setLockCode("pin", "1234"));
    ASSERT_TRUE(await(state->setWipeCode("0000")));

    const QString server = AutoBackup::serverPart(ann.server());
    const auto name = [&server](const char* kind, const char* user, const char* tail) {
        return QString::fromLatin1(kind) + user + "-" + auto_backup_io::safePart(server) + "-" + tail;
    };
    // Each row is a file and whether it must outlive the wipe. What goes needs a known kind, a
    // signed-in user, that user's server and a time stamp at the end; a row that misses one of
    // these stays.
    const struct {
        QString folder;
        QString name;
        bool stays;
    } files[] = {
        {chosen, name("quilvaret-auto-", "ann", "2026-03-02-100000000.msgbackup"), false},
        {chosen, name("quilvaret-media-", "ann", "2026-03-02-090000000.msgbackup"), false},
        {chosen, name("quilvaret-password-", "ann", "2026-03-01-100000000.msgbackup"), false},
        {chosen, name("quilvaret-auto-", "ann", "2026-03-02-110000000.msgbackup.part"), false},  // left by a crash
        {standard, name("quilvaret-auto-", "ann", "2026-02-01-100000000.msgbackup"), false},  // before she chose
        {standard, name("quilvaret-auto-", "ben", "2026-03-02-100000000.msgbackup"), false},
        {standard, name("quilvaret-media-", "ben", "2026-03-02-100000000.msgbackup"), false},
        {standard, name("quilvaret-auto-", "cat", "2026-03-02-100000000.msgbackup"), true},  // not signed in here
        {standard, QStringLiteral("quilvaret-auto-ann-other.example-2026-03-02-100000000.msgbackup"), true},
        {standard, name("quilvaret-auto-", "ann", "notes.msgbackup"), true},  // the user's own file
        {chosen, QStringLiteral("messaging-ann-2026-03-02.msgbackup"), true},  // saved by hand
    };
    for (const auto& file : files) {
        QDir().mkpath(file.folder);
        QFile made(file.folder + "/" + file.name);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
        made.write("backup");
    }

    EXPECT_EQ(attempt("0000"), UnlockResult::Wiped);
    for (const auto& file : files)
        EXPECT_EQ(QFile::exists(file.folder + "/" + file.name), file.stays) << file.name.toStdString();
    EXPECT_TRUE(secure->values().isEmpty()) << "the key rings and passwords that open them go too";
}

TEST_F(AppLockTest, TheWipeGoesOnWhenTheServerCannotBeReached) {
    // Built by hand because account() would point it at the fake server. Here the request fails,
    // and the local wipe must not depend on it.
    const Account ann = Account("http://127.0.0.1:1", 1, "ann", std::nullopt, 10, QStringLiteral("token-ann"));
    storeAccounts({ann});
    AppState& app = load();
    await(app.setLockCode("pin", "1234"));
    ASSERT_TRUE(await(app.setWipeCode("0000")));
    EXPECT_EQ(attempt("0000"), UnlockResult::Wiped);
    EXPECT_TRUE(app.accounts().isEmpty());
    EXPECT_TRUE(secure->values().isEmpty());
}

TEST_F(AppLockTest, AServerThatNeverAnswersHoldsTheWipeUpForFourSecondsAtMost) {
    // Takes the place of the reply registered in SetUp for the same route.
    server.on("POST", "/api/v1/me/wipe", test::Reply::hang());
    AppState& app = lockedWithPin();
    ASSERT_TRUE(await(app.setWipeCode("0000")));
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(attempt("0000"), UnlockResult::Wiped);
    // Measured in real time, which the fixed test clock does not touch. The lower bound proves
    // that the wipe did wait for the server; the upper one leaves room for a slow machine.
    EXPECT_GE(took.elapsed(), 3'900);
    EXPECT_LT(took.elapsed(), 8'000);
    EXPECT_TRUE(app.accounts().isEmpty());
}

TEST_F(AppLockTest, ReadingTheConfigurationFallsBackFieldByFieldOrWhole) {
    struct Case {
        const char* text;
        int after;
        QStringList areas;
        QString method;
        bool enabled;
    };
    const QStringList defaults{"vault", "locked_chats"};
    // A number that is not offered, such as 45, falls back alone, while a wrong type discards the
    // whole object: with areas of [1] the valid enabled and after are lost as well. An unknown but
    // well-typed method is kept.
    const Case cases[] = {
        {R"({"after":45})", 30, defaults, "pin", false},
        {R"({"after":900,"enabled":true})", 900, defaults, "pin", true},
        {R"({"after":"60"})", 30, defaults, "pin", false},
        {R"({"areas":[1],"enabled":true,"after":60})", 30, defaults, "pin", false},
        {R"({"method":7,"enabled":true})", 30, defaults, "pin", false},
        {R"({"areas":null,"method":null,"enabled":"true"})", 30, defaults, "pin", false},
        {R"({"areas":["ai"],"method":"sketch"})", 30, {"ai"}, "sketch", false},
        {"[1,2]", 30, defaults, "pin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const LockConfig read = LockConfig::fromJson(QString::fromUtf8(c.text));
        EXPECT_EQ(read.after, c.after);
        EXPECT_EQ(read.areas, c.areas);
        EXPECT_EQ(read.method, c.method);
        EXPECT_EQ(read.enabled, c.enabled);
    }
    // The comparison is case-sensitive, and a value that is not recognised means everything.
    EXPECT_EQ(LockConfig::fromJson(QString(R"({"wipe_what":"Marked"})")).wipeWhat, "all");
}

TEST_F(AppLockTest, DelayLabelsAndLines) {
    // The largest fitting unit is used and a count of one is singular: 300 / 60 gives "5 minutes",
    // 3600 / 3600 gives "1 hour".
    const std::pair<int, const char*> labels[] = {{0, "Immediately"}, {30, "30 seconds"}, {60, "1 minute"},
                                                  {300, "5 minutes"},  {900, "15 minutes"}, {3600, "1 hour"},
                                                  {7200, "2 hours"}};
    for (const auto& [seconds, text] : labels) EXPECT_EQ(LockConfig::afterLabel(seconds), text);
    // Zero has a sentence of its own, since its label would not fit into the "after ... away"
    // wording.
    EXPECT_EQ(LockConfig::afterLine(0), "Asks when the app opens, and each time you come back to it");
    EXPECT_EQ(LockConfig::afterLine(300), "Asks when the app opens, and after 5 minutes away");
}

TEST_F(AppLockTest, BiometricsUnlockOnlyWhenAllowedAvailableAndWithoutAWipeCode) {
    AppState& app = lockedWithPin();
    auto biometrics = std::make_shared<FakeBiometrics>();
    app.relock();
    EXPECT_FALSE(await(app.biometricAvailable())) << "this desktop has no biometric confirmation";
    EXPECT_FALSE(await(app.tryBiometric(std::nullopt)));

    app.setBiometrics(biometrics);
    EXPECT_FALSE(await(app.tryBiometric(std::nullopt))) << "the switch is off";
    EXPECT_EQ(biometrics->asked, 0);
    await(app.updateLock(app.lockConfig().copyWith({.biometric = true})));
    // Confirming for an area opens that area only; the program stays locked until it is confirmed
    // without one.
    EXPECT_TRUE(await(app.tryBiometric("vault")));
    EXPECT_EQ(biometrics->lastReason, "Unlock Quilvaret");
    EXPECT_FALSE(app.needsUnlock("vault"));
    EXPECT_TRUE(app.appLocked());
    EXPECT_FALSE(app.biometricBusy());

    biometrics->confirms = false;
    EXPECT_FALSE(await(app.tryBiometric(std::nullopt)));
    EXPECT_TRUE(app.appLocked());

    // This copy keeps the biometric switch on and sets the wipe flag directly, so the refusals
    // that follow come from the flag and not from the switch.
    await(app.updateLock(app.lockConfig().copyWith({.hasWipe = true})));
    const int asked = biometrics->asked;
    biometrics->confirms = true;
    EXPECT_FALSE(await(app.tryBiometric(std::nullopt)));
    EXPECT_FALSE(await(app.askBiometric()));
    EXPECT_EQ(biometrics->asked, asked) << "never asked while a wipe code is set";
    await(app.updateLock(app.lockConfig().copyWith({.biometric = false, .hasWipe = false})));
    EXPECT_TRUE(await(app.askBiometric())) << "asking for hidden chats ignores the switch";
    EXPECT_EQ(biometrics->lastReason, "Open hidden chats");
    EXPECT_TRUE(app.appLocked()) << "and changes no lock state";
}
