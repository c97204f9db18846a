// Anonymous vote keys (with the shared first creation of the vote salt) and safety codes.
#include <QCoro/QCoroTimer>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <chrono>

#include "support/await.h"
#include "core/chat/anon_polls.h"
#include "core/crypto/safety_code.h"

namespace {

// A meta table whose reads and writes take a moment, so concurrent callers really overlap.
class SlowMeta : public anon_polls::VoteSaltStore {
public:
    QCoro::Task<Json> readMeta(QString name) override {
        // Counted before the wait, so a second caller that overlaps the first would show up in
        // reads even while the first is still waiting.
        ++reads;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (failReads) throw std::runtime_error("database failed");
        // A name that was never written gives a null Json, which is how a first run without a salt
        // looks.
        co_return values.value(name, Json());
    }
    QCoro::Task<void> writeMeta(QString name, Json value) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        ++writes;
        values.insert(name, value);
    }

    QMap<QString, Json> values;
    int reads = 0;
    int writes = 0;
    bool failReads = false;
};

// All three tasks are created before the first is awaited. QCoro tasks start running when called,
// so they overlap inside the slow meta table; awaiting each call in place would run them one after
// another and prove nothing about sharing. Two use the same voter and the third another.
QCoro::Task<QStringList> threeKeysAtOnce(SlowMeta& meta) {
    auto a = anon_polls::anonVoteKey(meta, "m-1", "me");
    auto b = anon_polls::anonVoteKey(meta, "m-1", "me");
    auto c = anon_polls::anonVoteKey(meta, "m-1", "42");
    QStringList keys;
    keys << co_await std::move(a) << co_await std::move(b) << co_await std::move(c);
    co_return keys;
}

TEST(AnonVoteKey, ConcurrentFirstCallsMakeOneSalt) {
    SlowMeta meta;
    const QStringList keys = test::await(threeKeysAtOnce(meta));
    // One read and one write for three callers: the later two wait for the creation already under
    // way instead of starting their own.
    EXPECT_EQ(meta.writes, 1);
    EXPECT_EQ(meta.reads, 1);
    const QString salt = QString::fromStdString(meta.values.value("vote_salt").get<std::string>());
    // 32 characters of URL-safe base64 without padding carry 24 bytes.
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{32}$").match(salt).hasMatch()) << salt.toStdString();
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_NE(keys[0], keys[2]);
    for (const QString& key : keys) {
        // The prefix "a:" takes 2 characters and the 12 digest bytes take 16 in base64, which
        // makes 18.
        EXPECT_EQ(key.size(), 18);
        EXPECT_TRUE(QRegularExpression("^a:[A-Za-z0-9_-]{16}$").match(key).hasMatch()) << key.toStdString();
    }
    // Later calls keep the same salt and key.
    EXPECT_EQ(test::await(anon_polls::anonVoteKey(meta, "m-1", "me")), keys[0]);
    EXPECT_EQ(meta.writes, 1);
}

TEST(AnonVoteKey, UsesAStoredSaltAndMatchesTheDigest) {
    SlowMeta meta;
    // The salt goes into the digest as the text stored here; it is not decoded first.
    meta.values.insert("vote_salt", "c2FsdHNhbHRzYWx0c2FsdHNhbHRzYWx0");
    // python3: "a:" + urlsafe_b64encode(sha256(f"{salt}|{poll}|{voter}".encode()).digest()[:12]).rstrip("=")
    EXPECT_EQ(test::await(anon_polls::anonVoteKey(meta, "m-17", "me")), "a:IHE1wYB7w78Mq2qF");
    EXPECT_EQ(test::await(anon_polls::anonVoteKey(meta, "m-17", "42")), "a:Z8GZhgRenVXpdAn3");
    EXPECT_EQ(meta.writes, 0);
}

TEST(AnonVoteKey, AFailedReadIsNotKeptAndMakesNoSalt) {
    SlowMeta meta;
    meta.failReads = true;
    EXPECT_THROW(test::await(anon_polls::anonVoteKey(meta, "m-1", "me")), std::runtime_error);
    EXPECT_EQ(meta.writes, 0);
    // The same store is used again once reads work, so a remembered failure would make the next
    // call throw too.
    meta.failReads = false;
    EXPECT_EQ(test::await(anon_polls::anonVoteKey(meta, "m-1", "me")).size(), 18);
    EXPECT_EQ(meta.writes, 1);

    // A stored salt that is not a string must fail rather than count as missing. A new salt would
    // change the key of every voter.
    SlowMeta wrongType;
    wrongType.values.insert("vote_salt", 5);
    EXPECT_THROW(test::await(anon_polls::anonVoteKey(wrongType, "m-1", "me")), std::runtime_error);
    EXPECT_EQ(wrongType.values.value("vote_salt"), 5) << "an unreadable salt is never replaced";
}

TEST(SafetyCode, MatchesTheDigestAndIgnoresListingOrder) {
    // python3: text = label + "\n" + "\n".join(f"{id}:{key}" for id in sorted(keys)); digest = sha512(text);
    // each group folds digest bytes 5g..5g+4 as v = (v * 256 + b) % 100000, written with five digits.
    const QString expected = "85713 04225 11375 66031 21773 83143 79432 17486 83376 64147 31084 46455";
    QMap<qint64, QString> keys;
    // The ids are inserted from largest to smallest, and the code sorts them as numbers: 7, 42,
    // 1099511627776. Sorted as text, the longest id would come first and the code would differ.
    keys.insert(1099511627776, "Y2hhdA==");
    keys.insert(42, "QUJD");
    keys.insert(7, "a2V5Nw==");
    EXPECT_EQ(safetyCode(keys), expected);
    // Twelve groups of five digits and eleven spaces: 60 + 11 = 71.
    EXPECT_EQ(expected.size(), 71);

    QMap<qint64, QString> other = keys;
    // Only the last character of one key changes, and that must be enough to change the code.
    other[42] = "QUJE";
    EXPECT_NE(safetyCode(other), expected);
    // Without any keys the result still has the full shape of twelve groups.
    const QString empty = safetyCode({});
    EXPECT_TRUE(QRegularExpression(R"(^\d{5}( \d{5}){11}$)").match(empty).hasMatch()) << empty.toStdString();
}

}  // namespace
