// The hidden-chat vault: set-up with and without a pepper, PIN openings and the wait after wrong PINs
// (kept over a restart), the key kept for biometric unlock, hiding a chat with its rows and files (nothing
// of it left in the plain database file) and bringing it back, controls that waited for the vault (the
// late rule still holds), my own panic recordings kept under the vault, and password backups.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>

#include "core/backup/backup.h"
#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"
#include "core/crypto/vault_pepper.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/safety/panic_vault.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"

using test::await;

// Runs a Session with a hidden-chat vault over a real store and checks both what the session
// returns and what the files on disk contain. The fixture opens either a sealed or a plain store,
// and tests go from createVault through moveToVault, closeVault and openVault to moveOutOfVault.
// Vault keys live in the session, while the record, the count of wrong PINs and the waiting
// controls lie in the store, so restart() can show what outlasts a session. Incoming messages and
// recordings enter through the probe, and time moves only by the test clock, which lets waits be
// compared to the second.
class SessionVaultProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
    static QCoro::Task<void> receive(Session& session, Json items) {
        return session.storeInbox(std::move(items));
    }
    static QCoro::Task<void> keepMine(Session& session, Json copy) { return session.keepMine(std::move(copy)); }
};

namespace {

constexpr qint64 kChat = 5;
constexpr qint64 kMe = 7;
constexpr qint64 kThem = 8;
const QString kPin = QStringLiteral("2468");
const QString kAccountId = QStringLiteral("acc-1");
// A fixed moment, from which the rows' times are counted back; on the plain database the test
// clock starts here too.
const QDateTime kStart(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

QString iso(const QDateTime& time) {
    return payload::isoUtc(time);
}

class SessionVaultTest : public test::SessionHarness {
protected:
    // Rises with each received entry and also makes its message id ("c1", "c2"), so no entry looks
    // like a repeat of an earlier one.
    int queueId = 0;

    // The harness's sealed store (with a blob folder), or a plain database without a store key.
    void open(bool plain = false) {
        if (!plain) {
            openSession(QStringLiteral("msg_vault"));
        } else {
            Clock::setNowForTest(kStart);
            NotifyCache::setFolder(dir.filePath("files"));
            // The store has to exist before makeSession, which hands the session a reference to
            // it. No store key is given here, so whatever is written stays readable in the file.
            store = std::make_unique<LocalStore>(docdb::DocDb::open(dir.filePath("msg_plain.db"), std::nullopt),
                                                 QStringLiteral("msg_plain"), nullptr, dir.path());
            makeSession();
        }
        // Needed before receive(), which seals its entries to the public key loaded here.
        await(SessionVaultProbe::loadKeys(*session));
    }
    // The session refers to the store and the secure storage without owning them. The account id
    // is the same each time, so the pepper kept under it is found again by the next session.
    void makeSession() {
        const Account account(server.base(), 1, QStringLiteral("alice"), std::nullopt, kMyDevice,
                              QStringLiteral("tok"), kAccountId);
        session = std::make_unique<Session>(account, std::make_unique<Api>(server.base(), QStringLiteral("tok")),
                                            *store, secure);
    }
    // A new session over the same store, as after the program started again.
    void restart() {
        // The old session is shut down and destroyed before a new one takes over the same store.
        // Its open vault keys go with it; what was written to the store and the secure storage
        // stays.
        session->dispose();
        session.reset();
        makeSession();
        await(SessionVaultProbe::loadKeys(*session));
    }
    void advance(qint64 seconds) { Clock::setNowForTest(Clock::now().addSecs(seconds)); }

    // The chat's list line deliberately contains words of a message, since that line is also text
    // that must vanish when the chat is hidden. The chat is loaded last, after both parts are
    // stored.
    void addChat(Json policy = Json::object()) {
        Json members = Json::array({Json{{"member_id", kMe}, {"username", "alice"}, {"you", true}},
                                    Json{{"member_id", kThem}, {"username", "bob"}, {"role", "member"}}});
        await(store->putChat(kChat, Json{{"id", kChat}, {"type", "direct"}, {"members", members},
                                         {"policy", policy}}));
        await(store->setLocal(kChat, Json{{"my_member", kMe}, {"last_text", "bob: lemon meringue"}}));
        await(session->loadCachedChats());
    }
    // Stores a readable row dated 11:00 plus the given minutes, so minute 2 means 11:02. Entries
    // in extra win over the defaults, which is how voice and photo rows are made.
    Json putRow(const QString& id, const QString& body, qint64 minute, Json extra = Json::object()) {
        Json row{{"id", id},     {"chat_id", kChat}, {"from", kThem},
                 {"mine", false}, {"kind", "text"},  {"body", body},
                 {"at", iso(kStart.addSecs(-3600 + minute * 60))}};
        row.update(extra);
        await(store->putMessage(row));
        return row;
    }
    // Puts a control or message through the inbox as if the peer had sent it, sealed to my device
    // alone. The sentAt value is the time that counts for the late rule, not the moment of the
    // call.
    void receive(const Json& payload, const QString& sentAt) {
        const QMap<qint64, QString> to{{kMyDevice, session->keys()->publicB64()}};
        Json entry{{"queue_id", ++queueId},
                   {"chat_id", kChat},
                   {"message_id", QStringLiteral("c%1").arg(queueId)},
                   {"ciphertext", Sealed::seal(payload, to)},
                   {"sent_at", sentAt},
                   {"sender_member_id", kThem}};
        await(SessionVaultProbe::receive(*session, Json::array({entry})));
    }
    // No value means the entry is not stored, which is different from a stored zero; the tests use
    // this to see a count being removed.
    std::optional<Json> meta(const char* name) { return await(store->meta(QString::fromLatin1(name))); }
    // Reads from the store rather than from the session's cached chat, so it shows what a restart
    // would find.
    Json chatLocal() { return ChatInfo(*await(store->chat(kChat))).local(); }
    // Goes through the session, so hidden rows appear as long as the vault is open, and an empty
    // list means it is closed or the chat has no rows.
    QStringList bodies() {
        QStringList out;
        for (const Msg& message : await(session->messages(kChat))) out.append(json::string(message.row(), "body"));
        return out;
    }
    // Hides a chat with rows, a transcript and a file, checks that nothing of it stays readable, then
    // brings it back.
    void hideAndBringBack(bool plain);
    // Whether any file under the test folder holds the bytes.
    bool anyFileHolds(const QByteArray& needle) {
        // Looks at raw file contents, hidden files included, so text left over from deleted rows
        // would be found as well as live data. Bytes stored as base64 need a search of their own.
        QDirIterator files(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle)) return true;
        }
        return false;
    }
};

// ---- Set-up and openings ----

TEST_F(SessionVaultTest, CreateSealsThePairUnderPinAndPepperAndOpensTheVault) {
    open();
    await(session->createVault(kPin));
    ASSERT_TRUE(session->vaultKeys());
    const Json record = *meta("vault");
    EXPECT_EQ(json::string(record, "pub"), session->vaultKeys()->publicB64());
    EXPECT_EQ(*session->vaultPub(), session->vaultKeys()->publicB64());
    // Marks that the pepper took part in the key; opening must know this, as the PIN alone then
    // gives a different key.
    EXPECT_EQ(record["pep"], 1);
    const QString pepper = secure->values().value(VaultPepper::keyName(kAccountId));
    EXPECT_EQ(encoding::fromBase64(pepper)->size(), 32);
    // Derives the key by hand from the PIN, a separator, the pepper's base64 text and the record's
    // salt. That it decrypts the private half shows which inputs are needed: the record in the
    // store does not suffice without the secure storage.
    const QByteArray key =
        PinKeys::derive(kPin + QChar(VaultPepper::kSeparator) + pepper, *encoding::fromBase64(json::string(record, "salt")));
    EXPECT_EQ(DeviceKeys::fromStorage(PinKeys::decryptString(key, json::string(record, "priv"))),
              *session->vaultKeys());

    // A replaced pair would leave the chats sealed to the old one unreadable for good, so a second
    // set-up throws and the record stays as it was.
    EXPECT_THROW(await(session->createVault(QStringLiteral("1357"))), std::runtime_error);
    EXPECT_EQ(*meta("vault"), record) << "a second set-up never replaces the vault";

    session->closeVault();
    EXPECT_FALSE(session->vaultKeys());
    EXPECT_FALSE(await(session->openVault(QStringLiteral("1111"))));
    EXPECT_EQ(meta("vault_fails"), Json(1));
    EXPECT_TRUE(await(session->openVault(kPin)));
    // The right PIN removes the count instead of setting it to zero.
    EXPECT_FALSE(meta("vault_fails"));
}

TEST_F(SessionVaultTest, FiveWrongPinsWaitAndTheWaitGrowsSurvivesARestartAndEndsWithTheRightPin) {
    open();
    await(session->createVault(kPin));
    session->closeVault();
    const QString wrong = QStringLiteral("0000");
    // Four wrong tries are free of any wait; the fifth starts one.
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(await(session->openVault(wrong)));
    EXPECT_FALSE(session->vaultWaitUntil());
    EXPECT_FALSE(await(session->openVault(wrong)));
    EXPECT_EQ(meta("vault_fails"), Json(5));
    ASSERT_TRUE(session->vaultWaitUntil());
    // Exact equality works because the test clock stands still between calls.
    EXPECT_EQ(*session->vaultWaitUntil(), Clock::now().addSecs(30));

    // A try during the wait counts nothing, not even the right PIN; the wait is kept over a restart.
    EXPECT_FALSE(await(session->openVault(kPin)));
    restart();
    // A fresh session does not show the wait until a try makes it read the stored one.
    EXPECT_FALSE(session->vaultWaitUntil());
    // That try falls within the wait, so it is refused without being counted: still five, and the
    // end has not moved.
    EXPECT_FALSE(await(session->openVault(wrong)));
    EXPECT_EQ(meta("vault_fails"), Json(5));
    EXPECT_EQ(*session->vaultWaitUntil(), Clock::now().addSecs(30));

    // The wait doubles with each further failure, 30 seconds at the fifth, 60 at the sixth, up to
    // 480 at the ninth. The tenth would give 960 and is held at 900, as is the eleventh.
    const std::vector<std::pair<qint64, qint64>> waits = {{6, 60}, {7, 120}, {8, 240}, {9, 480}, {10, 900}, {11, 900}};
    qint64 wait = 30;
    for (const auto& [failures, seconds] : waits) {
        // Moves exactly to the end of the last wait. The try there is counted, so the end itself
        // no longer belongs to the wait.
        advance(wait);
        EXPECT_FALSE(await(session->openVault(wrong)));
        EXPECT_EQ(meta("vault_fails"), Json(failures));
        EXPECT_EQ(*session->vaultWaitUntil(), Clock::now().addSecs(seconds)) << failures;
        wait = seconds;
    }
    // The last wait is 900 seconds: after 899 even the right PIN is refused, and one second later
    // it opens and clears both the count and the wait.
    advance(wait - 1);
    EXPECT_FALSE(await(session->openVault(kPin)));
    advance(1);
    EXPECT_TRUE(await(session->openVault(kPin)));
    EXPECT_FALSE(meta("vault_fails"));
    EXPECT_FALSE(meta("vault_wait"));
    EXPECT_FALSE(session->vaultWaitUntil());
}

TEST_F(SessionVaultTest, OpeningWithoutAVaultOrWithoutItsPepper) {
    open();
    EXPECT_FALSE(await(session->openVault(kPin)));
    EXPECT_EQ(meta("vault_fails"), Json(1)) << "a missing vault counts like a wrong PIN";

    await(session->createVault(kPin));
    EXPECT_FALSE(meta("vault_fails")) << "a new set-up starts the count again";
    session->closeVault();
    // The record says a pepper is needed and it is gone, so no key can be derived and the PIN
    // cannot be judged right or wrong.
    const QString pepper = secure->values().take(VaultPepper::keyName(kAccountId));
    EXPECT_FALSE(await(session->openVault(kPin)));
    EXPECT_FALSE(meta("vault_fails")) << "not the user's fault: not counted";
    secure->setUnavailable(true);
    // Storage that does not answer is treated like a missing pepper: the opening fails without
    // throwing.
    EXPECT_FALSE(await(session->openVault(kPin)));
    secure->setUnavailable(false);
    secure->values().insert(VaultPepper::keyName(kAccountId), pepper);
    // With the pepper back the same record opens, so the failed tries changed nothing in it.
    EXPECT_TRUE(await(session->openVault(kPin)));
}

TEST_F(SessionVaultTest, ARecordWithoutPepperIsPepperedAtItsFirstOpening) {
    open();
    // The secure store cannot keep a pepper at set-up: the vault works on the PIN alone.
    secure->setUnavailable(true);
    await(session->createVault(kPin));
    secure->setUnavailable(false);
    const Json before = *meta("vault");
    EXPECT_FALSE(before.contains("pep"));
    session->closeVault();

    // The PIN is at hand during an opening, and the secure storage works again, so this is when
    // the private half can be sealed anew with a pepper.
    EXPECT_TRUE(await(session->openVault(kPin)));
    const Json after = *meta("vault");
    EXPECT_EQ(after["pep"], 1);
    // The pair itself stays, since everything already hidden is sealed to this public key. Only
    // the wrapping of the private half changes, with a new salt.
    EXPECT_EQ(after["pub"], before["pub"]);
    EXPECT_NE(after["salt"], before["salt"]);
    EXPECT_NE(after["priv"], before["priv"]);
    session->closeVault();
    // Opens once more from the rewritten record, which shows that the new pepper was stored along
    // with it.
    EXPECT_TRUE(await(session->openVault(kPin)));
}

TEST_F(SessionVaultTest, TheKeyKeptForBiometricUnlock) {
    open();
    EXPECT_FALSE(await(session->openVaultWithStoredKey()));
    await(session->createVault(kPin));
    // Copied, because closing the vault drops the session's own pair.
    const DeviceKeys pair = *session->vaultKeys();
    await(session->rememberVaultForBiometrics(true));
    EXPECT_TRUE(await(session->vaultHasBiometrics()));
    session->closeVault();
    EXPECT_TRUE(await(session->openVaultWithStoredKey()));
    EXPECT_EQ(*session->vaultKeys(), pair);

    // Turning it off removes the stored key, so the next opening without a PIN fails even though
    // the vault itself is unchanged.
    await(session->rememberVaultForBiometrics(false));
    EXPECT_FALSE(await(session->vaultHasBiometrics()));
    session->closeVault();
    EXPECT_FALSE(await(session->openVaultWithStoredKey()));
}

// ---- Hiding chats ----

TEST_F(SessionVaultTest, MovingNeedsAVaultAndAnOpenOne) {
    open();
    addChat();
    try {
        await(session->moveToVault(kChat));
        // Records the failure without leaving the test, so the second half still runs.
        ADD_FAILURE() << "moved without a vault";
    } catch (const std::runtime_error& error) {
        // Both refusals use the same exception type, so the text is what tells them apart.
        EXPECT_STREQ(error.what(), "Set up the vault first.");
    }
    await(session->createVault(kPin));
    session->closeVault();
    try {
        // The chat is not even hidden here: the closed vault is noticed first.
        await(session->moveOutOfVault(kChat));
        ADD_FAILURE() << "moved out with the vault closed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Open the vault first.");
    }
}

// The rows, a voice note's transcript and a file leave the plain store; the database file and the blob
// folder keep none of their text; the vault gives everything back.
void SessionVaultTest::hideAndBringBack(bool plain) {
    {
        open(plain);
        addChat();
        await(session->createVault(kPin));
        // Unusual words, so that a hit in the raw files can come from nowhere else.
        const QByteArray photo = "PHOTO-BYTES-tangerine-quartz";
        putRow("m1", "lemon meringue", 1);
        // The voice note has no body; its words lie apart in the transcripts and have to be hidden
        // too.
        putRow("m2", "", 2, Json{{"kind", "voice"}});
        await(store->putTranscript("m2", kChat, "whispered apricot"));
        putRow("m3", "look", 3, Json{{"kind", "photo"}, {"media", {{"media_id", "f1"}}}});
        await(store->putFile("f1", kChat, photo));

        await(session->moveToVault(kChat));
        EXPECT_TRUE(await(store->messagesOf(kChat)).empty());
        EXPECT_TRUE(await(store->search("lemon")).empty());
        EXPECT_TRUE(await(store->transcriptsOf(kChat)).isEmpty());
        EXPECT_TRUE(await(store->inVault("m1")));
        // The chat stays in the list with a neutral line. Both the stored copy and the one cached
        // in the session are checked, as a stale cache would still show the old text.
        EXPECT_EQ(chatLocal()["vault"], true);
        EXPECT_EQ(chatLocal()["last_text"], "Hidden");
        EXPECT_EQ(session->chatById(kChat)->local()["last_text"], "Hidden");
        EXPECT_FALSE(await(store->file("f1")));
        for (const char* text : {"lemon", "meringue", "apricot", "tangerine"})
            EXPECT_FALSE(anyFileHolds(text)) << text;
        // Binary data may be stored as base64 text, where the plain search above would miss it.
        EXPECT_FALSE(anyFileHolds(photo.toBase64()));

        // The open vault shows the rows (the transcript inside its row); a closed one shows nothing.
        EXPECT_EQ(bodies(), (QStringList{"lemon meringue", "", "look"}));
        // Index 1 is the voice note, as rows come in order of time. Hidden rows carry the
        // transcript themselves, because the separate table must not keep it.
        EXPECT_EQ(json::string(await(session->messages(kChat))[1].row(), "tr"), "whispered apricot");
        session->closeVault();
        EXPECT_TRUE(bodies().isEmpty());
        ASSERT_TRUE(await(session->openVault(kPin)));

        await(session->moveOutOfVault(kChat));
        EXPECT_EQ(await(store->messagesOf(kChat)).size(), 3u);
        EXPECT_FALSE(await(store->inVault("m1")));
        EXPECT_EQ(await(store->file("f1")), photo);
        // The search finds the row again, so bringing a chat back also restores what the search
        // relies on.
        EXPECT_EQ(await(store->search("lemon")).size(), 1u);
        EXPECT_FALSE(chatLocal().contains("vault"));
        // The old list line was overwritten with "Hidden", so it has to be built anew from the
        // newest row.
        const Json newest = await(store->messagesOf(kChat, 1)).back();
        EXPECT_EQ(json::string(chatLocal(), "last_text"), Session::previewOf(QStringLiteral("photo"), newest));
    }
}

// Without a store key the database file is readable, so this run shows whether hidden text really
// left it.
TEST_F(SessionVaultTest, HidingAChatOnAPlainDatabase) {
    hideAndBringBack(true);
}

// The same steps where the files lie in a blob folder and moving a chat has to deal with them
// there.
TEST_F(SessionVaultTest, HidingAChatOnASealedDatabaseWithBlobs) {
    hideAndBringBack(false);
}

TEST_F(SessionVaultTest, RowsThatDoNotOpenStayInTheVault) {
    open();
    addChat();
    await(session->createVault(kPin));
    await(session->moveToVault(kChat));
    const DeviceKeys other = DeviceKeys::generate();
    // A row in the vault sealed to a different pair, which my vault keys cannot open.
    await(store->putMessage(Json{{"id", "x1"}, {"chat_id", kChat}, {"body", "foreign"}, {"at", iso(kStart)}},
                            other.publicB64()));
    await(session->moveOutOfVault(kChat));
    // Moving out must not drop what it cannot read: the sealed row stays where it is, while the
    // chat itself comes back.
    EXPECT_TRUE(await(store->inVault("x1")));
    EXPECT_FALSE(chatLocal().contains("last_text")) << "no plain rows: no last line";
}

// ---- Controls that waited for the vault ----

TEST_F(SessionVaultTest, QueuedControlsApplyWhenTheVaultOpensAndTheLateRuleStillHolds) {
    open();
    addChat(Json{{"edit_window_seconds", 600}});
    await(session->createVault(kPin));
    putRow("m1", "first", 0);
    putRow("m2", "second", 1);
    await(session->moveToVault(kChat));
    session->closeVault();
    // The time of m1; m2 is one minute later.
    const QDateTime rowTime = kStart.addSecs(-3600);

    receive(Json{{"t", "react"}, {"id", "m1"}, {"e", "👍"}}, iso(rowTime.addSecs(30)));
    receive(Json{{"t", "edit"}, {"id", "m1"}, {"b", "first, edited in time"}}, iso(rowTime.addSecs(60)));
    // 961 seconds after m1, which is 901 after m2 and so beyond the chat's edit window of 600. The
    // edit of m1 comes 60 seconds after its row and is in time.
    receive(Json{{"t", "edit"}, {"id", "m2"}, {"b", "second, edited too late"}}, iso(rowTime.addSecs(60 + 901)));
    // All three wait, the late one too: with the vault closed the row's time cannot be compared
    // yet.
    EXPECT_EQ(store->database().count(LocalStore::kVaultControls), 3);
    EXPECT_TRUE(bodies().isEmpty());

    ASSERT_TRUE(await(session->openVault(kPin)));
    const QList<Msg> shown = await(session->messages(kChat));
    ASSERT_EQ(shown.size(), 2);
    // Reactions are keyed by the sender's member id as text, here 8.
    EXPECT_EQ(shown[0].row()["reactions"], (Json{{"8", "👍"}}));
    EXPECT_EQ(json::string(shown[0].row(), "body"), "first, edited in time");
    // Both edits are applied at the same opening, yet this one is refused, so the time it was sent
    // decides and not the time of the opening.
    EXPECT_EQ(json::string(shown[1].row(), "body"), "second");
    // The refused control is removed with the others, or it would be tried again at the next
    // opening.
    EXPECT_EQ(store->database().count(LocalStore::kVaultControls), 0);

    // With the vault open a control goes straight into the sealed row.
    receive(Json{{"t", "react"}, {"id", "m2"}, {"e", "🎉"}}, iso(rowTime.addSecs(90)));
    EXPECT_EQ(store->database().count(LocalStore::kVaultControls), 0);
    EXPECT_EQ((*await(store->vaultMessage("m2", *session->vaultKeys())))["reactions"], (Json{{"8", "🎉"}}));
    // No readable copy of the row appears beside the sealed one.
    EXPECT_FALSE(await(store->message("m2")));
}

TEST_F(SessionVaultTest, AQueuedControlThatDoesNotOpenIsDeleted) {
    open();
    addChat();
    await(session->createVault(kPin));
    putRow("m1", "first", 0);
    await(session->moveToVault(kChat));
    // The first control opens with the vault's keys but its content has the wrong shape; the
    // second is sealed to another pair and does not open at all.
    await(store->queueVaultControl(kChat, Json{{"k", "react"}, {"p", "not a map"}, {"from", kThem}},
                                   *session->vaultPub()));
    await(store->queueVaultControl(kChat, Json{{"k", "react"}}, DeviceKeys::generate().publicB64()));
    // Reading the messages works through the queue. Both bad controls are deleted, as they could
    // never be applied, and the row is untouched.
    EXPECT_EQ(bodies(), QStringList{"first"});
    EXPECT_EQ(store->database().count(LocalStore::kVaultControls), 0);
}

// ---- My own panic recordings ----

TEST_F(SessionVaultTest, MyOwnRecordingIsKeptWithItsKeySealedToTheVault) {
    open();
    await(session->createVault(kPin));
    const QByteArray key(32, 'r');
    const QMap<qint64, QString> to{{kMyDevice, session->keys()->publicB64()}};
    // The recording's key arrives sealed to my device, as it would for any other recipient.
    const Json copy{{"id", "rec-1"},
                    {"started_at", "2026-12-17T11:00:00.000Z"},
                    {"sealed_key", Sealed::seal(Json{{"k", encoding::base64(key)}}, to)}};
    await(SessionVaultProbe::keepMine(*session, copy));
    const Json entry = session->panicVault().entries()["rec-1"];
    EXPECT_EQ(entry["id"], "rec-1");
    EXPECT_EQ(entry["at"], "2026-12-17T11:00:00.000Z");
    // The key was opened with the device keys and sealed again to the vault, under the fixed
    // recipient id that stands for the vault. Reading it now needs the vault to be open.
    const auto sealed = Sealed::open(json::string(entry, "vk"), LocalStore::kVaultRecipient, *session->vaultKeys());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(json::string(*sealed, "k"), encoding::base64(key));

    await(SessionVaultProbe::keepMine(*session, Json{{"started_at", "x"}}));
    EXPECT_EQ(session->panicVault().entries().size(), 1u) << "a copy without a text id is passed over";
}

// ---- Password backups ----

TEST_F(SessionVaultTest, ABackupRestoresTheRowsOnceAndNeverCarriesHiddenChats) {
    open();
    addChat();
    putRow("m1", "one", 1);
    putRow("m2", "two", 2);
    const QByteArray file = await(session->makeBackup(QStringLiteral("correct horse"), false));
    EXPECT_FALSE(file.contains("one"));
    const std::vector<Json> before = await(store->messagesOf(kChat));
    await(store->deleteMessagesOf(kChat));

    // The result counts the rows that were added. They come back identical to the ones before, and
    // the second run adds none, as the ids are already there.
    EXPECT_EQ(await(session->restoreBackup(file, QStringLiteral("correct horse"))), 2);
    EXPECT_EQ(await(store->messagesOf(kChat)), before);
    EXPECT_EQ(await(session->restoreBackup(file, QStringLiteral("correct horse"))), 0);
    // A wrong password has an exception type of its own, so a caller can ask again instead of
    // calling the file damaged.
    EXPECT_THROW(await(session->restoreBackup(file, QStringLiteral("wrong"))), BackupPasswordException);

    await(session->createVault(kPin));
    await(session->moveToVault(kChat));
    // Hidden chats are missing from the export even with the vault open, both their rows and their
    // local entries; the latter are keyed by the chat id as text.
    const Json exported = await(store->exportAll(true));
    EXPECT_TRUE(exported["messages"].empty());
    EXPECT_FALSE(exported["chats_local"].contains(std::to_string(kChat)));
}

// A backup made before the chat was hidden here brings its rows and files back into the vault, and the
// chat's list line stays "Hidden" whatever the backup's line said.
TEST_F(SessionVaultTest, ABackupRestoredIntoAHiddenChatStaysHidden) {
    open(true);  // a database file without a store key shows what it keeps in the clear
    // The chat list cannot be fetched, so the restore has to work with the chats stored here.
    server.on("GET", "/api/v1/chats", test::Reply::json(Json{{"message", "offline"}}, 503));
    addChat();
    putRow("m1", "key lime pie", 1, Json{{"media", Json{{"media_id", "f1"}}}});
    await(store->putFile(QStringLiteral("f1"), kChat, QByteArray("tarte tatin")));
    // Made while the chat is still in the open, so it holds the readable row, the file and the old
    // list line.
    const QByteArray file = await(session->makeBackup(QStringLiteral("correct horse"), true));
    await(store->deleteMessagesOf(kChat));
    await(store->setLocal(kChat, Json{{"last_text", nullptr}}));

    await(session->createVault(kPin));
    await(session->moveToVault(kChat));
    // Clears the "Hidden" that moving the chat just wrote, so the line checked below must have
    // been set by the restore.
    await(store->setLocal(kChat, Json{{"last_text", nullptr}}));
    // A row that goes into the vault counts as restored like a plain one.
    EXPECT_EQ(await(session->restoreBackup(file, QStringLiteral("correct horse"))), 1);
    EXPECT_TRUE(await(store->inVault(QStringLiteral("m1"))));
    EXPECT_FALSE(await(store->message(QStringLiteral("m1"))).has_value());
    EXPECT_EQ(json::string(chatLocal(), "last_text"), "Hidden");
    // Opens with the vault's keys, while the same lookup without them finds nothing.
    EXPECT_EQ(await(store->file(QStringLiteral("f1"), *session->vaultKeys())), QByteArray("tarte tatin"));
    EXPECT_FALSE(await(store->file(QStringLiteral("f1"))).has_value()) << "the file is sealed too";
    EXPECT_FALSE(anyFileHolds("key lime pie"));
    EXPECT_FALSE(anyFileHolds("lemon meringue")) << "the backup's list line stays out";
    EXPECT_FALSE(anyFileHolds(QByteArray("tarte tatin").toBase64()));
}

}  // namespace
