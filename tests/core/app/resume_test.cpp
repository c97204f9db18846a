/*
 * Checks the short-lived note that names the chat to return to. The note is one string, account,
 * chat id and time joined by bars, kept under a single key in the key-value store. Writing it
 * stamps the current time, and taking it deletes it and yields the chat only if the account
 * matches and the note is at most 180 seconds old. The tests steer the age through the
 * process-wide test clock.
 */
#include "core/app/resume.h"

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "platform/memory_key_value.h"
#include "support/await.h"

namespace {

using test::await;

const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-12-18T10:00:00.000Z"), Qt::ISODateWithMs);

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setNowForTest(kNow); }
    // The clock override is global, so it has to be lifted or later tests would run at the fixed
    // time.
    void TearDown() override { Clock::setNowForTest(std::nullopt); }

    MemoryKeyValue secure;
};

TEST_F(ResumeTest, ParseAcceptsOnlyThisAccountsFreshChat) {
    struct Case {
        const char* text;
        std::optional<qint64> chat;
    };
    const Case cases[] = {
        {"acc|42|2026-12-18T09:57:00.000Z", 42},         // 180 s: the last moment
        {"acc|42|2026-12-18T09:56:59.999Z", std::nullopt},  // a millisecond older
        {"acc|42|2026-12-18T09:56:59.000Z", std::nullopt},  // 181 s
        {"acc|42|2026-12-18T10:00:00.000Z", 42},         // just now
        {"acc|42|2026-12-18T10:00:00.001Z", std::nullopt},  // from the future
        {"acc|42|2026-12-18T09:59:00.000500Z", 42},      // with microseconds
        {"acc|42|2026-12-18T11:59:00.000+02:00", 42},    // another zone, the same instant
        {"other|42|2026-12-18T09:59:00.000Z", std::nullopt},
        {"acc|x42|2026-12-18T09:59:00.000Z", std::nullopt},
        {"acc|42|yesterday", std::nullopt},
        {"acc|42", std::nullopt},
        {"acc|42|2026-12-18T09:59:00.000Z|more", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The time is passed in here, so parse is judged apart from the clock that remember and
        // take use.
        EXPECT_EQ(Resume::parse(QString::fromLatin1(c.text), QStringLiteral("acc"), kNow), c.chat);
    }
}

TEST_F(ResumeTest, RememberedChatIsTakenOnceAndOnlyWhileFresh) {
    await(Resume::remember(secure, QStringLiteral("acc"), 42));
    EXPECT_EQ(secure.values().value(QStringLiteral("resume.chat")), QStringLiteral("acc|42|2026-12-18T10:00:00.000Z"));
    // Exactly 180 seconds is the last age that still counts, as in the parse table.
    Clock::setNowForTest(kNow.addSecs(180));
    EXPECT_EQ(await(Resume::take(secure, QStringLiteral("acc"))), 42);
    EXPECT_FALSE(secure.values().contains(QStringLiteral("resume.chat")));
    EXPECT_EQ(await(Resume::take(secure, QStringLiteral("acc"))), std::nullopt);

    // Too old, or another account's: dropped and deleted all the same.
    await(Resume::remember(secure, QStringLiteral("acc"), 42));
    // The second note was written with the clock at 180, so 361 makes it 181 seconds old, one too
    // many.
    Clock::setNowForTest(kNow.addSecs(180 + 181));
    EXPECT_EQ(await(Resume::take(secure, QStringLiteral("acc"))), std::nullopt);
    EXPECT_FALSE(secure.values().contains(QStringLiteral("resume.chat")));
    // Written and taken at the same moment, so only the account can be the reason for the refusal.
    await(Resume::remember(secure, QStringLiteral("acc"), 42));
    EXPECT_EQ(await(Resume::take(secure, QStringLiteral("other"))), std::nullopt);
    EXPECT_FALSE(secure.values().contains(QStringLiteral("resume.chat")));

    await(Resume::remember(secure, QStringLiteral("acc"), 7));
    await(Resume::forget(secure));
    EXPECT_FALSE(secure.values().contains(QStringLiteral("resume.chat")));
}

TEST_F(ResumeTest, SavedTimesCarryMillisecondsAndMicrosecondsWhenThereAreAny) {
    EXPECT_EQ(Resume::timeText(kNow), QStringLiteral("2026-12-18T10:00:00.000Z"));
    // The microseconds follow the milliseconds as three padded digits: .000 and 5 give .000005.
    EXPECT_EQ(Resume::timeText(kNow, 5), QStringLiteral("2026-12-18T10:00:00.000005Z"));
}

}  // namespace
