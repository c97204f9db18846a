/*
 * Checks the document database from two sides: through its calls, and through the bytes it leaves
 * in its log file. The log is a header line followed by one line per write, either plain JSON or
 * sealed by a codec, and a later line for a key replaces an earlier one. A typical test writes in
 * an inner scope so that the database closes, inspects or damages the file through the fixture,
 * then opens it again and compares the records. That closing matters, because a path that is
 * already open cannot be opened a second time. Further tests cover searches, key order, rollback,
 * compaction and the line and UTF-8 helpers.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/crypto/crypto.h"
#include "core/store/docdb.h"
#include "core/store/docdb_file.h"
#include "core/store/store_crypt.h"

using docdb::DocDb;
using docdb::Filter;
using docdb::Finder;
using docdb::Key;
using docdb::SortOrder;

namespace {

// Gives each test its own temporary folder, a fixed key and the codec made from it. The members
// are initialised in the order they are declared, so dir must stay before path and key before
// codec.
class DocDbTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // The folders sub/folder do not exist at first, so the tests that begin with an open also rely
    // on it to create them.
    QString path = dir.filePath("sub/folder/test.db");
    QByteArray key = QByteArray(32, '\x11');
    docdb::RecordCodec codec = StoreCrypt::codec(key);

    // Reads from the disk on each call, also while a database is open, so a test can see what a
    // commit has really put in the file.
    QByteArray bytes() const {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    // Splits at line feeds and drops the empty piece after the final one, so the size is the
    // number of lines with the header included. A carriage return would stay in its line.
    QList<QByteArray> lines() const {
        QList<QByteArray> out = bytes().split('\n');
        if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
        return out;
    }
    // Creates the folder too, since a test may write the file before any database has been opened
    // there.
    void writeBytes(const QByteArray& data) const {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(data);
    }
    // Adds the line break itself and expects the file to end in one already, or the new text would
    // join the last line.
    void appendLine(const QByteArray& line) const {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Append);
        f.write(line + "\n");
    }
    Json openLine(const QByteArray& line) const { return docdb::decodeLine(codec, line); }
};

// Keeps the order of the records but turns keys into text, so an integer key 1 and a text key "1"
// look alike in the result.
std::vector<QString> keysOf(const std::vector<docdb::Record>& records) {
    std::vector<QString> out;
    for (const auto& r : records) out.push_back(r.key.toString());
    return out;
}

}  // namespace

TEST_F(DocDbTest, PlainDatabaseWritesHeaderAndRecordLinesInFieldOrder) {
    {
        auto db = DocDb::open(path, std::nullopt);
        db->put("chats", 7, Json{{"b", 1}, {"a", "x"}});
        db->put("messages", "m1", Json{{"at", "2024"}});
        // A removal appends a line of its own and leaves the earlier line for key 7 in place,
        // which is why four lines are expected below.
        db->remove("chats", 7);
    }
    // The value keeps "b" before "a" as it was put, so the comparison also fixes the order of
    // fields within a record.
    const QList<QByteArray> expected = {
        R"({"version":1,"format":1})",
        R"({"key":7,"store":"chats","value":{"b":1,"a":"x"}})",
        R"({"key":"m1","store":"messages","value":{"at":"2024"}})",
        R"({"key":7,"deleted":true,"store":"chats"})",
    };
    EXPECT_EQ(lines(), expected);
    auto db = DocDb::open(path, std::nullopt);
    EXPECT_FALSE(db->exists("chats", 7));
    EXPECT_EQ(db->get("messages", "m1"), (Json{{"at", "2024"}}));
    // A store whose last record is gone is no longer listed, although its lines are still in the
    // log.
    EXPECT_EQ(db->storeNames(), QStringList{"messages"});
}

TEST_F(DocDbTest, SealedDatabaseHeaderAndLinesOpenUnderTheKey) {
    {
        auto db = DocDb::open(path, codec);
        db->put("chats", 1, Json{{"id", 1}});
    }
    const auto all = lines();
    ASSERT_EQ(all.size(), 2);
    // The header stays readable JSON in a sealed file. Just its codec field is sealed, and opening
    // that gives the signature by which a wrong key can be told.
    auto header = json::parse(all[0]);
    ASSERT_TRUE(header);
    std::vector<std::string> fields;
    for (auto it = header->begin(); it != header->end(); ++it) fields.push_back(it.key());
    EXPECT_EQ(fields, (std::vector<std::string>{"version", "format", "codec"}));
    EXPECT_EQ(openLine(QByteArray::fromStdString((*header)["codec"].get<std::string>())),
              (Json{{"signature", "quilvaret-store-1"}}));
    EXPECT_EQ(json::dump(openLine(all[1])), R"({"key":1,"store":"chats","value":{"id":1}})");
    EXPECT_FALSE(all[1].contains("chats"));
}

TEST_F(DocDbTest, ReopenWithSameKeyGivesRecordsAndOtherKeyFailsWithoutChangingTheFile) {
    {
        auto db = DocDb::open(path, codec);
        for (int i = 1; i <= 20; ++i) db->put("messages", QString("m%1").arg(i), Json{{"n", i}});
        db->add("files", Json{{"chat_id", 3}});
    }
    // Taken after the database has closed, to show further down that neither the good opening nor
    // the refused ones wrote anything.
    const QByteArray before = bytes();
    {
        auto db = DocDb::open(path, codec);
        EXPECT_EQ(db->count("messages"), 20);
        EXPECT_EQ(db->get("messages", "m17"), (Json{{"n", 17}}));
        EXPECT_EQ(db->get("files", 1), (Json{{"chat_id", 3}}));
    }
    // A wrong or absent codec has to be refused at the header. If the lines were judged one by one
    // instead, all of them would look damaged, be dropped, and the file compacted to nothing.
    EXPECT_THROW(DocDb::open(path, StoreCrypt::codec(QByteArray(32, '\x22'))), docdb::CodecSignatureError);
    EXPECT_THROW(DocDb::open(path, std::nullopt), docdb::CodecSignatureError);
    EXPECT_EQ(bytes(), before);

    const QString plainPath = dir.filePath("plain.db");
    // The database is a temporary that closes at the end of this statement, which lets the next
    // line open the same path.
    DocDb::open(plainPath, std::nullopt)->put("a", 1, 1);
    EXPECT_THROW(DocDb::open(plainPath, codec), docdb::CodecSignatureError);
}

TEST_F(DocDbTest, LogCountsObsoleteLines) {
    {
        auto db = DocDb::open(path, codec);
        db->put("s", "A", 1);
        db->put("s", "A", 2);
        db->put("s", "B", 3);
        db->remove("s", "B");
        EXPECT_EQ(db->lineCount(), 5);
        // The lines are the header, A=1, A=2, B=3 and the deletion of B. The first A and the put
        // of B are obsolete, while the deletion line itself is not counted.
        EXPECT_EQ(db->obsoleteCount(), 2);
    }
    EXPECT_EQ(lines().size(), 5);
    auto db = DocDb::open(path, codec);
    // Loading has to work the count out again from the lines and arrive at the same number,
    // because compaction depends on it.
    EXPECT_EQ(db->obsoleteCount(), 2);
    EXPECT_EQ(db->lineCount(), 5);
    EXPECT_EQ(db->find("s").size(), 1u);
    EXPECT_EQ(db->get("s", "A"), Json(2));
}

// A log of many lines in no key order, with values replaced and records deleted and put again, reads back
// as it was written: each record's last line decides, and the obsolete lines are counted as they were.
TEST_F(DocDbTest, ALongLogInNoKeyOrderReadsBackAsWritten) {
    std::mt19937 random(5);
    // The kind of key follows from the number alone, so a number drawn again names the same
    // record: 3 gives the integer 3, 4 gives "m4", and 5 gives a text with characters outside
    // ASCII ending in 5.
    const auto keyOf = [](int n) -> Key {
        switch (n % 3) {
            case 0: return Key(n);
            case 1: return Key("m" + std::to_string(n));
            default: return Key(QStringLiteral("\u00e9\U0001F600%1").arg(n));
        }
    };
    // The expected contents. The map sorts by store and then by Key's own order, so the records of
    // a store come out in the order in which find must return them.
    std::map<std::pair<QString, Key>, Json> model;
    qint64 obsolete = 0;
    {
        auto db = DocDb::open(path, codec);
        for (int round = 0; round < 12; ++round) {
            db->transaction([&](docdb::Txn& txn) {
                for (int i = 0; i < 1000; ++i) {
                    const QString store = random() % 4 ? QStringLiteral("messages") : QStringLiteral("chats");
                    const int n = int(random() % 9000);
                    const Key key = keyOf(n);
                    const bool held = model.count({store, key}) > 0;
                    // A removal is drawn only for a record that exists, about one time in eight;
                    // otherwise the record is put, new or replaced.
                    if (held && random() % 8 == 0) {
                        txn.remove(store, key);
                        model.erase({store, key});
                    } else {
                        const Json value{{"n", n}, {"round", round}};
                        txn.put(store, key, value);
                        model[{store, key}] = value;
                    }
                }
            });
        }
        obsolete = db->obsoleteCount();
        // Were no obsolete lines left at this point, comparing the count after reopening would
        // prove little.
        ASSERT_GT(obsolete, 0);
    }
    auto db = DocDb::open(path, codec);
    EXPECT_EQ(db->obsoleteCount(), obsolete);
    for (const QString& store : {QStringLiteral("messages"), QStringLiteral("chats")}) {
        std::vector<std::pair<Key, Json>> want;
        // Picks one store out of the model; the sorted map makes any further sorting needless.
        for (const auto& [where, value] : model)
            if (where.first == store) want.emplace_back(where.second, value);
        const std::vector<docdb::Record> read = db->find(store);
        // Stops the test on a difference in size, since the loop below indexes both lists with the
        // same number.
        ASSERT_EQ(read.size(), want.size()) << store.toStdString();
        for (size_t i = 0; i < read.size(); ++i) {
            ASSERT_EQ(read[i].key, want[i].first) << i;
            ASSERT_EQ(read[i].value, want[i].second) << i;
        }
    }
}

TEST_F(DocDbTest, CompactsAtSixObsoleteLinesNotAtFive) {
    auto db = DocDb::open(path, codec);
    for (int i = 0; i < 4; ++i) db->put("s", i, i);  // header + 4 lines
    // Writes keys 0, 1, 2, 3 and then 0 again, with values 100 to 104. Each put makes one earlier
    // line obsolete, giving 5 obsolete lines among 1 + 4 + 5 = 10.
    for (int i = 0; i < 5; ++i) db->put("s", i % 4, 100 + i);
    EXPECT_EQ(db->obsoleteCount(), 5);
    EXPECT_EQ(db->lineCount(), 10);
    EXPECT_EQ(lines().size(), 10);

    db->put("s", 1, 999);  // obsolete 6 of 11 lines
    // The compacted file holds the header and one line for each of the four live records, hence 5
    // lines and none obsolete.
    EXPECT_EQ(db->obsoleteCount(), 0);
    EXPECT_EQ(db->lineCount(), 5);
    EXPECT_EQ(lines().size(), 5);
    // Compaction works through a second file with a tilde before the name, which must not remain
    // afterwards.
    EXPECT_FALSE(QFile::exists(dir.filePath("sub/folder/~test.db")));
    db.reset();
    auto again = DocDb::open(path, codec);
    EXPECT_EQ(again->get("s", 1), Json(999));
    // Key 0 was written last with i = 4, so 104 has to survive the compaction and not 100.
    EXPECT_EQ(again->get("s", 0), Json(104));
    EXPECT_EQ(again->count("s"), 4);
}

TEST_F(DocDbTest, DamagedLinesAreDroppedAndTheFileCompacted) {
    {
        auto db = DocDb::open(path, codec);
        db->put("s", "keep1", 1);
        db->put("s", "keep2", 2);
    }
    // Lines sealed under this codec are well formed but do not authenticate under the database's
    // key.
    const auto otherKey = StoreCrypt::codec(QByteArray(32, '\x33'));
    appendLine("not base64 at all!");
    appendLine(docdb::encodeLine(otherKey, Json{{"key", "foreign"}, {"store", "s"}, {"value", 3}}));
    // A plain record line in a sealed file would let anyone who can write the file inject records.
    appendLine(R"({"key":"injected","store":"s","value":4})");
    appendLine(R"({"key":"novalue","store":"s"})");
    auto db = DocDb::open(path, codec);
    EXPECT_EQ(keysOf(db->find("s")), (std::vector<QString>{"keep1", "keep2"}));
    // The header and the two good records. The opening has already rewritten the file, without
    // waiting for a later write.
    EXPECT_EQ(lines().size(), 3);
    EXPECT_EQ(db->obsoleteCount(), 0);
}

TEST_F(DocDbTest, InvalidUtf8LinesAreDroppedInTheSecondReading) {
    {
        auto db = DocDb::open(path, std::nullopt);
        db->put("s", 1, "one");
        db->put("s", 2, "two");
    }
    QByteArray data = bytes();
    // Goes in directly after the header, ahead of good records. The line is complete JSON apart
    // from two bytes that never occur in UTF-8, so those bytes alone decide that it is dropped.
    data.insert(data.indexOf('\n') + 1, QByteArray("{\"key\":9,\"store\":\"s\",\"value\":\"\xff\xfe\"}\r\n"));
    writeBytes(data);
    auto db = DocDb::open(path, std::nullopt);
    EXPECT_EQ(keysOf(db->find("s")), (std::vector<QString>{"1", "2"}));
    EXPECT_EQ(lines().size(), 3);
    EXPECT_FALSE(bytes().contains("\xff"));
}

TEST_F(DocDbTest, DamageAtTheTailOfAFileWithInvalidUtf8IsDroppedLikeAnyOtherTailDamage) {
    // One kind of damage: tail is appended to a file with a header and two good records, and opens
    // tells whether the database must recover or refuse.
    struct Case {
        const char* what;
        bool sealed;
        QByteArray tail;
        bool opens;
    };
    // The encoded line carries no line break, so each case below decides for itself where a line
    // ends.
    const QByteArray sealedLine =
        docdb::encodeLine(codec, Json{{"key", "late"}, {"store", "s"}, {"value", 3}});
    const QByteArray plainLine = R"({"key":"late","store":"s","value":3})";
    const Case cases[] = {
        {"sealed: bad bytes, then a cut line", true, "\xff\xfe\n" + sealedLine.left(30), true},
        {"sealed: bad bytes, then a cut line ended by a break", true, "\xff\n" + sealedLine.left(30) + "\n",
         true},
        {"plain: bad bytes, then a cut line", false, "\xc3\x28\n" + plainLine.left(20), true},
        {"plain: a cut line holding bad bytes", false, plainLine.left(20) + "\xff", true},
        // Damage before the tail still fails the strict reading, as it did.
        {"sealed: bad bytes, a cut line, then a good one", true,
         "\xff\n" + sealedLine.left(30) + "\n" + sealedLine + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases alternate between sealed and plain, and a file left by the other kind would be
        // refused for its signature.
        QFile::remove(path);
        const std::optional<docdb::RecordCodec> used = c.sealed ? std::optional(codec) : std::nullopt;
        {
            auto db = DocDb::open(path, used);
            db->put("s", 1, "one");
            db->put("s", 2, "two");
        }
        // The present contents are read in full before writeBytes truncates the file, because the
        // argument is evaluated first.
        writeBytes(bytes() + c.tail);
        const QByteArray before = bytes();
        // A refused opening must leave the file untouched, so that nothing is lost from a file
        // whose damage is not confined to its end.
        if (!c.opens) {
            EXPECT_THROW(DocDb::open(path, used), docdb::FormatError);
            EXPECT_EQ(bytes(), before);
            continue;
        }
        auto db = DocDb::open(path, used);
        EXPECT_EQ(keysOf(db->find("s")), (std::vector<QString>{"1", "2"}));
        // The header and two records remain: opening has removed the damaged tail from the file
        // itself, not merely skipped it in memory.
        EXPECT_EQ(lines().size(), 3);
        // The next commit is appended, so the repaired file has to end in a line break for it to
        // start a line of its own.
        EXPECT_TRUE(bytes().endsWith('\n'));
    }
}

TEST_F(DocDbTest, ALastLineWithoutALineBreakIsClosedSoTheNextCommitCannotJoinIt) {
    for (const bool sealed : {true, false}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        QFile::remove(path);
        const std::optional<docdb::RecordCodec> used = sealed ? std::optional(codec) : std::nullopt;
        {
            auto db = DocDb::open(path, used);
            db->put("s", "first", 1);
            db->put("s", "second", 2);
        }
        QByteArray data = bytes();
        // Removes just the final line feed. The last record is still complete and must be kept,
        // unlike a line that was cut.
        data.chop(1);
        writeBytes(data);
        {
            auto db = DocDb::open(path, used);
            EXPECT_EQ(db->get("s", "second"), Json(2));
            // Appended directly, this record would share a line with "second" and neither could be
            // read. The reopening below therefore looks for both.
            db->put("s", "third", 3);
        }
        auto db = DocDb::open(path, used);
        EXPECT_EQ(keysOf(db->find("s")), (std::vector<QString>{"first", "second", "third"}));
        EXPECT_EQ(lines().size(), 4);
        EXPECT_EQ(db->lineCount(), 4);
    }
}

// The child fills its file-size limit in the middle of a commit's lines; what it reports saved must come
// back, and nothing of the commit that failed.
TEST_F(DocDbTest, ACommitCutShortByTheFileSizeLimitLeavesNothingBehind) {
    // One bit for each thing the child saw, combined into its exit status. The expected result is
    // 1 + 2 + 4 = 7, with the bit for a later failure clear.
    enum : int { FirstSaved = 1, CutCommitFailed = 2, LaterSaved = 4, LaterStillFailing = 8 };
    for (const bool sealed : {true, false}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        QFile::remove(path);
        const std::optional<docdb::RecordCodec> used = sealed ? std::optional(codec) : std::nullopt;
        // The file-size limit belongs to a process, so lowering it in a child leaves the test
        // program's own writes alone.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // A failed expectation in here would be recorded in the child's memory and lost, so
        // outcomes travel as bits. The outer catch and the immediate exit keep the child from
        // going on into the other tests.
        if (child == 0) {
            // Past the limit a write fails with EFBIG instead of ending the process.
            ::signal(SIGXFSZ, SIG_IGN);
            int outcome = 0;
            try {
                auto db = DocDb::open(path, used);
                db->put("s", "first", "saved before the limit");
                outcome |= FirstSaved;
                // The limit is set relative to the size the file has now, which works for sealed
                // and plain lines although their lengths differ.
                const qint64 size = QFileInfo(path).size();
                rlimit limit{};
                ::getrlimit(RLIMIT_FSIZE, &limit);
                // Remembers the soft limit. Just that one is lowered, so the child is still
                // allowed to raise it again.
                const rlim_t unlimited = limit.rlim_cur;
                // Room for the commit's first line and part of its second.
                limit.rlim_cur = rlim_t(size + 300);
                ::setrlimit(RLIMIT_FSIZE, &limit);
                try {
                    db->transaction([](docdb::Txn& t) {
                        t.put("s", "cut1", "fits");
                        // With 4000 characters this line cannot fit in the 300 bytes left, so the
                        // write stops in the middle of the commit.
                        t.put("s", "cut2", std::string(4000, 'x'));
                    });
                } catch (const docdb::Error&) {
                    outcome |= CutCommitFailed;
                }
                limit.rlim_cur = unlimited;
                ::setrlimit(RLIMIT_FSIZE, &limit);
                try {
                    // With the limit lifted, the same open database must accept writes again.
                    // Remains of the failed commit would stand in front of this line and spoil it.
                    db->put("s", "later", "saved after the failure");
                    outcome |= LaterSaved;
                } catch (const docdb::Error&) {
                    outcome |= LaterStillFailing;
                }
            } catch (...) {
            }
            ::_exit(outcome);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The exact value matters: a missing bit would mean that the child never reached the
        // situation being tested.
        ASSERT_EQ(WEXITSTATUS(status), FirstSaved | CutCommitFailed | LaterSaved);
        auto db = DocDb::open(path, used);
        EXPECT_EQ(db->get("s", "first"), Json("saved before the limit"));
        EXPECT_EQ(db->get("s", "later"), Json("saved after the failure"));
        EXPECT_FALSE(db->exists("s", "cut1"));
        EXPECT_FALSE(db->exists("s", "cut2"));
        // The header, "first" and "later"; no part of the cut commit takes up a line.
        EXPECT_EQ(lines().size(), 3);
        EXPECT_TRUE(bytes().endsWith('\n'));
    }
}

// A power cut or a full disk can leave any first part of a commit's append in the file: every reopening
// holds the whole transaction or nothing of it, and every commit before it.
TEST_F(DocDbTest, ATransactionCutAtAnyByteOfItsLinesLoadsWholeOrNotAtAll) {
    // Takes every record of every store as one JSON object, by store name and then key text, so
    // two states of the database compare in one step.
    const auto contents = [](DocDb& db) {
        Json all = Json::object();
        for (const QString& store : db.storeNames()) {
            for (const auto& r : db.find(store)) all[store.toStdString()][r.key.toString().toStdString()] = r.value;
        }
        return all;
    };
    for (const bool sealed : {true, false}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        QFile::remove(path);
        const std::optional<docdb::RecordCodec> used = sealed ? std::optional(codec) : std::nullopt;
        Json before, after;
        qint64 committed = 0;
        {
            auto db = DocDb::open(path, used);
            db->put("chats", 1, Json{{"messages", 1}});
            db->transaction([](docdb::Txn& t) {
                t.put("messages", "m1", Json{{"chat", 1}, {"text", "earlier"}});
                t.add("files", Json{{"chat", 1}});
            });
            before = contents(*db);
            // The file's size with the earlier commits complete. The cuts start here, where
            // nothing of the last transaction is in the file yet.
            committed = QFileInfo(path).size();
            // A message row and the chat line that counts it, a deletion and an added record.
            db->transaction([](docdb::Txn& t) {
                t.put("messages", "m2", Json{{"chat", 1}, {"text", "later"}});
                t.put("chats", 1, Json{{"messages", 2}});
                t.remove("messages", "m1");
                t.add("files", Json{{"chat", 1}});
            });
            after = contents(*db);
        }
        const QByteArray whole = bytes();
        // Sealed lines cannot be compared as text, so the markers are checked in the plain file.
        if (!sealed) {
            // Every line of a transaction but its last says that more follow.
            const QList<QByteArray> all = lines();
            // One header, one line for the single put, two for the first transaction and four for
            // the second: 8 lines, with the second transaction at indexes 4 to 7.
            ASSERT_EQ(all.size(), 8);
            EXPECT_EQ(all[2], R"({"key":"m1","store":"messages","value":{"chat":1,"text":"earlier"},"more":true})");
            EXPECT_EQ(all[3], R"({"key":1,"store":"files","value":{"chat":1}})");
            EXPECT_EQ(all[6], R"({"key":"m1","deleted":true,"store":"messages","more":true})");
            EXPECT_EQ(all[4], R"({"key":"m2","store":"messages","value":{"chat":1,"text":"later"},"more":true})");
            EXPECT_EQ(all[7], R"({"key":2,"store":"files","value":{"chat":1}})");
        }
        // Tries each length from no byte of the transaction up to all of them, so cuts fall inside
        // lines, right after a line break and before the last one.
        for (qint64 cut = committed; cut <= whole.size(); ++cut) {
            SCOPED_TRACE(cut);
            writeBytes(whole.left(cut));
            // The last line is whole once only its line break is missing.
            const bool complete = cut >= whole.size() - 1;
            // The first opening may repair the file; the second shows that the repaired file loads
            // with the same contents.
            for (const int opening : {1, 2}) {
                SCOPED_TRACE(opening);
                auto db = DocDb::open(path, used);
                ASSERT_EQ(contents(*db), complete ? after : before);
                if (opening == 2) {
                    // Adding also shows that the last key is right. With the transaction complete,
                    // files holds 1 and 2, so 3 follows; with it dropped, key 2 must be free
                    // again. The record added here is gone at the next cut, when the file is
                    // written anew.
                    EXPECT_EQ(db->add("files", 0).toInt(), complete ? 3 : 2);
                }
            }
        }
    }
}

// A transaction's lines may reach past the pieces the file is read in.
TEST_F(DocDbTest, ATransactionLongerThanAReadingPieceIsCutAsOne) {
    constexpr int kRows = 1200;
    {
        auto db = DocDb::open(path, codec);
        db->put("s", "earlier", 1);
        db->transaction([](docdb::Txn& t) {
            // 1200 values of 1000 characters make well over the 1 MiB asserted below, all in one
            // transaction.
            for (int i = 0; i < kRows; ++i) t.put("s", i, std::string(1000, char('a' + i % 26)));
        });
    }
    const QByteArray whole = bytes();
    ASSERT_GT(whole.size(), 1 << 20);
    // Two bytes less takes the line break and the last character of the final line. That one
    // broken line must undo all 1200 rows and leave just "earlier", so the count is 1 and not
    // 1201.
    for (const qint64 cut : {qint64(whole.size() - 2), qint64(whole.size())}) {
        writeBytes(whole.left(cut));
        auto db = DocDb::open(path, codec);
        EXPECT_EQ(db->get("s", "earlier"), Json(1));
        EXPECT_EQ(db->count("s"), cut == whole.size() ? kRows + 1 : 1);
    }
}

TEST_F(DocDbTest, ReadingHandlesLineBreaksReservedShapesAndLaterHeaders) {
    // Lines end here in a carriage return with a line feed, a carriage return alone, and a line
    // feed alone. The third record follows a second header.
    writeBytes(
        "{\"version\":1,\"format\":1}\r\n"
        "{\"key\":1,\"store\":\"s\",\"value\":{\"@\":{\"@x\":1}}}\r"
        "{\"key\":2,\"store\":\"s\",\"value\":{\"@Blob\":\"AAEC\"}}\n"
        "{\"version\":2,\"format\":1}\n"
        "{\"key\":3,\"store\":\"s\",\"value\":[{\"@Timestamp\":\"2024-01-02T03:04:05.000Z\"},{\"@other\":1}]}\n");
    auto db = DocDb::open(path, std::nullopt);
    // The later header's version replaces the first one, and the records on both sides of it are
    // kept.
    EXPECT_EQ(db->version(), 2);
    // An object under "@" is unwrapped, which is how a record can have a field of its own whose
    // name begins with that sign.
    EXPECT_EQ(db->get("s", 1), (Json{{"@x", 1}}));
    EXPECT_EQ(db->get("s", 2), Json::binary({0, 1, 2}));
    // A timestamp reads as its text, while an object with an unknown name after the sign stays as
    // it is.
    EXPECT_EQ(db->get("s", 3), Json::parse(R"(["2024-01-02T03:04:05.000Z",{"@other":1}])"));
    EXPECT_EQ(db->lineCount(), 5);

    db->put("s", 4, Json{{"outer", Json{{"@y", Json::binary({255})}}}});
    // Writing reverses the reading above: the object with the field "@y" is wrapped in "@", and
    // the single byte 255 becomes "/w==" under "@Blob".
    EXPECT_EQ(lines().last(), R"({"key":4,"store":"s","value":{"outer":{"@":{"@y":{"@Blob":"/w=="}}}}})");
    db.reset();
    EXPECT_EQ(DocDb::open(path, std::nullopt)->get("s", 4), (Json{{"outer", Json{{"@y", Json::binary({255})}}}}));
}

TEST_F(DocDbTest, RecoversAnInterruptedCompaction) {
    {
        auto db = DocDb::open(path, codec);
        db->put("s", 1, "kept");
    }
    // Leaves the state of a compaction that stopped before its new file got the real name: just
    // the file with the tilde exists.
    QFile::rename(path, dir.filePath("sub/folder/~test.db"));
    auto db = DocDb::open(path, codec);
    EXPECT_EQ(db->get("s", 1), Json("kept"));
    EXPECT_FALSE(QFile::exists(dir.filePath("sub/folder/~test.db")));
}

TEST_F(DocDbTest, FindsFilterSortAndLimit) {
    auto db = DocDb::open(path, std::nullopt);
    // Put in reverse key order, so results in key order cannot come from the order of writing.
    // Record b has no "at", and a has a number there and a chat of 1.0, for the comparisons across
    // kinds.
    db->transaction([](docdb::Txn& t) {
        t.put("m", "e", Json{{"chat", 1}, {"at", "2024-03"}});
        t.put("m", "d", Json{{"chat", 1}, {"at", "2024-01"}});
        t.put("m", "c", Json{{"chat", 2}, {"at", "2024-01"}});
        t.put("m", "b", Json{{"chat", 1}});
        t.put("m", "a", Json{{"chat", 1.0}, {"at", 5}});
    });
    auto find = [&](Finder f) { return keysOf(db->find("m", f)); };
    using V = std::vector<QString>;
    EXPECT_EQ(find({}), (V{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(find({.filter = Filter::equals("chat", 1)}), (V{"a", "b", "d", "e"}));
    // A text bound matches texts only: a with its number and b without the field are both left
    // out, where sorting would still give them a place.
    EXPECT_EQ(find({.filter = Filter::lessThan("at", "2024-02")}), (V{"c", "d"}));
    EXPECT_EQ(find({.filter = Filter::lessThan("at", 6)}), (V{"a"}));
    EXPECT_EQ(find({.filter = Filter::all({Filter::equals("chat", 1), Filter::lessThan("at", "2024-02")})}), (V{"d"}));
    EXPECT_EQ(find({.filter = Filter::custom([](const Key& k, const Json&) { return k.utf8() > "c"; })}), (V{"d", "e"}));
    // Ascending order puts a missing field first, then numbers, then texts. Records c and d have
    // equal times and follow their keys.
    EXPECT_EQ(find({.sortOrders = {{"at", true}}}), (V{"b", "a", "c", "d", "e"}));
    // Descending reverses the values but not the ties, so c still comes before d.
    EXPECT_EQ(find({.sortOrders = {{"at", false}}}), (V{"e", "c", "d", "a", "b"}));
    EXPECT_EQ(find({.filter = Filter::equals("chat", 1), .sortOrders = {{"at", false}}, .limit = 2}), (V{"e", "d"}));
    EXPECT_EQ(db->findFirst("m", {.sortOrders = {{"at", false}}})->key.toString(), "e");
    EXPECT_EQ(db->count("m", Filter::equals("chat", 1)), 4);
    // Numbers compare by value whatever their type, so an unsigned 2 finds the chat stored as a
    // signed 2.
    EXPECT_EQ(find({.filter = Filter::equals("chat", std::uint64_t(2))}), (V{"c"}));
    EXPECT_EQ(find({.filter = Filter::equals("at", "2024-01")}), (V{"c", "d"}));
    EXPECT_EQ(find({.filter = Filter::equals("at", 5.0)}), (V{"a"}));
    EXPECT_EQ(db->removeWhere("m", Filter::equals("chat", 2)), 1);
    EXPECT_EQ(db->count("m"), 4);
    // Finds after writes see them; ties of a sort keep key order, within the limit too.
    db->put("m", "f", Json{{"chat", 1}, {"at", "2024-01"}});
    // Moves d from chat 1 to chat 3. A search for chat 1 that still used earlier results would
    // return it.
    db->put("m", "d", Json{{"chat", 3}, {"at", "2024-01"}});
    EXPECT_EQ(find({.filter = Filter::equals("chat", 1)}), (V{"a", "b", "e", "f"}));
    // The full ascending order is now b, a, d, f, e. The limit falls between the tied d and f, and
    // the smaller key has to be the one kept.
    EXPECT_EQ(find({.sortOrders = {{"at", true}}, .limit = 3}), (V{"b", "a", "d"}));
    EXPECT_EQ(find({.sortOrders = {{"at", false}}, .limit = 3}), (V{"e", "d", "f"}));
    db->remove("m", "e");
    EXPECT_EQ(find({.sortOrders = {{"at", false}}, .limit = 1}), (V{"d"}));
    EXPECT_THROW(db->transaction([](docdb::Txn& t) {
        t.put("m", "g", Json{{"chat", 1}});
        throw std::runtime_error("undone");
    }), std::runtime_error);
    // Record g was put in the transaction that threw, so a search must not find it although its
    // chat matches.
    EXPECT_EQ(find({.filter = Filter::equals("chat", 1)}), (V{"a", "b", "f"}));
}

// Times in the program's own form, held as numbers, sort and compare among other texts as texts.
TEST_F(DocDbTest, TimesSortAndFilterAmongOtherTextsAsTexts) {
    auto db = DocDb::open(path, std::nullopt);
    db->transaction([](docdb::Txn& t) {
        t.put("m", "a", Json{{"at", "2026-03-04T05:06:07.089Z"}});
        t.put("m", "b", Json{{"at", "2026-03-04T05:06:07Z"}});
        t.put("m", "c", Json{{"at", "2026-03-04T05:06:07.100Z"}});
        t.put("m", "d", Json{{"at", "2026-03-04T05:06:07.089+01:00"}});
        t.put("m", "e", Json{{"at", "2025-12-31T23:59:59.999Z"}});
        t.put("m", "f", Json{{"at", "2026-03-04T05:06:07.089Z"}});
    });
    using V = std::vector<QString>;
    for (int reopened = 0; reopened < 2; ++reopened) {
        // Compared as text, d comes before a because '+' sorts before 'Z', and b comes last
        // because its 'Z' stands where the others have '.'. Comparing moments in time would give
        // another order.
        EXPECT_EQ(keysOf(db->find("m", {.sortOrders = {{"at", true}}})), (V{"e", "d", "a", "f", "c", "b"}));
        EXPECT_EQ(keysOf(db->find("m", {.sortOrders = {{"at", false}}, .limit = 2})), (V{"b", "c"}));
        EXPECT_EQ(keysOf(db->find("m", {.filter = Filter::equals("at", "2026-03-04T05:06:07.089Z")})), (V{"a", "f"}));
        // The bound is not a complete time, yet ".089" sorts below ".09" and ".100" above it, so c
        // is left out.
        EXPECT_EQ(keysOf(db->find("m", {.filter = Filter::lessThan("at", "2026-03-04T05:06:07.09")})), (V{"a", "d", "e", "f"}));
        EXPECT_EQ(db->get("m", "c"), (Json{{"at", "2026-03-04T05:06:07.100Z"}}));
        // The database is closed first, since the path cannot be opened twice. The second pass
        // then repeats the checks on records loaded from the file.
        db.reset();
        db = DocDb::open(path, std::nullopt);
    }
    EXPECT_TRUE(bytes().contains(R"("at":"2026-03-04T05:06:07.089Z")")) << "the file holds the text";
}

// A filter that names its fields sees only those of each record; one that does not sees the whole record.
TEST_F(DocDbTest, FiltersSeeTheFieldsTheyName) {
    auto db = DocDb::open(path, codec);
    db->transaction([](docdb::Txn& t) {
        t.put("m", "a", Json{{"chat", 1}, {"body", "lunch"}, {"at", "2024-01"}});
        t.put("m", "b", Json{{"body", "dinner"}, {"other", {{"body", "x"}}}});
        // This record is an array, so it has no fields to pick from; a filter with named fields
        // gets an empty object for it.
        t.put("m", "c", Json::array({"body"}));
    });
    std::vector<Json> seen;
    // Notes each value it is shown, in the order of the search, and accepts those with a "body" at
    // the top level.
    auto look = [&](const Key&, const Json& value) {
        seen.push_back(value);
        return json::find(value, "body") != nullptr;
    };
    EXPECT_EQ(db->count("m", Filter::custom({"body", "chat"}, look)), 2);
    // The "body" nested in "other" does not appear, as the names refer to top-level fields. Record
    // a loses its "at", which was not named.
    const std::vector<Json> projected{{{"body", "lunch"}, {"chat", 1}}, {{"body", "dinner"}}, Json::object()};
    EXPECT_EQ(seen, projected);
    seen.clear();
    EXPECT_EQ(db->count("m", Filter::all({Filter::custom({"body"}, look), Filter::equals("chat", 1)})), 1);
    // Combining filters joins their field names: the custom filter named just "body" but is also
    // shown "chat", which the other one needs.
    EXPECT_EQ(seen.front(), (Json{{"body", "lunch"}, {"chat", 1}}));
    seen.clear();
    EXPECT_EQ(db->count("m", Filter::custom(look)), 2);
    EXPECT_EQ(seen.back(), Json::array({"body"}));
}

TEST_F(DocDbTest, KeysOrderIntegersNumericallyAndTextsByUtf16Units) {
    auto db = DocDb::open(path, std::nullopt);
    const QString high = QString::fromUtf8("\xef\xbf\xbd");          // U+FFFD
    const QString supplementary = QString::fromUtf8("\xf0\x9f\x98\x80");  // U+1F600, a surrogate pair
    // Put in mixed order, with integers and texts in one store.
    for (const Key& k : {Key(10), Key(-2), Key(9), Key(high), Key(supplementary), Key("b"), Key("B")}) db->put("s", k, 0);
    // Integers come first and by value, so 9 is before 10. The pair for U+1F600 begins with the
    // unit 0xD83D, which is below 0xFFFD; comparing UTF-8 bytes would put those two the other way
    // round.
    EXPECT_EQ(keysOf(db->find("s")), (std::vector<QString>{"-2", "9", "10", "B", "b", supplementary, high}));
    EXPECT_EQ(docdb::compareUtf16("\xf0\x9f\x98\x80", "\xef\xbf\xbd"), std::strong_ordering::less);
}

TEST_F(DocDbTest, AddUsesTheLastIntegerKeyAndSkipsKeysInUse) {
    {
        auto db = DocDb::open(path, std::nullopt);
        db->put("s", 5, "five");
        db->remove("s", 5);  // a deleted key still raises the last key when loaded
    }
    auto db = DocDb::open(path, std::nullopt);
    db->put("s", 6, "taken");
    // The put of 6 raised the last key above the 5 from the loaded deletion, so the adds go on
    // with 7 and then 8.
    EXPECT_EQ(db->add("s", "new").toInt(), 7);
    EXPECT_EQ(db->add("s", "next").toInt(), 8);
    // Each store counts for itself and begins at 1.
    EXPECT_EQ(db->add("other", "x").toInt(), 1);
}

TEST_F(DocDbTest, FailedTransactionLeavesMemoryAndFileAsTheyWere) {
    auto db = DocDb::open(path, codec);
    db->put("s", 1, "one");
    const QByteArray before = bytes();
    EXPECT_THROW(db->transaction([](docdb::Txn& t) {
        t.put("s", 1, "changed");
        t.put("s", 2, "two");
        t.remove("s", 1);
        // Inside the transaction, reads already show its own writes: key 1 is gone and key 2 is
        // there, though nothing has been committed.
        EXPECT_FALSE(t.exists("s", 1));
        EXPECT_EQ(t.get("s", 2), Json("two"));
        t.add("s", "added");
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(db->get("s", 1), Json("one"));
    EXPECT_FALSE(db->exists("s", 2));
    // The last integer key is rolled back as well. It is 1 again after the failure, so the new
    // record gets 2.
    EXPECT_EQ(db->add("s", "x").toInt(), 2);
    // The add just above has appended a line, so only the part that existed before can be
    // compared.
    EXPECT_EQ(bytes().left(before.size()), before);
    // A record added and removed again in one transaction writes nothing.
    const qint64 lineCount = db->lineCount();
    db->transaction([](docdb::Txn& t) {
        t.put("s", "tmp", 1);
        t.remove("s", "tmp");
    });
    EXPECT_EQ(db->lineCount(), lineCount);
}

// The count of writes moves with every kind of write, a failed one too, and never with a read.
TEST_F(DocDbTest, TheWriteCountMovesWithEveryWriteAndNoRead) {
    auto db = DocDb::open(path, codec);
    db->put("s", 1, "one");
    // An action and whether it must move the count. The actions run in order on one database, so
    // the removal of key 2 meets the record put just before it.
    struct Case {
        const char* what;
        std::function<void(DocDb&)> act;
        bool moves;
    };
    const std::vector<Case> cases = {
        {"put", [](DocDb& d) { d.put("s", 2, "two"); }, true},
        {"remove", [](DocDb& d) { d.remove("s", 2); }, true},
        {"add", [](DocDb& d) { d.add("s", "added"); }, true},
        {"remove where", [](DocDb& d) { d.removeWhere("s", Filter::equals("none", 1)); }, true},
        {"transaction", [](DocDb& d) { d.transaction([](docdb::Txn& t) { t.put("s", 3, "three"); }); }, true},
        {"failed transaction",
         [](DocDb& d) {
             // The exception is caught here so that the loop can go on to compare the count after
             // the rollback.
             try {
                 d.transaction([](docdb::Txn& t) {
                     t.put("s", 4, "four");
                     throw std::runtime_error("stop");
                 });
             } catch (const std::runtime_error&) {
             }
         },
         true},
        {"get", [](DocDb& d) { (void)d.get("s", 1); }, false},
        {"find", [](DocDb& d) { (void)d.find("s"); }, false},
        {"count", [](DocDb& d) { (void)d.count("s"); }, false},
    };
    for (const Case& c : cases) {
        const quint64 before = db->writes();
        c.act(*db);
        // Asks whether the count differs, not by how much. Removing where nothing matches is
        // expected to move it too.
        EXPECT_EQ(db->writes() != before, c.moves) << c.what;
    }
}

// Thumbnails stay in the file: every way of reading a record gives it whole, before and after the records
// are written again, compacted, rolled back and reopened.
TEST_F(DocDbTest, LargeTextsLeftOnDiskReadBackWholeEveryWay) {
    // Names "th" as a field that may stay on disk, with a size of 64; the thumbnails below are all
    // longer than that.
    const docdb::OnDiskFields onDisk{{"th"}, 64};
    // Photo i has a thumbnail of 100 + i characters, all the same letter, so a mix-up between
    // records shows in length and content. It appears at the top level and again inside "media".
    const auto photo = [](int i) {
        const std::string thumb(100 + i, char('a' + i));
        return Json{{"kind", "image"}, {"at", i}, {"th", thumb}, {"media", {{"name", "p" + std::to_string(i)}, {"th", thumb}}}};
    };
    const Json text = {{"kind", "text"}, {"at", 0}, {"body", "hello"}};
    // Expects photos 1 up to the given number and the text record at key 100, and reads them by
    // key, by filter, through custom filters and by a sort.
    const auto check = [&](DocDb& db, int photos) {
        for (int i = 1; i <= photos; ++i) EXPECT_EQ(db.get("m", i), photo(i)) << i;
        EXPECT_EQ(db.get("m", 100), text);
        const auto images = db.find("m", {Filter::equals("kind", "image"), {{"at", false}}, std::nullopt});
        ASSERT_EQ(images.size(), size_t(photos));
        EXPECT_EQ(images.front().value, photo(photos));
        // Photo 1's thumbnail has exactly 101 characters and fails the test, so one photo fewer is
        // counted. A filter given something other than the real text would count wrongly.
        EXPECT_EQ(db.count("m", Filter::custom({"media"}, [](const Key&, const Json& r) {
                      return r.contains("media") && r["media"]["th"].get<std::string>().size() > 101;
                  })),
                  photos - 1);
        EXPECT_EQ(db.count("m", Filter::custom([](const Key&, const Json& r) { return r.contains("media"); })), photos);
        // The letters rise with the number, so the last photo sorts highest; the text record has
        // no thumbnail and comes after all photos.
        const auto byThumb = db.find("m", {std::nullopt, {{"th", false}}, 1});
        ASSERT_EQ(byThumb.size(), 1u);
        EXPECT_EQ(byThumb.front().value, photo(photos)) << "a sort on a field with a part on disk reads it";
    };
    {
        auto db = DocDb::open(path, codec, onDisk);
        db->transaction([&](docdb::Txn& t) {
            for (int i = 1; i <= 3; ++i) t.put("m", i, photo(i));
            t.put("m", 100, text);
        });
        check(*db, 3);
    }
    auto db = DocDb::open(path, codec, onDisk);
    check(*db, 3);
    // A failed transaction puts back what the records held; a later one writes them again.
    EXPECT_THROW(db->transaction([&](docdb::Txn& t) {
        t.put("m", 1, text);
        t.remove("m", 2);
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    check(*db, 3);
    db->put("m", 4, photo(4));
    int rounds = 0;
    // Replaces one record until compaction has cleared the obsolete lines. The bound of ten rounds
    // keeps the loop from running on if that never happens.
    do {
        db->put("m", 100, text);
    } while (db->obsoleteCount() > 0 && ++rounds < 10);
    EXPECT_EQ(db->obsoleteCount(), 0) << "compacted";
    check(*db, 4);
    auto copy = DocDb::open(dir.filePath("copy.db"), std::nullopt);
    // The target leaves nothing on disk and has no codec, so the copy has to carry the complete
    // thumbnails, not references into the first file.
    DocDb::copyStores(*db, *copy, {"m"});
    EXPECT_EQ(copy->get("m", 4), photo(4));
    db.reset();
    db = DocDb::open(path, codec, onDisk);
    check(*db, 4);
    db.reset();

    // The records are read from the file indeed: a line swapped for another record's under the open
    // database fails the read rather than giving the wrong thumbnail.
    db = DocDb::open(path, codec, onDisk);
    QList<QByteArray> held = lines();
    int first = -1, second = -1;
    // Starts at 1 to skip the header, and finds the lines by their decoded keys, so the test does
    // not depend on the order compaction wrote them in.
    for (int i = 1; i < held.size(); ++i) {
        const Json record = openLine(held[i]);
        if (record["key"] == 1) first = i;
        if (record["key"] == 2) second = i;
    }
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    // Both lines are still sealed under the right key, so decoding alone would not notice the
    // exchange.
    std::swap(held[first], held[second]);
    writeBytes(held.join('\n') + '\n');
    EXPECT_THROW(db->get("m", 1), docdb::Error);
    EXPECT_EQ(db->get("m", 100), text) << "records held whole are read from memory";
}

TEST_F(DocDbTest, CopiesStoresBetweenDatabasesKeepingKeys) {
    auto from = DocDb::open(dir.filePath("a.db"), std::nullopt);
    from->put("chats", 4, Json{{"id", 4}});
    from->put("meta", "name", "x");
    from->put("files", "f", 1);
    auto into = DocDb::open(dir.filePath("b.db"), codec);
    DocDb::copyStores(*from, *into, {"chats", "meta"});
    EXPECT_EQ(into->storeNames(), (QStringList{"chats", "meta"}));
    EXPECT_EQ(into->get("chats", 4), (Json{{"id", 4}}));
    // The header and the two copied records; "files" was not asked for and stays behind.
    EXPECT_EQ(into->lineCount(), 3);
}

TEST_F(DocDbTest, DeleteFileClosesTheOpenDatabase) {
    auto db = DocDb::open(path, std::nullopt);
    EXPECT_THROW(DocDb::open(path, std::nullopt), docdb::Error);
    // Works from the path alone, while another part of the program still holds the open database.
    DocDb::deleteFile(path);
    EXPECT_FALSE(db->isOpen());
    EXPECT_FALSE(QFile::exists(path));
    // The object outlives its file, and a write through it has to fail.
    EXPECT_THROW(db->put("s", 1, 1), docdb::Error);
}

TEST_F(DocDbTest, RecordDecodingFailuresNameOnlyTheirKind) {
    // Returns the message of the failure, or "opened" if the line decodes, which matches none of
    // the expected texts.
    const auto failure = [&](const QByteArray& line) {
        try {
            docdb::decodeLine(codec, line);
        } catch (const docdb::FormatError& e) {
            return std::string(e.what());
        }
        return std::string("opened");
    };
    EXPECT_EQ(failure("%%%"), "not a sealed record: base64");
    // Each input here gets one step further than the one before: valid base64 that is too short,
    // then a sealed text under another key, then the right key around text that is not JSON.
    EXPECT_EQ(failure(QByteArray(20, 'a').toBase64()), "not a sealed record: too short");
    EXPECT_EQ(failure(crypto::aesGcmSeal(QByteArray(32, 1), "{}").toBase64()), "not a sealed record: authentication");
    EXPECT_EQ(failure(crypto::aesGcmSeal(key, "{oops").toBase64()), "not a sealed record: json");
}

TEST(DocDbFile, SplitsLinesAtLineFeedsCarriageReturnsAndBoth) {
    using V = std::vector<QByteArray>;
    // The pieces are views, so they are copied before being collected.
    auto split = [](const char* text) {
        V out;
        for (auto view : docdb::file::splitLines(text)) out.push_back(view.toByteArray());
        return out;
    };
    // A carriage return followed by a line feed counts as one break, and the break at the end does
    // not open an empty last line.
    EXPECT_EQ(split("a\r\nb\rc\nd\n"), (V{"a", "b", "c", "d"}));
    EXPECT_EQ(split("a\n\nb"), (V{"a", "", "b"}));
    EXPECT_TRUE(docdb::file::isValidUtf8("plain ascii text, longer than eight bytes \xc3\xa9"));
    // In turn: an overlong form, an encoded surrogate, a value above U+10FFFF and a three-byte
    // character cut after two bytes.
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "abc\xe2\x82"}) {
        EXPECT_FALSE(docdb::file::isValidUtf8(bad)) << bad;
    }
}
