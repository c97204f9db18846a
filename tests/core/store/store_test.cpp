/*
 * Exercises the local message store against a real database in a temporary folder, with
 * asynchronous calls run through await so that a test reads as plain sequential steps. Most tests
 * share a fixture that builds a sealed store with a blob folder, writes through the store's own
 * methods and then checks either what the store gives back or the raw records in its tables.
 * Paging is checked twice: the store's pages are compared with a plain database find, and the
 * index behind them is also driven directly. The remaining tests build their own store, because
 * they need one without blobs or one that is closed and opened again.
 */
#include "core/store/store.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>
#include <random>

#include "core/chat/anon_polls.h"
#include "core/crypto/device_keys.h"
#include "core/crypto/sealed.h"
#include "core/store/store_crypt.h"
#include "platform/memory_key_value.h"
#include "support/await.h"

namespace {

using test::await;

// One fixed key of 32 equal bytes, built once and returned by reference. makeStore uses it for
// both the database codec and the blob folder.
const QByteArray& storeKey() {
    static const QByteArray key(32, '\x2a');
    return key;
}

// A store over a fresh database in a temporary folder: sealed with a blob store, or plain without one.
std::unique_ptr<LocalStore> makeStore(const QTemporaryDir& dir, bool withBlobs) {
    const QString path = dir.filePath(withBlobs ? "msg_1.db" : "msg_2.db");
    // The plain variant opens the database without a codec and passes a null blob store, so file
    // contents have to live inside the database records. The two variants use different file
    // names.
    if (!withBlobs)
        return std::make_unique<LocalStore>(docdb::DocDb::open(path, std::nullopt), "msg_2", nullptr,
                                            dir.path());
    auto db = docdb::DocDb::open(path, StoreCrypt::codec(storeKey()));
    auto blobs = std::make_unique<DiskBlobs>(dir.filePath("blobs_msg_1"), storeKey());
    return std::make_unique<LocalStore>(std::move(db), "msg_1", std::move(blobs), dir.path());
}

// Fields in extra are copied last, so one that repeats id, chat_id or at replaces the value given
// by the argument.
Json row(const std::string& id, qint64 chat, const std::string& at, Json extra = Json::object()) {
    Json out{{"id", id}, {"chat_id", chat}, {"at", at}};
    for (const auto& [key, value] : extra.items()) out[key] = value;
    return out;
}

std::vector<std::string> idsOf(const std::vector<Json>& rows) {
    std::vector<std::string> ids;
    // A row without an id yields an empty string here, so it shows up as a mismatch in the
    // compared list instead of being skipped.
    for (const Json& r : rows) ids.push_back(r.value("id", ""));
    return ids;
}

class StoreTest : public ::testing::Test {
protected:
    // The folder must be declared before the store: members are built in this order, so the
    // store's initializer can use its path, and they are destroyed in reverse, so the store goes
    // before its folder is removed.
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store = makeStore(dir, true);
    DeviceKeys vaultKeys = DeviceKeys::generate();

    void put(Json r) { await(store->putMessage(std::move(r))); }
    void putHidden(Json r) { await(store->putMessage(std::move(r), vaultKeys.publicB64())); }
    // An absent chat becomes a null Json. Indexing that temporary with a key gives null again, so
    // an expectation on a missing chat fails with a readable difference instead of throwing.
    Json chat(qint64 id) { return await(store->chat(id)).value_or(Json()); }
};

}  // namespace

// ---- Chats and their local maps ----

TEST_F(StoreTest, SetLocalCreatesMergesAndDropsNulls) {
    // Chat 7 has no record yet, so the call has to create one holding just the id and the local
    // map. Nulls are left out at both depths: x at the top and gone inside wallpaper.
    await(store->setLocal(
        7, Json{{"pinned", true}, {"wallpaper", {{"c", 1}, {"gone", nullptr}}}, {"x", nullptr}}));
    EXPECT_EQ(chat(7), Json::parse(R"({"id":7,"local":{"pinned":true,"wallpaper":{"c":1}}})"));

    // In a later patch a null removes the stored key, while wallpaper, which the patch does not
    // name, stays as it was.
    await(store->setLocal(7, Json{{"pinned", nullptr}, {"muted", true}}));
    EXPECT_EQ(chat(7)["local"], Json::parse(R"({"wallpaper":{"c":1},"muted":true})"));
}

TEST_F(StoreTest, AddUnreadCountsAndRemovesBelowOne) {
    await(store->addUnread(3, 2));
    EXPECT_EQ(chat(3)["local"]["unread"], 2);
    await(store->addUnread(3, 1));
    // The count goes 2, then 3, then 3 - 5 = -2. Anything below one removes the unread key, so the
    // local map ends up empty rather than holding zero or a negative number.
    await(store->addUnread(3, -5));
    EXPECT_EQ(chat(3)["local"], Json::object());
}

TEST_F(StoreTest, PutChatMergesServerObjectAndKeepsTheDevicesOwnLocalMap) {
    await(store->putChat(5, Json{{"id", 5}, {"title", "Old"}, {"type", "group"}}));
    await(store->setLocal(5, Json{{"muted", true}}));
    // The second server object has no type, which must survive the merge, and brings a local map
    // of its own, which must be ignored completely: muted stays true and evil does not appear.
    await(store->putChat(5, Json{{"id", 5}, {"title", "New"}, {"local", {{"muted", false}, {"evil", 1}}}}));

    EXPECT_EQ(chat(5), Json::parse(R"({"id":5,"title":"New","type":"group","local":{"muted":true}})"));
    EXPECT_EQ(await(store->chat(99)), std::nullopt);
}

TEST_F(StoreTest, ChatsComeInIdOrderAsFreshCopies) {
    // The ids are chosen so that number order and text order differ: as numbers they run 4, 30,
    // 200, as texts 200, 30, 4.
    for (qint64 id : {30, 4, 200}) await(store->putChat(id, Json{{"id", id}}));
    auto list = await(store->chats());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], 4);
    EXPECT_EQ(list[2]["id"], 200);

    // Changing the returned list must not reach whatever the store holds, so the chat is read
    // again after the change.
    list[0]["title"] = "changed by a caller";
    EXPECT_FALSE(chat(4).contains("title"));
}

TEST_F(StoreTest, AReceivedMessageIsStoredWithItsChatsLastLineAndUnreadCount) {
    // The chat starts with a count and an unrelated flag, to show that the received message adds
    // to the first (2 + 1 = 3) and leaves the second alone.
    await(store->setLocal(4, Json{{"unread", 2}, {"muted", true}}));
    await(store->putReceived(4, row("r1", 4, "2026-01-01T10:00:00.000Z", {{"body", "hi"}}),
                             std::nullopt, Json{{"last_text", "hi"}, {"last_at", "2026-01-01T10:00:00.000Z"}}, 1));
    EXPECT_EQ(await(store->message("r1")).value_or(Json())["body"], "hi");
    EXPECT_EQ(chat(4)["local"],
              Json::parse(R"({"unread":3,"muted":true,"last_text":"hi","last_at":"2026-01-01T10:00:00.000Z"})"));

    // In front: no unread; hidden: sealed to the vault, never a plain row.
    await(store->putReceived(4, row("r2", 4, "2026-01-01T10:01:00.000Z"), vaultKeys.publicB64(),
                             Json{{"last_text", "Hidden"}}, 0));
    // message() looks at plain rows, so a sealed one is reported as absent, while hasMessage()
    // also covers the vault. A caller checking for duplicates therefore needs the latter.
    EXPECT_EQ(await(store->message("r2")), std::nullopt);
    EXPECT_TRUE(await(store->hasMessage("r2")));
    EXPECT_EQ(chat(4)["local"]["unread"], 3);
    EXPECT_EQ(chat(4)["local"]["last_text"], "Hidden");

    // A row that cannot be stored changes nothing of the chat either.
    Json noId{{"chat_id", 4}, {"body", "x"}};
    // The row is refused for its missing id, and the chat patch passed in the same call must not
    // be applied either: the last line and the count keep the values from r2.
    EXPECT_THROW(await(store->putReceived(4, noId, std::nullopt, Json{{"last_text", "x"}}, 1)),
                 std::invalid_argument);
    EXPECT_EQ(chat(4)["local"]["last_text"], "Hidden");
    EXPECT_EQ(chat(4)["local"]["unread"], 3);
}

// Several received messages in one go: every row, and each chat's local map taking its messages' values in
// turn (the last line of the latest, the unread counts added, a null dropping a value).
TEST_F(StoreTest, ReceivedMessagesStoredTogetherLeaveEachChatAsOneByOneWould) {
    await(store->setLocal(4, Json{{"unread", 2}, {"draft", "keep"}}));
    await(store->setLocal(6, Json{{"mark", true}}));
    // Rows of two chats are interleaved on purpose. For chat 4 the count goes 2 + 1 + 0 + 1 = 4
    // and the null in a3 drops draft. For chat 6 it goes from nothing to 1 + 0 = 1, and mark is
    // untouched.
    const std::vector<LocalStore::ReceivedRow> received = {
        {4, row("a1", 4, "2026-01-01T10:00:00.000Z", {{"body", "one"}}), Json{{"last_text", "one"}}, 1},
        {6, row("b1", 6, "2026-01-01T10:00:01.000Z", {{"body", "other"}}), Json{{"last_text", "other"}}, 1},
        {4, row("a2", 4, "2026-01-01T10:00:02.000Z", {{"body", "two"}}), Json{{"last_text", "two"}}, 0},
        {4, row("a3", 4, "2026-01-01T10:00:03.000Z", {{"body", "three"}}),
         Json{{"last_text", "three"}, {"draft", nullptr}}, 1},
        {6, row("b2", 6, "2026-01-01T10:00:04.000Z", {{"body", "mine"}}), Json{{"last_text", "mine"}}, 0},
    };
    await(store->putReceivedAll(received));
    for (const auto& [id, body] : std::vector<std::pair<QString, QString>>{
             {"a1", "one"}, {"a2", "two"}, {"a3", "three"}, {"b1", "other"}, {"b2", "mine"}})
        EXPECT_EQ(json::text(await(store->message(id)).value_or(Json())["body"]), body) << id.toStdString();
    EXPECT_EQ(chat(4)["local"], Json::parse(R"({"unread":4,"last_text":"three"})"));
    EXPECT_EQ(chat(6)["local"], Json::parse(R"({"mark":true,"last_text":"mine","unread":1})"));

    // One row without an id: none of them is stored, and no chat changes.
    const std::vector<LocalStore::ReceivedRow> broken = {
        {4, row("c1", 4, "2026-01-01T10:01:00.000Z"), Json{{"last_text", "c1"}}, 1},
        {4, Json{{"chat_id", 4}, {"body", "x"}}, Json{{"last_text", "x"}}, 1},
    };
    EXPECT_THROW(await(store->putReceivedAll(broken)), std::invalid_argument);
    EXPECT_FALSE(await(store->hasMessage("c1")));
    EXPECT_EQ(chat(4)["local"], Json::parse(R"({"unread":4,"last_text":"three"})"));
}

// ---- Message paging ----

TEST_F(StoreTest, MessagesOfGivesTheLatestOldestFirst) {
    // The rows go in out of time order, and chat 2 holds the newest row of all, so the page is
    // right only if it is sorted by time and limited to its chat.
    put(row("m1", 1, "2024-05-01T10:00:00.000Z"));
    put(row("m3", 1, "2024-05-01T10:02:00.000Z"));
    put(row("m2", 1, "2024-05-01T10:01:00.000Z"));
    put(row("x", 2, "2024-05-01T10:03:00.000Z"));
    EXPECT_EQ(idsOf(await(store->messagesOf(1, 2))), (std::vector<std::string>{"m2", "m3"}));

    // Equal times: the newest-first find breaks ties by ascending id, so oldest first reverses them.
    put(row("b", 3, "2024-05-01T10:00:00.000Z"));
    put(row("a", 3, "2024-05-01T10:00:00.000Z"));
    put(row("c", 3, "2024-05-01T09:00:00.000Z"));
    EXPECT_EQ(idsOf(await(store->messagesOf(3))), (std::vector<std::string>{"c", "b", "a"}));
    // The limit is applied to the newest-first order a, b, c, and only then is the page reversed.
    // That drops c, the oldest, and leaves b, a.
    EXPECT_EQ(idsOf(await(store->messagesOf(3, 2))), (std::vector<std::string>{"b", "a"}));
}

// The index behind paging must answer exactly what a find over every row answers, through every kind of
// change the store makes.
TEST_F(StoreTest, PagingAgreesWithAFullFindThroughChanges) {
    // The fixed seed gives the same run of numbers each time, so a failure can be repeated.
    std::mt19937 random(7);
    auto pick = [&random](int n) { return int(random() % unsigned(n)); };
    // The minute is kept between 10 and 59 so that it has two digits and the texts sort as times.
    // Callers pass pick(20), so sixty rows share at most twenty times and ties are common.
    auto time = [&](int minute) { return "2024-05-01T10:" + std::to_string(10 + minute % 50) + ":00.000Z"; };
    auto expectAgreement = [&] {
        for (qint64 chatId = 1; chatId <= 4; ++chatId) {
            // The reference answer comes straight from the database, without the store's paging:
            // the seven newest rows of the chat, which are then walked backwards because
            // messagesOf gives the oldest first.
            auto expected = store->database().find(
                LocalStore::kMessages,
                docdb::Finder{docdb::Filter::equals("chat_id", chatId), {{"at", false}}, qsizetype(7)});
            std::vector<std::string> want;
            for (auto it = expected.rbegin(); it != expected.rend(); ++it) want.push_back(it->key.utf8());
            // A failed ASSERT leaves just this lambda, not the test, so later steps still run and
            // may report further differences. The chat number in the message tells which page went
            // wrong.
            ASSERT_EQ(idsOf(await(store->messagesOf(chatId, 7))), want) << "chat " << chatId;
        }
    };
    for (int i = 0; i < 60; ++i) put(row("r" + std::to_string(i), 1 + pick(4), time(pick(20))));
    expectAgreement();
    for (int i = 0; i < 20; ++i) {
        // The id may belong to a row deleted in an earlier round. Patching or deleting it then has
        // nothing to act on, and putting it brings the row back.
        const std::string id = "r" + std::to_string(pick(60));
        switch (pick(4)) {
            case 0:
                await(store->patchMessage(QString::fromStdString(id), Json{{"at", time(pick(20))}}));
                break;
            case 1:
                await(store->deleteMessage(QString::fromStdString(id)));
                break;
            case 2:
                // Writing an existing id replaces its row, possibly with another chat and time, so
                // the old entry has to leave the index as the new one enters.
                put(row(id, 1 + pick(4), time(pick(20))));
                break;
            default:
                // Changing chat_id moves a row from one chat's page to another's, which is why all
                // four chats are compared after each change.
                await(store->patchMessage(QString::fromStdString(id), Json{{"chat_id", 1 + pick(4)}}));
        }
        expectAgreement();
    }
    // After this, chat 2 must give an empty page. It stays empty until the row named late is put
    // into it below.
    await(store->deleteMessagesOf(2));
    expectAgreement();
    // A row without a time: it comes last in the newest-first find, so it shows first.
    put(Json{{"id", "untimed"}, {"chat_id", 3}});
    expectAgreement();
    // Times before 1970; times not in the canonical form, which make chat 4 hold its times as texts (a zero
    // byte among them); and a canonical time too late to be held as a number, which does so for chat 2.
    put(row("early", 1, "1969-07-20T20:17:40.000Z"));
    put(row("odd", 4, "2024-05-01T10:30:00Z"));
    // The length is given because a plain C string would end at the zero byte: 24 characters of
    // time, the zero byte and the x make 26.
    put(row("zero", 4, std::string("2024-05-01T10:30:00.000Z\0x", 26)));
    expectAgreement();
    // The row takes a canonical time while zero, in the same chat, still has a text that is not
    // canonical, so the two forms have to be ordered together.
    await(store->patchMessage("odd", Json{{"at", "2024-05-01T10:31:00.000Z"}}));
    put(row("late", 2, "9000-01-01T00:00:00.000Z"));
    put(row("after-late", 2, time(3)));
    expectAgreement();
    // Rows written around the store, made known to it.
    store->database().put(LocalStore::kMessages, "outside", row("outside", 4, "2030-01-01T00:00:00.000Z"));
    store->messagesChangedOutside();
    expectAgreement();
}

// The index keeps a chat's rows packed and drops the bytes of removed ones in one go: paging still agrees
// after most of a big chat went, with times written in more than one form and many of them equal.
TEST_F(StoreTest, PagingAgreesAfterMostOfABigChatGoes) {
    std::mt19937 random(11);
    auto pick = [&random](int n) { return int(random() % unsigned(n)); };
    // Ordered as texts, 10:00:00.500Z comes before 10:00:00Z, because a full stop sorts below Z,
    // although it is half a second later in time. The page has to follow the text order that the
    // find uses.
    const std::string forms[] = {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.500Z", "2024-05-01T10:00:01.000Z",
                                 "2024-05-01T09:59:59.999Z"};
    auto expectAgreement = [&](int limit) {
        auto expected = store->database().find(
            LocalStore::kMessages, docdb::Finder{docdb::Filter::equals("chat_id", 5), {{"at", false}}, qsizetype(limit)});
        std::vector<std::string> want;
        for (auto it = expected.rbegin(); it != expected.rend(); ++it) want.push_back(it->key.utf8());
        ASSERT_EQ(idsOf(await(store->messagesOf(5, limit))), want);
    };
    // Four hundred rows share four times, so most of the order rests on the tie-break by id. The
    // limit of 500 is above the row count, so the whole chat is compared.
    for (int i = 0; i < 400; ++i) put(row("big-" + std::to_string(i), 5, forms[pick(4)]));
    expectAgreement(500);
    // Of each group of four, the first three go: 300 rows are deleted and big-3, big-7 and so on
    // up to big-399 remain, 100 in all.
    for (int i = 0; i < 400; i += 4)
        for (int j = i; j < i + 3; ++j) await(store->deleteMessage(QString::fromStdString("big-" + std::to_string(j))));
    expectAgreement(500);
    // New rows arrive after the mass removal, so adding to a shrunken chat is checked too. The
    // total is then 140, still under 500, and the limit of 30 afterwards makes the page end
    // partway through the chat.
    for (int i = 0; i < 40; ++i) put(row("new-" + std::to_string(i), 5, forms[pick(4)]));
    expectAgreement(500);
    expectAgreement(30);
}

// The index holds a time in the canonical form as a number: exactly such texts are taken, each is read back
// as it was written, and the numbers order them as their texts.
TEST(MessageIndexTimes, OnlyCanonicalTextsAreTakenAndComeBackAsTheyWere) {
    // For example, 2026-03-04 is day 20516 after 1970-01-01, which is 1,772,582,400 seconds;
    // 05:06:07 adds 18,367, and the 89 milliseconds complete the number. The other entries cover
    // both ends of the four-digit years, the step across zero and a leap day in a century year
    // divisible by 400.
    const std::pair<std::string, qint64> canonical[] = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"1969-12-31T23:59:59.999Z", -1},
        {"2026-03-04T05:06:07.089Z", 1'772'600'767'089},
        {"2000-02-29T12:00:00.000Z", 951'825'600'000},
        {"0000-01-01T00:00:00.000Z", -62'167'219'200'000},
        {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
    };
    for (const auto& [text, ms] : canonical) {
        EXPECT_EQ(MessageIndex::canonicalTime(text), ms) << text;
        EXPECT_EQ(MessageIndex::formatTime(ms), text);
    }
    // Among the refused texts are other spellings of a valid time, dates that do not exist, such
    // as 29 February 1900, and fields one past their range. The two with a plus or minus sign have
    // the right length of 24, so a length check alone, or a number parser that accepts signs,
    // would let them through.
    for (const char* text :
         {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000+00:00", "2024-05-01T10:00:00.0000Z",
          "2024-05-01 10:00:00.000Z", "2024-05-01T10:00:00,000Z", "2024-05-01t10:00:00.000z",
          "2024-02-30T00:00:00.000Z", "2023-02-29T00:00:00.000Z", "1900-02-29T00:00:00.000Z",
          "2024-13-01T00:00:00.000Z", "2024-00-10T00:00:00.000Z", "2024-05-00T00:00:00.000Z",
          "2024-04-31T00:00:00.000Z", "2024-05-01T24:00:00.000Z", "2024-05-01T10:60:00.000Z",
          "2024-05-01T10:00:60.000Z", "+024-05-01T10:00:00.000Z", "2024-05-01T10:00:00.-00Z", ""})
        EXPECT_FALSE(MessageIndex::canonicalTime(text)) << text;
    // Against Qt's own texts, over times scattered from 1900 to 2100.
    std::mt19937_64 random(3);
    // The range starts at 1900-01-01 and spans 73,049 days of 86,400,000 milliseconds, which is
    // 200 years with 49 leap days, so 2100 itself is not reached.
    const qint64 from = -2'208'988'800'000, span = 6'311'433'600'000;
    std::pair<std::string, qint64> previous;
    for (int i = 0; i < 5000; ++i) {
        const qint64 ms = from + qint64(random() % quint64(span));
        const std::string text =
            QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
        ASSERT_EQ(MessageIndex::canonicalTime(text), ms) << text;
        ASSERT_EQ(MessageIndex::formatTime(ms), text);
        if (i > 0) {
            // Comparing each time with the one before it shows that number order and text order
            // agree, also for pairs on either side of 1970, where the numbers are negative.
            ASSERT_EQ(text < previous.first, ms < previous.second) << text << " " << previous.first;
        }
        previous = {text, ms};
    }
}

// The index's own answers: each row's time exactly as it was written, newest first and equal times by
// ascending id, in a chat of canonical times (across days, and before 1970) and in one of texts.
TEST(MessageIndexTimes, NewestGivesEveryTimeAsItWasWritten) {
    QTemporaryDir dir;
    auto db = docdb::DocDb::open(dir.filePath("index.db"), std::nullopt);
    using Rows = std::vector<std::pair<std::string, std::string>>;  // id and time, newest first
    // The list is written in the order the index must return, so it serves as both input and
    // expected result. The rows d and e share a time, and d comes first by its id.
    const Rows canonical{{"f", "2024-05-02T13:07:09.042Z"}, {"d", "2024-05-02T00:00:00.000Z"},
                         {"e", "2024-05-02T00:00:00.000Z"}, {"c", "2024-05-01T23:59:59.999Z"},
                         {"b", "1970-01-01T00:00:00.000Z"}, {"a", "1969-12-31T23:59:59.999Z"}};
    const Rows texts{{"y", "2024-05-02T00:00:00Z"}, {"x", "2024-05-01T23:59:59.999Z"}};
    for (const auto& [id, at] : canonical) db->put(LocalStore::kMessages, QString::fromStdString(id), row(id, 1, at));
    for (const auto& [id, at] : texts) db->put(LocalStore::kMessages, QString::fromStdString(id), row(id, 2, at));
    MessageIndex index;
    // The rows were written straight to the database, so building the index has to pick them up
    // from the table.
    index.build(*db, LocalStore::kMessages);
    auto newest = [&](qint64 chat, size_t limit) {
        Rows out;
        const auto entries = index.newest(chat, limit);
        for (const RowTime& entry : entries.value()) out.emplace_back(entry.id, entry.at);
        return out;
    };
    EXPECT_EQ(newest(1, 10), canonical);
    EXPECT_EQ(newest(2, 10), texts);
    // With a limit of two the page is f and d. The cut falls between two rows of equal time, so
    // the tie-break decides which one stays.
    EXPECT_EQ(newest(1, 2), Rows(canonical.begin(), canonical.begin() + 2));
    // Rows told to it afterwards, one of them a time in another form, which turns the chat to texts.
    const Json g = row("g", 1, "2024-05-02T13:07:09.041Z"), h = row("h", 1, "2024-05-02T13:07:09Z");
    // The two pointers are the row before and after a change: a null before means the row is new,
    // a null after means it is gone. The time of g is one millisecond below that of f, so it lands
    // in second place.
    index.replace("g", nullptr, &g);
    EXPECT_EQ(newest(1, 3), (Rows{canonical[0], {"g", "2024-05-02T13:07:09.041Z"}, canonical[1]}));
    index.replace("h", nullptr, &h);
    // The row g went in while the chat held canonical times and is taken out after h has turned it
    // to texts, so the removal must still find it. As a text, h sorts above f, because Z is
    // greater than the full stop before f's milliseconds.
    index.replace("g", &g, nullptr);
    EXPECT_EQ(newest(1, 3), (Rows{{"h", "2024-05-02T13:07:09Z"}, canonical[0], canonical[1]}));
    // Chat 1 began with six rows. g came and went and h stayed, which makes seven.
    EXPECT_EQ(newest(1, 10).size(), canonical.size() + 1);
}

// ---- Writing, patching and re-queueing rows ----

TEST_F(StoreTest, PutMessageCleansRowsAndRefusesRowsWithoutATextId) {
    // Null fields are dropped before the row is stored, both at the top level and inside media, so
    // the row read back has neither r nor w.
    put(row("m", 1, "2024-01-01T00:00:00.000Z",
            Json{{"media", {{"media_id", "f"}, {"w", nullptr}}}, {"r", nullptr}}));
    EXPECT_EQ(await(store->message("m")),
              row("m", 1, "2024-01-01T00:00:00.000Z", Json{{"media", {{"media_id", "f"}}}}));

    // An id that is a number is refused just like a missing one, on the plain and on the hidden
    // path. The counts afterwards show that neither call left anything behind: one message, m, and
    // an empty vault.
    EXPECT_THROW(put(Json{{"id", 12}, {"chat_id", 1}}), std::invalid_argument);
    EXPECT_THROW(putHidden(Json{{"chat_id", 1}}), std::invalid_argument);
    EXPECT_EQ(store->database().count(LocalStore::kMessages), 1);
    EXPECT_EQ(store->database().count(LocalStore::kVault), 0);
}

TEST_F(StoreTest, HiddenRowsAreSealedToTheVaultAndNeverReadAsPlain) {
    putHidden(row("h", 9, "2024-01-01T00:00:00.000Z",
                  Json{{"body", "secret words"},
                       {"expires", "2030-01-01T00:00:00.000Z"},
                       {"media", {{"media_id", "hf"}}}}));
    const auto stored = store->database().get(LocalStore::kVault, "h");
    ASSERT_TRUE(stored);
    // The chat, the expiry and the file id stay readable beside the sealed text. This lets the
    // store expire or delete hidden rows and their files without the vault's private key, as the
    // deletion tests below do.
    EXPECT_EQ((*stored)["chat_id"], 9);
    EXPECT_EQ((*stored)["expires"], "2030-01-01T00:00:00.000Z");
    EXPECT_EQ((*stored)["file"], "hf");
    EXPECT_EQ(stored->dump().find("secret"), std::string::npos);
    const auto opened =
        Sealed::open(QString::fromStdString((*stored)["sealed"].get<std::string>()), 0, vaultKeys);
    ASSERT_TRUE(opened);
    EXPECT_EQ((*opened)["body"], "secret words");

    EXPECT_EQ(await(store->message("h")), std::nullopt);
    EXPECT_TRUE(await(store->hasMessage("h")));
    EXPECT_FALSE(await(store->hasMessage("nope")));
    // A patch cannot reach inside a sealed row, so it leaves the record exactly as it was and
    // raises no error.
    await(store->patchMessage("h", Json{{"star", true}}));
    EXPECT_EQ(store->database().get(LocalStore::kVault, "h"), stored);
}

TEST_F(StoreTest, PatchMessageMergesAndANullRemovesAField) {
    put(row("m", 1, "2024-01-01T00:00:00.000Z", Json{{"queued", true}, {"status", 0}}));
    await(store->patchMessage("m", Json{{"queued", nullptr}, {"status", 1}, {"edited", true}}));
    EXPECT_EQ(await(store->message("m")),
              row("m", 1, "2024-01-01T00:00:00.000Z", Json{{"status", 1}, {"edited", true}}));
    // A patch on an unknown id must not create a row, unlike setLocal, which creates the chat it
    // is given.
    await(store->patchMessage("absent", Json{{"x", 1}}));
    EXPECT_FALSE(await(store->hasMessage("absent")));
}

TEST_F(StoreTest, RequeueUnsentQueuesOnlyPendingRowsWithAPayload) {
    const Json payload{{"t", "text"}, {"body", "hi"}};
    put(row("p1", 1, "2024-01-01T00:00:03.000Z", Json{{"pending", true}, {"payload", payload}}));
    put(row("p2", 1, "2024-01-01T00:00:02.000Z", Json{{"pending", true}}));
    put(row("p3", 1, "2024-01-01T00:00:01.000Z",
            Json{{"pending", true}, {"queued", true}, {"payload", payload}}));
    put(row("done", 1, "2024-01-01T00:00:00.000Z", Json{{"payload", payload}}));

    // Of the four rows, just p1 is newly queued: p2 has no payload to send, p3 is queued already
    // and so is not counted, and done is not pending. The queue then comes oldest first, p3 at
    // second 1 before p1 at second 3.
    EXPECT_EQ(await(store->requeueUnsent()), 1);
    EXPECT_EQ(idsOf(await(store->queuedMessages())), (std::vector<std::string>{"p3", "p1"}));
    EXPECT_FALSE(await(store->message("p2"))->contains("queued"));
}

// ---- Expiry and deletion ----

TEST_F(StoreTest, DeleteExpiredRemovesPlainAndHiddenRowsWithTheirFilesAndTranscripts) {
    // Measured against the cutoff of 10:00:00, this row expired one second earlier and the next
    // one expires one second later. The row kept has no expiry and must not be treated as expired.
    put(row("old", 1, "2024-01-01T00:00:00.000Z",
            Json{{"expires", "2024-06-01T09:59:59.000Z"}, {"media", {{"media_id", "f-old"}}}}));
    put(row("later", 1, "2024-01-01T00:00:00.000Z", Json{{"expires", "2024-06-01T10:00:01.000Z"}}));
    put(row("kept", 1, "2024-01-01T00:00:00.000Z"));
    putHidden(row("hid", 1, "2024-01-01T00:00:00.000Z",
                  Json{{"expires", "2024-05-01T00:00:00.000Z"}, {"media", {{"media_id", "f-hid"}}}}));
    await(store->putFile("f-old", 1, "old bytes"));
    await(store->putFile("f-hid", 1, "hidden bytes", vaultKeys.publicB64()));
    await(store->putTranscript("old", 1, "spoken"));
    await(store->putTranscript("kept", 1, "stays"));

    EXPECT_EQ(await(store->deleteExpired("2024-06-01T10:00:00.000Z")), 2);
    // Both remaining rows have the same time. Newest first they would be kept, later by ascending
    // id, and the page reverses that.
    EXPECT_EQ(idsOf(await(store->messagesOf(1))), (std::vector<std::string>{"later", "kept"}));
    EXPECT_FALSE(await(store->hasMessage("hid")));
    EXPECT_EQ(await(store->file("f-old")), std::nullopt);
    // The right keys are passed, so an empty answer means that the file is gone and not merely
    // that it could not be opened.
    EXPECT_EQ(await(store->file("f-hid", vaultKeys)), std::nullopt);
    EXPECT_FALSE(QFile::exists(store->blobs()->pathOf("f-old")));
    EXPECT_FALSE(QFile::exists(store->blobs()->pathOf("f-hid")));
    EXPECT_EQ(await(store->transcriptsOf(1)), (QMap<QString, QString>{{"kept", "stays"}}));
}

TEST_F(StoreTest, DeleteMessagesOfCountsPlainAndHiddenRowsAndClearsTheChat) {
    put(row("a", 4, "2024-01-01T00:00:00.000Z"));
    put(row("b", 4, "2024-01-01T00:00:01.000Z"));
    putHidden(row("c", 4, "2024-01-01T00:00:02.000Z"));
    put(row("other", 5, "2024-01-01T00:00:00.000Z"));
    // The record is added directly to its table. It must be cleared with the chat, but it does not
    // count as a message: the result is 3, from a and b in plain and c in the vault.
    store->database().add(LocalStore::kVaultControls, Json{{"chat_id", 4}, {"sealed", "x"}, {"at", "t"}});
    await(store->putTranscript("a", 4, "t"));
    await(store->putFile("fa", 4, "bytes"));
    await(store->putFile("fo", 5, "bytes"));

    EXPECT_EQ(await(store->deleteMessagesOf(4)), 3);
    EXPECT_TRUE(await(store->messagesOf(4)).empty());
    EXPECT_EQ(store->database().count(LocalStore::kVault), 0);
    EXPECT_EQ(store->database().count(LocalStore::kVaultControls), 0);
    EXPECT_TRUE(await(store->transcriptsOf(4)).isEmpty());
    EXPECT_EQ(await(store->file("fa")), std::nullopt);
    EXPECT_EQ(await(store->file("fo")), QByteArray("bytes"));
    EXPECT_EQ(idsOf(await(store->messagesOf(5))), (std::vector<std::string>{"other"}));

    await(store->putChat(5, Json{{"id", 5}}));
    // Removing a chat takes its messages and files as well as its record, while deleteMessagesOf
    // above is used for the contents alone.
    await(store->removeChat(5));
    EXPECT_EQ(await(store->chat(5)), std::nullopt);
    EXPECT_TRUE(await(store->messagesOf(5)).empty());
    EXPECT_EQ(await(store->file("fo")), std::nullopt);
}

// ---- Queries ----

TEST_F(StoreTest, SearchIgnoresCaseNeverGivesHiddenRowsAndKeepsTheNewest200) {
    for (int i = 0; i < 205; ++i) {
        char at[32];
        // The fixed two-digit fields make the texts sort by i: row 204 gets 03:24, the newest of
        // the loop.
        std::snprintf(at, sizeof at, "2024-01-01T%02d:%02d:00.000Z", i / 60, i % 60);
        put(row("s" + std::to_string(i), 1 + i % 3, at, Json{{"body", i % 2 ? "the Lunch plan" : "dinner"}}));
    }
    // This row has no body, so the search has to cope with the missing field. The hidden row after
    // it is newer than all the others and would come first if it leaked into the results.
    put(Json{{"id", "nobody"}, {"chat_id", 1}, {"at", "2023-01-01T00:00:00.000Z"}});
    putHidden(row("hidden", 1, "2025-01-01T00:00:00.000Z", Json{{"body", "lunch in secret"}}));

    const auto found = await(store->search("LUNCH"));
    // Odd numbers from 0 to 204 carry the lunch text, 102 in all, which is under the limit, so the
    // list runs from s203 down to s1.
    ASSERT_EQ(found.size(), 102u);
    EXPECT_EQ(found.front()["id"], "s203");
    EXPECT_EQ(found.back()["id"], "s1");

    put(row("u", 2, "2023-01-01T00:00:00.000Z", Json{{"body", "Grüße aus MÜNCHEN"}}));
    EXPECT_EQ(idsOf(await(store->search("münchen"))), (std::vector<std::string>{"u"}));
    // Case is folded letter by letter, so the sharp s is not expanded: a query with a double s
    // does not find a body written with ß.
    EXPECT_EQ(idsOf(await(store->search("GRÜSSE"))), (std::vector<std::string>{}));
    EXPECT_EQ(idsOf(await(store->search("Grüße"))), (std::vector<std::string>{"u"}));
    // A body outside ASCII can hold an ASCII query once lowered (the Kelvin sign is a "k"); the query at
    // a body's very end; a body that is a number.
    put(row("kelvin", 2, "2023-01-02T00:00:00.000Z", Json{{"body", "300 \u212A"}}));
    put(row("end", 2, "2023-01-03T00:00:00.000Z", Json{{"body", "ends in zeppeLIN"}}));
    put(row("number", 2, "2023-01-04T00:00:00.000Z", Json{{"body", 12345}}));
    EXPECT_EQ(idsOf(await(store->search("300 k"))), (std::vector<std::string>{"kelvin"}));
    EXPECT_EQ(idsOf(await(store->search("Zeppelin"))), (std::vector<std::string>{"end"}));
    EXPECT_EQ(idsOf(await(store->search("Zeppelins"))), (std::vector<std::string>{}));
    EXPECT_EQ(idsOf(await(store->search("234"))), (std::vector<std::string>{"number"}));
    // Queries that begin past the body's first eight bytes, with a letter in either case or a sign whose
    // case-folded form is another sign.
    put(row("far", 2, "2023-01-05T00:00:00.000Z", Json{{"body", "see you later at HOME, @Home or in the Tent"}}));
    EXPECT_EQ(idsOf(await(store->search("@home"))), (std::vector<std::string>{"far"}));
    // The at sign and the backquote differ by the same single bit as an upper and lower case ASCII
    // letter. A search that ignored that bit for every character would wrongly match here.
    EXPECT_EQ(idsOf(await(store->search("`home"))), (std::vector<std::string>{}));
    EXPECT_EQ(idsOf(await(store->search("the tent"))), (std::vector<std::string>{"far"}));
    EXPECT_EQ(idsOf(await(store->search("the tents"))), (std::vector<std::string>{}));

    const auto all = await(store->search(""));
    // An empty query matches broadly, so the limit of 200 applies: s204 down to s5, since 204 -
    // 199 = 5. The rows dated 2023 are older and fall outside.
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front()["id"], "s204");
    EXPECT_EQ(all.back()["id"], "s5");
}

TEST_F(StoreTest, CallLogsStarredAndMarkedRows) {
    for (int i = 0; i < 203; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2024-01-01T%02d:%02d:00.000Z", i / 60, i % 60);
        // The ids run from c1000 to c1202, which is 203 rows, so the three oldest, c1000 to c1002,
        // are cut from the result.
        put(row("c" + std::to_string(1000 + i), 1, at, Json{{"kind", "callog"}}));
    }
    put(row("t1", 1, "2024-02-01T00:00:00.000Z", Json{{"star", true}, {"wipe", true}}));
    put(row("t2", 1, "2024-03-01T00:00:00.000Z", Json{{"star", true}}));
    // A star that is text instead of the boolean true does not count as starred, but the wipe flag
    // on the same row does, so t0 shows up in the second list alone.
    put(row("t0", 1, "2024-04-01T00:00:00.000Z", Json{{"wipe", true}, {"star", "yes"}}));

    const auto calls = await(store->callLogs());
    ASSERT_EQ(calls.size(), 200u);
    EXPECT_EQ(calls.front()["id"], "c1202");
    EXPECT_EQ(calls.back()["id"], "c1003");
    EXPECT_EQ(idsOf(await(store->starred())), (std::vector<std::string>{"t2", "t1"}));
    EXPECT_EQ(idsOf(await(store->markedMessages())), (std::vector<std::string>{"t0", "t1"}));
}

TEST_F(StoreTest, StatusesDropExpiredRecordsAndComeOldestFirst) {
    await(store->putStatus(
        Json{{"sid", "s1"}, {"at", "2024-01-02T00:00:00.000Z"}, {"exp", "2024-01-03T00:00:00.000Z"}}));
    await(store->putStatus(
        Json{{"sid", "s2"}, {"at", "2024-01-01T00:00:00.000Z"}, {"exp", "2024-01-02T00:00:00.000Z"}}));
    await(store->putStatus(
        Json{{"sid", "s3"}, {"at", "2024-01-01T12:00:00.000Z"}, {"exp", "2024-01-04T00:00:00.000Z"}}));
    // Removing the expiry leaves a status that does not run out, so s3 must still be listed. By
    // the moment asked for, s2 has passed its expiry, while s1 has twelve hours left.
    await(store->patchStatus("s3", Json{{"seen", true}, {"exp", nullptr}}));
    EXPECT_THROW(await(store->putStatus(Json{{"at", "x"}})), std::invalid_argument);

    const auto list = await(store->statuses("2024-01-02T12:00:00.000Z"));
    EXPECT_EQ(
        list,
        (std::vector<Json>{
            Json{{"sid", "s3"}, {"at", "2024-01-01T12:00:00.000Z"}, {"seen", true}},
            Json{{"sid", "s1"}, {"at", "2024-01-02T00:00:00.000Z"}, {"exp", "2024-01-03T00:00:00.000Z"}},
        }));
    await(store->deleteStatus("s1"));
    EXPECT_EQ(await(store->statuses("2024-01-02T12:00:00.000Z")).size(), 1u);
}

// ---- Files ----

TEST(StoreFiles, PlainAndHiddenFilesWithAndWithoutABlobStore) {
    for (bool withBlobs : {true, false}) {
        SCOPED_TRACE(withBlobs ? "blob store" : "no blob store");
        QTemporaryDir dir;
        auto store = makeStore(dir, withBlobs);
        const DeviceKeys vault = DeviceKeys::generate();
        // The explicit length is needed because the data starts with a zero byte. With the last
        // byte, which is not valid UTF-8 on its own, it also shows that contents are kept as bytes
        // and not as text.
        const QByteArray bytes("\x00\x01picture bytes\xff", 16);

        await(store->putFile("plain", 1, bytes));
        await(store->putFile("hidden", 1, bytes, vault.publicB64()));

        EXPECT_EQ(await(store->file("plain")), bytes);
        // Without keys, or with the wrong ones, a hidden file reads as absent, the same answer as
        // for a file that does not exist, so the caller cannot tell these cases apart.
        EXPECT_EQ(await(store->file("hidden")), std::nullopt);
        EXPECT_EQ(await(store->file("hidden", vault)), bytes);
        EXPECT_EQ(await(store->file("hidden", DeviceKeys::generate())), std::nullopt);
        EXPECT_EQ(await(store->file("missing")), std::nullopt);

        const auto plain = *store->database().get(LocalStore::kFiles, "plain");
        const auto hidden = *store->database().get(LocalStore::kFiles, "hidden");
        if (withBlobs) {
            // With a blob store the record keeps just the chat, the size and, for a hidden file,
            // the vault mark. The size is that of the original 16 bytes also when the stored form
            // is sealed.
            EXPECT_EQ(plain, (Json{{"chat_id", 1}, {"size", 16}}));
            EXPECT_EQ(hidden, (Json{{"chat_id", 1}, {"vault", true}, {"size", 16}}));
            // The blob is deleted while its record stays. Reading then gives nothing instead of
            // throwing.
            QFile::remove(store->blobs()->pathOf("plain"));
            EXPECT_EQ(await(store->file("plain")), std::nullopt);
        } else {
            EXPECT_EQ(plain, (Json{{"chat_id", 1}, {"size", 16}, {"bytes", bytes.toBase64().toStdString()}}));
            EXPECT_TRUE(hidden["sealed"].is_string());
            EXPECT_EQ(hidden["size"], 16);
        }
        await(store->deleteFileOf("hidden"));
        EXPECT_EQ(await(store->file("hidden", vault)), std::nullopt);
    }
}

TEST_F(StoreTest, FileBytesByChatSumsSizesAndEstimatesBase64) {
    await(store->putFile("a", 1, QByteArray(10, 'a')));
    await(store->putFile("b", 2, QByteArray(5, 'b'), vaultKeys.publicB64()));
    // Records without a size are estimated from their base64 text at three bytes for four
    // characters: 8 give 6, so chat 1 totals 10 + 6 = 16, and 5 give 3 after rounding down. The
    // record e has no chat and is left out of the sums.
    store->database().put(LocalStore::kFiles, "c", Json{{"chat_id", 1}, {"bytes", "AAAAAAAA"}});
    store->database().put(LocalStore::kFiles, "d", Json{{"chat_id", 3}, {"sealed", "AAAAA"}});
    store->database().put(LocalStore::kFiles, "e", Json{{"size", 99}});

    EXPECT_EQ(await(store->fileBytesByChat()), (QMap<qint64, qint64>{{1, 16}, {2, 5}, {3, 3}}));
    EXPECT_EQ(await(store->deleteFilesOf(1)), 2);
    EXPECT_EQ(await(store->fileBytesByChat()), (QMap<qint64, qint64>{{2, 5}, {3, 3}}));
}

TEST(StoreFiles, SizesAreExactWithoutABlobStoreAndForOldRecordsWithPadding) {
    QTemporaryDir dir;
    auto store = makeStore(dir, false);
    const DeviceKeys vault = DeviceKeys::generate();
    // Lengths whose base64 text carries no, one and two padding characters.
    await(store->putFile("a", 1, QByteArray(1, 'a')));
    await(store->putFile("b", 1, QByteArray(2, 'b')));
    await(store->putFile("c", 2, QByteArray(3, 'c')));
    await(store->putFile("d", 3, QByteArray(4, 'd'), vault.publicB64()));
    // Records written before the size was kept: only their base64 text tells.
    store->database().put(LocalStore::kFiles, "old1", Json{{"chat_id", 4}, {"bytes", "AQ=="}});
    store->database().put(LocalStore::kFiles, "old2", Json{{"chat_id", 4}, {"bytes", "AQI="}});

    EXPECT_EQ(await(store->fileBytesByChat()), (QMap<qint64, qint64>{{1, 3}, {2, 3}, {3, 4}, {4, 3}}));
}

// ---- Meta table, closing and opening ----

TEST_F(StoreTest, MetaValuesAreTypedAndANullDeletes) {
    await(store->setMeta("auto_download", false));
    await(store->setMeta("type_folds", Json::array({"groups"})));
    EXPECT_EQ(await(store->metaAs<bool>("auto_download")), false);
    EXPECT_EQ(await(store->meta("type_folds")), Json::array({"groups"}));
    EXPECT_EQ(await(store->metaAs<bool>("absent")), std::nullopt);
    // A stored value of another type throws instead of being converted or reported as absent, so
    // false is not read as the number 0 either.
    EXPECT_THROW(await(store->metaAs<QString>("auto_download")), std::runtime_error);
    EXPECT_THROW(await(store->metaAs<qint64>("auto_download")), std::runtime_error);

    await(store->setMeta("auto_download", nullptr));
    EXPECT_EQ(await(store->meta("auto_download")), std::nullopt);
    // After deletion meta() gives no value, while readMeta() gives a null Json. Callers of the
    // second cannot distinguish absent from null.
    EXPECT_EQ(await(store->readMeta("auto_download")), Json());
}

TEST_F(StoreTest, VoteSaltIsKeptInTheMetaTable) {
    const QString salt = await(anon_polls::voteSalt(*store));
    EXPECT_EQ(await(store->metaAs<QString>("vote_salt")), salt);
    // The second call must return the stored salt and not make a new one, or values derived from
    // it would no longer match earlier ones.
    EXPECT_EQ(await(anon_polls::voteSalt(*store)), salt);
}

TEST_F(StoreTest, AClosedStoreIgnoresMetaWritesAndFailsEverythingElse) {
    await(store->putFile("f", 1, "bytes"));
    store->close();
    EXPECT_TRUE(store->isClosed());
    // Writes to the meta table after closing are dropped silently, so late ones do no harm. Reads
    // from that table still throw, as the next check shows.
    EXPECT_NO_THROW(await(store->setMeta("reminders", Json::array())));
    EXPECT_NO_THROW(await(store->writeMeta("reminders", nullptr)));

    EXPECT_THROW(await(store->meta("reminders")), docdb::Error);
    EXPECT_THROW(await(store->chats()), docdb::Error);
    EXPECT_THROW(await(store->setLocal(1, Json{{"a", 1}})), docdb::Error);
    EXPECT_THROW(await(store->messagesOf(1)), docdb::Error);
    EXPECT_THROW(put(row("m", 1, "t")), docdb::Error);
    EXPECT_THROW(await(store->search("x")), docdb::Error);
    EXPECT_THROW(await(store->file("f")), docdb::Error);
    EXPECT_THROW(await(store->putFile("g", 1, "bytes")), docdb::Error);
    // The failed write must not leave a blob on disk, since no record would point to it.
    EXPECT_FALSE(QFile::exists(store->blobs()->pathOf("g")));
    EXPECT_THROW(await(store->statuses("2024")), docdb::Error);
}

TEST(StoreOpening, OpenWritesSurviveReopeningAndDestroyRemovesTheFiles) {
    QTemporaryDir dir;
    // The same key storage and store name are passed to both opens, so the second one can read
    // what the first one wrote.
    MemoryKeyValue keys;
    {
        auto store = await(LocalStore::open(keys, dir.path(), "msg_9"));
        EXPECT_NE(store->blobs(), nullptr);
        await(store->setLocal(1, Json{{"pinned", true}}));
        await(store->putMessage(row("m", 1, "2024-01-01T00:00:00.000Z", Json{{"body", "hello"}})));
        await(store->putFile("f", 1, "file bytes"));
        // The store is closed and then destroyed at the end of this block, so the first instance
        // has let go of the database before it is opened again.
        store->close();
    }
    auto store = await(LocalStore::open(keys, dir.path(), "msg_9"));
    EXPECT_EQ(idsOf(await(store->messagesOf(1))), (std::vector<std::string>{"m"}));
    EXPECT_EQ(await(store->file("f")), QByteArray("file bytes"));
    EXPECT_EQ(await(store->chat(1)).value()["local"]["pinned"], true);

    store->destroy();
    EXPECT_TRUE(store->isClosed());
    // The folder was created for this test and nothing else is written there, so an empty listing
    // shows that the database files and the blob folder are both gone.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}
