/*
 * Covers AppState apart from unlocking: loading, switching accounts, signing out and erasing,
 * changing servers, forced sign-outs, and saving the lock configuration. The fixture runs it over
 * an in-memory secure store that can refuse single writes, a temporary folder and a fake server.
 * Stores are opened through a traced hook that can be slowed down or made to fail, which makes
 * overlap and failure visible. Tests seed the stored entries, call load(), act, and then compare
 * the store, the recorded requests and the session. Work that no caller awaits is observed by
 * polling with waitUntil().
 */
#include <gtest/gtest.h>

#include "core/accounts/account_deletion.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <chrono>

#include "core/net/api.h"
#include "core/app/app_state.h"
#include "core/app/bug_log.h"
#include "core/backup/auto_backup.h"
#include "core/backup/backup_keyed.h"
#include "core/backup/backup_keys.h"
#include "core/notify/notifier.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/safety/sos_hold.h"
#include "core/store/store.h"
#include "core/store/store_io.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

namespace {

using namespace std::chrono_literals;
using test::await;

// Records removals and can fail the next write of chosen keys.
class RecordingKeyValue : public MemoryKeyValue {
public:
    // Names are noted before the base class acts, in call order and whether or not the entry
    // exists, so this lists attempted removals.
    QStringList removed;
    QStringList failNextWrite;

    QCoro::Task<void> write(QString key, QString value) override {
        // removeOne() takes the key off the list while testing for it, so each entry fails exactly
        // one write and the next write of that key goes through.
        if (failNextWrite.removeOne(key)) return refuse();
        return MemoryKeyValue::write(std::move(key), std::move(value));
    }
    QCoro::Task<void> remove(QString key) override {
        removed.append(key);
        return MemoryKeyValue::remove(std::move(key));
    }

private:
    static QCoro::Task<void> refuse() {
        // Makes this function a coroutine without ever suspending it. The exception is then kept
        // in the task and thrown when the task is awaited, not from the call of write().
        co_await std::suspend_never{};
        throw SecureStoreUnavailable("keyring locked");
    }
};

// Wraps bytes that are already there in a task, the form in which the key ring's callback has to
// deliver the account half.
QCoro::Task<QByteArray> handed(QByteArray bytes) {
    co_return bytes;
}

class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        NotifyCache::setFolder(dir.filePath("files"));
        BugLog::clearForTests();
        server.on("POST", "/api/v1/auth/logout", test::Reply::json(Json::object()));
    }
    void TearDown() override {
        state.reset();
        NotifyCache::setFolder({});
        // Loading copies the preview setting, the SOS hold and the install id into process-wide
        // places, so they are put back for the next test.
        Notifier::setPreview(true);
        SosHold::setSeconds(SosHold::kDefault);
        Api::setInstallId(QString());
    }

    Account account(qint64 userId, const QString& username) const {
        return Account(server.base(), userId, username, std::nullopt, userId * 10, QStringLiteral("token-") + username);
    }
    void storeAccounts(const QList<Account>& accounts) {
        secure->values()[QStringLiteral("accounts")] = QString::fromUtf8(json::dump(Account::listToJson(accounts)));
    }
    // The state, with a store opener that records its calls and waits openDelay before it opens.
    AppState& makeState() {
        // Returned before loading, so a test can attach listeners or start several operations
        // first. On a second call the old state is destroyed by this assignment, which is before
        // the new one loads.
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        // Has to be in place before load(), because loading may already activate an account and
        // open its store through this hook.
        state->openStore = [this](QString dbName) { return openTraced(this, dbName); };
        return *state;
    }
    // A static function with a pointer argument rather than a coroutine lambda: arguments are
    // copied into the coroutine frame, while the captures of a lambda would be gone once the
    // lambda object is destroyed.
    static QCoro::Task<std::unique_ptr<LocalStore>> openTraced(AppStateTest* self, QString dbName) {
        // The two trace entries enclose the delay, so overlapping openings would show as two
        // "open" lines in a row. A failed opening leaves "open" without "opened".
        self->trace.append(QStringLiteral("open ") + dbName);
        if (self->openDelay > 0ms) co_await QCoro::sleepFor(self->openDelay);
        if (self->failOpen) throw std::runtime_error("written by a newer version");
        auto store = co_await LocalStore::open(*self->secure, self->dir.path(), dbName);
        self->trace.append(QStringLiteral("opened ") + dbName);
        co_return store;
    }
    void load() { await(makeState().load()); }

    QTemporaryDir dir;
    std::shared_ptr<RecordingKeyValue> secure = std::make_shared<RecordingKeyValue>();
    test::FakeServer server;
    std::unique_ptr<AppState> state;
    QStringList trace;
    // Read at each opening, so setting it after load() slows only the later ones.
    std::chrono::milliseconds openDelay{0};
    bool failOpen = false;
};

}  // namespace

TEST_F(AppStateTest, LoadingReadsTheSettingsTable) {
    // Stays valid across the load() calls below, since they replace the state but keep this store.
    auto& values = secure->values();
    // One character too short to be kept: 15 are replaced by a new id of 24, while the 16 further
    // down are left alone.
    values["install_id"] = QString(15, u'x');
    values["notif_preview"] = "0";
    values["panic_shortcut"] = "yes";
    // Not accepted, so the hold is 3 seconds after loading, whereas the stored 5 in the second
    // round is used as it is.
    values["sos_hold"] = "9";
    values["lock.config"] = R"({"enabled":true})";
    values["server"] = "http://chat.example.org/api/v1/";
    load();
    EXPECT_FALSE(state->loading());
    EXPECT_EQ(values["install_id"].size(), 24);
    EXPECT_FALSE(values["install_id"].contains(u'='));
    EXPECT_EQ(Api::installId(), values["install_id"]);
    EXPECT_FALSE(state->notifPreview());
    EXPECT_FALSE(Notifier::preview());
    EXPECT_TRUE(state->panicShortcut());
    EXPECT_EQ(SosHold::seconds(), 3);
    EXPECT_TRUE(state->lockConfig().enabled);
    EXPECT_FALSE(state->appLocked()) << "no account, so nothing to lock";
    EXPECT_FALSE(state->bugButton());
    // With nothing stored the flag follows from whether there is an account, and the result is
    // written back. The second round therefore has to remove it before it can be derived again.
    EXPECT_EQ(values["bug_button"], "0");
    // The stored address is cleaned on loading: the API path is dropped and plain HTTP to a remote
    // host becomes HTTPS.
    EXPECT_EQ(state->server(), "https://chat.example.org");
    EXPECT_EQ(state->session(), nullptr);
    EXPECT_FALSE(values.contains("active"));

    // A 16-character id is kept; with an account the button is on and written; a stored flag is taken as is.
    values["install_id"] = QString(16, u'y');
    values.remove("bug_button");
    values["sos_hold"] = "5";
    storeAccounts({account(1, "ann")});
    load();
    EXPECT_EQ(values["install_id"], QString(16, u'y'));
    EXPECT_TRUE(state->bugButton());
    EXPECT_EQ(values["bug_button"], "1");
    EXPECT_EQ(SosHold::seconds(), 5);
    EXPECT_TRUE(state->appLocked());
    values["bug_button"] = "0";
    load();
    EXPECT_FALSE(state->bugButton());
}

TEST_F(AppStateTest, LoadingActivatesTheSavedAccountElseTheFirst) {
    storeAccounts({account(1, "ann"), account(2, "ben")});
    secure->values()["active"] = account(2, "ben").id();
    load();
    ASSERT_NE(state->session(), nullptr);
    EXPECT_EQ(state->activeAccount()->username(), "ben");

    // An id that matches no account selects the first in the list, and the stored entry is
    // corrected to that account.
    secure->values()["active"] = "nobody";
    load();
    ASSERT_NE(state->session(), nullptr);
    EXPECT_EQ(state->activeAccount()->username(), "ann");
    EXPECT_EQ(secure->values()["active"], account(1, "ann").id());
}

TEST_F(AppStateTest, AMalformedAccountEntryDoesNotLoseTheOthersWhenTheListIsSaved) {
    Json list = Account::listToJson({account(1, "ann"), account(2, "ben")});
    // Placed between the two good entries, so a reader that gave up at the first bad one would
    // lose ben. The list stays at two after saving, which means that the bad entry is skipped and
    // not written back.
    list.insert(list.begin() + 1, Json{{"server", 7}});
    secure->values()["accounts"] = QString::fromUtf8(json::dump(list));
    load();
    // Any change that saves the list would do; this one also shows that ben is found by his id.
    await(state->updateDisplayName(account(2, "ben").id(), QStringLiteral("Ben")));
    const QList<Account> saved = Account::listFromJson(secure->values()["accounts"]);
    ASSERT_EQ(saved.size(), 2);
    EXPECT_EQ(saved[0].username(), "ann");
    EXPECT_EQ(saved[1].displayName(), "Ben");
}

TEST_F(AppStateTest, AFailedLoadStillEndsLoadingTellsListenersAndIsLoggedAsUncaught) {
    secure->setUnavailable(true);
    makeState();
    int told = 0;
    QObject::connect(state.get(), &AppState::changed, [&told] { ++told; });
    // Returns nothing to await, so the error has no caller to catch it; the bug log is the only
    // place where it can be seen.
    state->startLoading();
    ASSERT_TRUE(test::waitUntil([&] { return !state->loading(); }));
    EXPECT_EQ(told, 1);
    ASSERT_EQ(BugLog::recent().size(), 1);
    // Skips the first nine characters of the log line and compares only the message.
    EXPECT_TRUE(BugLog::recent()[0].mid(9).startsWith("Uncaught: ")) << BugLog::recent()[0].toStdString();
}

TEST_F(AppStateTest, OverlappingActivationsRunOneAfterTheOther) {
    storeAccounts({account(1, "ann"), account(2, "ben")});
    // Matches no account, so loading picks ann as the first in the list.
    secure->values()["active"] = "none yet";
    openDelay = 50ms;
    AppState& app = makeState();
    // Loading activates ann; two more activations start while it runs.
    app.startLoading();
    // These tasks start running when they are created, not when they are awaited, so both requests
    // arrive while the slowed loading is still busy.
    QCoro::Task<void> ben = app.activate(account(2, "ben"));
    QCoro::Task<void> annAgain = app.activate(account(1, "ann"));
    await(std::move(ben));
    await(std::move(annAgain));
    const QString annDb = account(1, "ann").dbName(), benDb = account(2, "ben").dbName();
    // Strictly paired entries prove the order. Ann is opened a second time because ben has become
    // active in between; the last request wins.
    EXPECT_EQ(trace, (QStringList{"open " + annDb, "opened " + annDb, "open " + benDb, "opened " + benDb,
                                  "open " + annDb, "opened " + annDb}));
    EXPECT_EQ(app.activeAccount()->username(), "ann");
}

TEST_F(AppStateTest, AFailingActivationReleasesTheNextOne) {
    AppState& app = makeState();
    await(app.load());
    // Fails one write in the middle of the first activation. If that activation kept its place in
    // the queue, the second would never finish.
    secure->failNextWrite = {QStringLiteral("active")};
    EXPECT_THROW(await(app.activate(account(1, "ann"))), SecureStoreUnavailable);
    await(app.activate(account(2, "ben")));
    ASSERT_NE(app.session(), nullptr);
    EXPECT_EQ(app.activeAccount()->username(), "ben");
}

TEST_F(AppStateTest, AStoreThatCannotOpenLeavesNoSessionAndSaysWhy) {
    storeAccounts({account(1, "ann")});
    failOpen = true;
    load();
    EXPECT_EQ(state->session(), nullptr);
    EXPECT_EQ(state->storeProblem(), QString::fromUtf8(AppState::kStoreProblemText));
    // The entry is written only for an account that really became active, so a store that fails to
    // open leaves none.
    EXPECT_FALSE(secure->values().contains("active"));
    ASSERT_FALSE(BugLog::recent().isEmpty());
    EXPECT_EQ(BugLog::recent().last().mid(9),
              "store open " + account(1, "ann").dbName() + ": written by a newer version");
}

TEST_F(AppStateTest, ErasingTheActiveAccountDisposesItsSessionDestroysItsStoreAndDeletesItsKeys) {
    const Account ann = account(1, "ann");
    storeAccounts({ann});
    load();
    QPointer<Session> session(state->session());
    ASSERT_TRUE(session);
    const QString database = store_io::databasePath(dir.path(), ann.dbName());
    ASSERT_TRUE(QFile::exists(database));
    // Forgets the removals made during loading, so that the list below holds those of the sign-out
    // alone.
    secure->removed.clear();

    await(state->signOut(ann.id()));
    EXPECT_EQ(state->session(), nullptr);
    // The session may already be deleted or may still be waiting for deletion; in the second case
    // it has to be disposed, because its database file is gone.
    EXPECT_TRUE(!session || session->disposed());
    EXPECT_FALSE(QFile::exists(database));
    const QString id = ann.id();
    // Compares names and order, including entries that were never written. The two ending in ":1"
    // are the older names built from the user id, and the store key goes by the database name.
    // "active" goes too, as no account is left to take over.
    EXPECT_EQ(secure->removed, (QStringList{"keys:" + id, "vaultbio:" + id, "vaultbk:" + id, "mls:" + id,
                                            "web.ask:" + id, "web.public:" + id, "storekey:" + ann.dbName(),
                                            "vaultpepper:" + id, "backup.key2:" + id, "backup.key2:1",
                                            "autobackup.pw:" + id, "backup.offer:" + id, "backup.offer:1",
                                            "active"}));
    EXPECT_TRUE(state->accounts().isEmpty());
    EXPECT_EQ(server.count("POST", "/api/v1/auth/logout"), 1);
    // The request needs the token of the account that is leaving, so it has to be sent while that
    // token is still at hand.
    EXPECT_EQ(server.requests("POST", "/api/v1/auth/logout")[0].header("authorization"), "Bearer token-ann");
}

// After a sign-out the account's backup files may stay, but nothing left on the device opens them: not
// its key ring (under either name), not the password of its automatic backups.
TEST_F(AppStateTest, SigningOutLeavesNothingThatOpensTheAccountsBackups) {
    const Account ann = account(1, "ann");
    const Account ben = account(2, "ben");
    storeAccounts({ann, ben});
    secure->values()["active"] = ann.id();
    load();
    const QByteArray half(32, '\x05');
    const BackupKeyring ring = BackupKeyed::ringOf(secure, ann);
    // The ring is made from the code and the account half together, which is why those two can
    // still open the backup at the end.
    await(ring.make("1234", [half] { return handed(half); }));
    const BackupKeyring::Record record = *await(ring.read());
    // Seals an empty backup with the ring's own key, salt and cost values, so it can be tried
    // against whatever is left in the store.
    const QByteArray kept = await(BackupKeys::seal(Json{{"messages", Json::array()}}, record.key, 1, record.iterations,
                                                   false, record.memory, record.salt, "ann"));
    // Entries under both the current and the older names are planted by hand, so the sign-out has
    // to find each of them.
    secure->values()[ring.oldName()] = secure->values().value(ring.name());
    secure->values()[AutoBackup::passwordKey(ann.id())] = "correct horse";
    secure->values()[BackupKeyed::offerFlag(ann)] = "1";
    secure->values()[BackupKeyed::oldOfferFlag(ann)] = "1";
    const QString bensRing = BackupKeyed::ringOf(secure, ben).name();
    secure->values()[bensRing] = "ben's ring";

    await(state->signOut(ann.id()));
    for (auto entry = secure->values().cbegin(); entry != secure->values().cend(); ++entry) {
        EXPECT_FALSE(entry.key().contains(ann.id())) << entry.key().toStdString();
        // Catches the older names, which hold only the user id and would pass the check for the
        // account id above.
        EXPECT_FALSE(entry.key().startsWith("backup.") && entry.key().endsWith(":1")) << entry.key().toStdString();
        EXPECT_NE(entry.value(), "correct horse") << entry.key().toStdString();
        // No value left is the key that opens the kept file.
        const auto text = Json::parse(entry.value().toStdString(), nullptr, false);
        // Parsing was told not to throw, so plain text gives a value that is not an object and is
        // skipped here. Only objects with a text field "k" can hold a key to try.
        if (!text.is_object() || !text.contains("k") || !text["k"].is_string()) continue;
        const QByteArray key = QByteArray::fromBase64(QByteArray::fromStdString(text["k"].get<std::string>()));
        EXPECT_THROW(await(BackupKeys::openWithKey(kept, key)), BackupCodeException) << entry.key().toStdString();
    }
    EXPECT_EQ(secure->values().value(bensRing), "ben's ring") << "another account's ring stays";
    // With the code and the account half it still opens, as on a new device.
    EXPECT_NO_THROW(await(BackupKeys::open(kept, "1234", half)));
}

TEST_F(AppStateTest, ErasingAnotherAccountLeavesTheActiveSessionRunning) {
    storeAccounts({account(1, "ann"), account(2, "ben")});
    load();
    Session* running = state->session();
    ASSERT_NE(running, nullptr);
    // Erases the local data only: the count of logout requests stays at zero, and the session that
    // belongs to the other account is not touched.
    await(state->eraseLocal(account(2, "ben").id()));
    EXPECT_EQ(state->session(), running);
    EXPECT_FALSE(running->disposed());
    EXPECT_EQ(state->accounts().size(), 1);
    EXPECT_EQ(secure->values()["active"], account(1, "ann").id());
    EXPECT_EQ(server.count("POST", "/api/v1/auth/logout"), 0);
}

TEST_F(AppStateTest, ForcedSignOutsWriteTheirNoteAndASecondOneIsDropped) {
    storeAccounts({account(1, "ann"), account(2, "ben"), account(3, "cid")});
    load();
    openDelay = 30ms;
    const int cancelled = Notifier::cancelAllCount();
    QCoro::Task<void> first = state->signedOut(account(2, "ben"), true, false);
    // The task has run up to its first suspension and set the flag, so the next sign-out arrives
    // in the middle of this one.
    ASSERT_TRUE(state->signingOut());
    await(state->signedOut(account(3, "cid"), false, true));  // dropped
    await(std::move(first));
    EXPECT_FALSE(state->signingOut());
    // Three accounts less ben: cid is still here because his sign-out was dropped, not queued.
    EXPECT_EQ(state->accounts().size(), 2);
    EXPECT_EQ(state->signedOutNote(),
              QStringLiteral("@ben has been banned for breaking the community guidelines. If you think this is a "
                             "mistake, write to ") + AppState::kSupportEmail + ".");
    EXPECT_EQ(Notifier::cancelAllCount(), cancelled);

    // With the last argument true no note is left, the earlier one about ben is cleared, and the
    // notifications are cancelled; the first sign-out did not cancel any.
    await(state->signedOut(account(3, "cid"), false, true));
    EXPECT_EQ(state->signedOutNote(), std::nullopt);
    EXPECT_EQ(Notifier::cancelAllCount(), cancelled + 1);
    // This was the last account, so there is nobody to switch to: the session ends and the stored
    // "active" entry goes.
    await(state->signedOut(account(1, "ann"), false, false));
    EXPECT_EQ(state->signedOutNote(),
              "@ann was signed out on this device (from another device, or the password changed).");
    EXPECT_EQ(state->session(), nullptr);
    EXPECT_FALSE(secure->values().contains("active"));
}

TEST_F(AppStateTest, PlainHttpIsKeptForThisMachineOnly) {
    // Only loopback hosts keep plain HTTP, in name, IPv4 or IPv6 form, with their port. A missing
    // scheme becomes HTTPS, and a trailing slash or the API path is dropped.
    const std::pair<const char*, const char*> cases[] = {
        {"http://chat.example.org", "https://chat.example.org"},
        {"chat.example.org/api/v1/", "https://chat.example.org"},
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"http://localhost:9000/", "http://localhost:9000"},
        {"http://[::1]:80", "http://[::1]:80"},
        {"https://chat.example.org", "https://chat.example.org"},
    };
    for (const auto& [given, used] : cases) EXPECT_EQ(AppState::safeServer(given), used) << given;
    // Asks about the text as typed: spaces around it and the case of letters do not matter. A
    // private network address counts as remote, and a text without a scheme is not plain, since it
    // would be used with HTTPS.
    const std::pair<const char*, bool> typed[] = {
        {"http://chat.example.org", true}, {" HTTP://chat.example.org/ ", true}, {"http://10.0.0.2:8787", true},
        {"http://127.0.0.1:8787", false},  {"http://LOCALHOST:9000", false},     {"http://[::1]", false},
        {"https://chat.example.org", false}, {"chat.example.org", false},        {"", false},
    };
    for (const auto& [given, plain] : typed) EXPECT_EQ(AppState::plainRemote(given), plain) << given;
    load();
    await(state->setServer("http://chat.example.org"));
    EXPECT_EQ(secure->values()["server"], "https://chat.example.org");
}

TEST_F(AppStateTest, ChangingTheServerChecksItFirstAndRestartsTheActiveSession) {
    const Account ann = account(1, "ann");
    storeAccounts({ann});
    load();
    Session* before = state->session();
    test::FakeServer other;
    // The new server is asked before anything is saved, so on its error the old address and the
    // running session both stay.
    other.on("GET", "/api/v1/me", test::Reply::json(Json{{"error", "no"}}, 500));
    EXPECT_THROW(await(state->changeServer(ann.id(), other.base())), ApiException);
    EXPECT_EQ(state->session(), before);
    EXPECT_EQ(state->accounts()[0].server(), server.base());

    other.on("GET", "/api/v1/me", test::Reply::json(Json{{"user", {{"id", 1}}}}));
    await(state->changeServer(ann.id(), other.base()));
    ASSERT_NE(state->session(), nullptr);
    EXPECT_NE(state->session(), before);
    EXPECT_EQ(state->session()->api().base(), other.base());
    // The database name does not change with the address, so the account goes on using the same
    // local store on the new server.
    EXPECT_EQ(state->accounts()[0].dbName(), ann.dbName());
    EXPECT_EQ(secure->values()["server"], other.base());
    // The check uses the account's existing token; moving to another address involves no new
    // sign-in.
    EXPECT_EQ(other.requests("GET", "/api/v1/me")[0].header("authorization"), "Bearer token-ann");
}

TEST_F(AppStateTest, OpeningTheActiveAccountKeepsTheChatForItsHomeShell) {
    const Account ann = account(1, "ann");
    storeAccounts({ann, account(2, "ben")});
    load();
    Session* running = state->session();
    // The account is already active, so no session is started; the chat number is only kept until
    // it is collected.
    await(state->openAccount(ann.id(), 42, false));
    EXPECT_EQ(state->session(), running);
    // Asking for another account returns nothing and does not use the number up; the right account
    // then gets it exactly once.
    EXPECT_EQ(state->takeOpenChat(account(2, "ben").id()), std::nullopt);
    EXPECT_EQ(state->takeOpenChat(ann.id()), 42);
    EXPECT_EQ(state->takeOpenChat(ann.id()), std::nullopt);

    // With the last argument true the account that is opened also gets an emergency text,
    // collected the same way by its id.
    await(state->openAccount(account(2, "ben").id(), std::nullopt, true));
    EXPECT_EQ(state->activeAccount()->username(), "ben");
    EXPECT_EQ(state->takeEmergency(account(2, "ben").id()), QString::fromUtf8(AppState::kSomeoneNeedsYou));
}

TEST_F(AppStateTest, ARefusedTokenOfTheActiveAccountSignsItOut) {
    storeAccounts({account(1, "ann")});
    load();
    ASSERT_NE(state->session(), nullptr);
    server.on("GET", "/api/v1/ping", test::Reply::json(Json{{"message", "banned"}, {"banned", true}}, 401));
    // The caller gets its own exception, while the sign-out runs separately and may end later;
    // hence the polling on the next line.
    EXPECT_THROW(await(state->session()->api().get("/ping")), ApiException);
    ASSERT_TRUE(test::waitUntil([&] { return state->accounts().isEmpty(); }));
    EXPECT_EQ(state->session(), nullptr);
    EXPECT_TRUE(state->signedOutNote()->startsWith("@ann has been banned"));
}

// Each way of losing an account on this device has its own words: signed out from elsewhere, deleted here
// (by the day the server gave, or without one), and an account its server no longer has.
TEST_F(AppStateTest, EachForcedSignOutSaysWhyInItsOwnWords) {
    struct Case {
        const char* name;
        std::optional<bool> nameFree;  // the server's answer for the username; none: no answer
        bool deletedHere;
        std::optional<QDateTime> deleteOn;
        QString note;
    };
    const QDateTime day = QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC);
    // A free username means that the server has lost the account, but a failed lookup must not be
    // read that way and gives the ordinary note. A deletion noted on this device wins over the
    // lookup, as the last row shows with the name free.
    const Case cases[] = {
        {"elsewhere", false, false, std::nullopt,
         "@ann was signed out on this device (from another device, or the password changed)."},
        {"unanswered", std::nullopt, false, std::nullopt,
         "@ann was signed out on this device (from another device, or the password changed)."},
        {"lost", true, false, std::nullopt, "@ann was signed out: the server no longer has this account."},
        {"deleted", false, true, day,
         "@ann is set to be deleted on " + deletionDay(day) +
             " and was signed out on this device. Sign in before then to keep it."},
        {"deleted without a day", true, true, std::nullopt,
         "@ann is set to be deleted and was signed out on this device. Sign in within 30 days to keep it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeAccounts({account(1, "ann")});
        load();
        if (c.nameFree)
            server.on("GET", "/api/v1/auth/username-available", test::Reply::json(Json{{"available", *c.nameFree}}));
        else
            server.on("GET", "/api/v1/auth/username-available", test::Reply::json(Json{{"message", "down"}}, 503));
        // Has to come before the sign-out, which builds its note from what was recorded here.
        if (c.deletedHere) state->noteDeletedHere(account(1, "ann").id(), c.deleteOn);
        await(state->signedOut(account(1, "ann"), false, false));
        EXPECT_EQ(state->signedOutNote(), c.note);
        EXPECT_TRUE(state->accounts().isEmpty());
        // Ends this round's state before the next one stores the account again, which the sign-out
        // has just removed.
        state->dispose();
        state.reset();
    }
    // Deleted here and erased by the profile's own flow: the same words.
    storeAccounts({account(1, "ann")});
    load();
    state->noteDeletedHere(account(1, "ann").id(), day);
    await(state->eraseDeleted(account(1, "ann").id()));
    EXPECT_EQ(state->signedOutNote(), "@ann is set to be deleted on " + deletionDay(day) +
                                          " and was signed out on this device. Sign in before then to keep it.");
}

// Work that nothing waits for hands its failures to the handler of uncaught errors, which keeps them in the
// bug log: a forced sign-out and the switch to an account that raised an alert.
TEST_F(AppStateTest, FailuresOfWorkNobodyWaitsForReachTheBugLog) {
    storeAccounts({account(1, "ann"), account(2, "ben")});
    load();
    ASSERT_NE(state->session(), nullptr);
    BugLog::clearForTests();

    // Makes the switch to ben fail while it records the active account. alertOn() gives back
    // nothing to await, so the failure can only surface in the log.
    secure->failNextWrite << QStringLiteral("active");
    state->alertOn(account(2, "ben"), QStringLiteral("help"));
    ASSERT_TRUE(test::waitUntil([] { return !BugLog::recent().isEmpty(); }));
    EXPECT_EQ(BugLog::recent().last().mid(9), "Uncaught: keyring locked");

    // This time the failing write is that of the account list, made by the forced sign-out that
    // the refused request sets off.
    secure->failNextWrite << QStringLiteral("accounts");
    server.on("GET", "/api/v1/ping", test::Reply::json(Json{{"message", "banned"}, {"banned", true}}, 401));
    EXPECT_THROW(await(state->session()->api().get("/ping")), ApiException);
    // Exactly two entries: one from the switch and one from the sign-out. The request's own
    // exception went to its caller and is not logged.
    ASSERT_TRUE(test::waitUntil([] { return BugLog::recent().size() == 2; }));
    EXPECT_EQ(BugLog::recent().last().mid(9), "Uncaught: keyring locked");
}

// Switching compares records, not fields: moving the account to the address it has already makes a changed
// copy, and the session starts again for it; activating the record that runs changes nothing.
TEST_F(AppStateTest, AChangedCopyWithEqualFieldsRestartsTheSession) {
    const Account ann = account(1, "ann");
    storeAccounts({ann});
    load();
    QPointer<Session> first = state->session();
    // The list still holds the very record the session was started with, so opening it again
    // leaves the session alone.
    await(state->openAccount(ann.id(), std::nullopt, false));
    EXPECT_EQ(state->session(), first.data());

    server.on("GET", "/api/v1/me", test::Reply::json(Json{{"user", {{"id", 1}}}}));
    // The address is the same as before, yet the account in the list is now a new copy, and that
    // alone is enough for a restart.
    await(state->changeServer(ann.id(), server.base()));
    ASSERT_NE(state->session(), nullptr);
    EXPECT_TRUE(!first || first->disposed());
    EXPECT_EQ(state->accounts()[0].server(), ann.server());
}

TEST_F(AppStateTest, ANewUsernameReachesTheRunningSession) {
    storeAccounts({account(1, "ann"), account(2, "ben")});
    load();
    QPointer<Session> running = state->session();
    // Unlike a changed server, a new name is passed on to the session that runs; the session
    // object stays the same.
    await(state->updateUsername(account(1, "ann").id(), QStringLiteral("anna")));
    EXPECT_EQ(state->session(), running.data());
    EXPECT_EQ(state->session()->account().username(), "anna");
    EXPECT_EQ(state->activeAccount()->username(), "anna");
    // For an account that is not active only the list and its stored form change, so the running
    // session keeps its own name.
    await(state->updateUsername(account(2, "ben").id(), QStringLiteral("benno")));
    EXPECT_EQ(state->session()->account().username(), "anna");
    EXPECT_EQ(Account::listFromJson(secure->values()["accounts"])[1].username(), "benno");
}

TEST_F(AppStateTest, LockConfigurationIsSavedInItsOrderAndReadBack) {
    storeAccounts({account(1, "ann")});
    load();
    LockConfig config;
    config.enabled = true;
    config.method = "pattern";
    config.areas = {"ai", "vault"};
    config.hasWipe = true;
    config.wipeWhat = "marked";
    config.after = 300;
    int told = 0;
    QObject::connect(state.get(), &AppState::changed, [&told] { ++told; });
    await(state->updateLock(config));
    EXPECT_EQ(told, 1);
    const QString saved = secure->values()["lock.config"];
    // The exact text pins the order of the fields and the order of the areas as given. Fields left
    // at their defaults are written as well, here biometric and wipe_scope.
    EXPECT_EQ(saved, R"({"enabled":true,"method":"pattern","biometric":false,"areas":["ai","vault"],)"
                     R"("has_wipe":true,"wipe_scope":"this_device","wipe_what":"marked","after":300})");
    const LockConfig read = LockConfig::fromJson(saved);
    EXPECT_TRUE(read.enabled);
    EXPECT_EQ(read.method, "pattern");
    EXPECT_EQ(read.areas, QStringList({"ai", "vault"}));
    EXPECT_TRUE(read.hasWipe);
    EXPECT_EQ(read.wipeWhat, "marked");
    EXPECT_EQ(read.after, 300);
    EXPECT_FALSE(state->appLocked()) << "changing the configuration does not lock";
}

TEST_F(AppStateTest, RelockLocksOnlyWithTheLockOnAndAnAccount) {
    struct Case {
        bool lockOn;
        bool withAccount;
        bool locks;
    };
    // Both conditions are needed: each of the last two rows takes one away and expects the program
    // to stay open.
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lock " << c.lockOn << ", account " << c.withAccount);
        // The old state goes before the store is cleared, so it cannot write anything into the
        // round that follows.
        state.reset();
        secure->values().clear();
        if (c.withAccount) storeAccounts({account(1, "ann")});
        load();
        LockConfig config;
        config.enabled = c.lockOn;
        // Switched on only after loading, because a program that loads with the lock on and an
        // account starts locked, and relock() would then have nothing to show.
        await(state->updateLock(config));
        ASSERT_FALSE(state->appLocked());
        state->relock();
        EXPECT_EQ(state->appLocked(), c.locks);
    }
}
