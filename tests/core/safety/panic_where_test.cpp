// Where the people who trust the user are: the book's rules for received locations, the newest fix, the
// age text and the map link.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QUrlQuery>

#include "core/base/clock.h"
#include "core/safety/panic_where.h"

using namespace std::chrono_literals;

namespace {

// The location goes in as a JSON text, not as an object, because that is the form the book
// accepts; the loop over bad payloads below passes a real object and it is refused.
Json payload(Json id, const char* location) {
    return Json{{"recording_id", std::move(id)}, {"location", location}};
}

class PanicWhereTest : public ::testing::Test {
protected:
    // A fix is stamped with the clock's time on arrival, so with the clock pinned here two fixes
    // tie until a test moves it on.
    QDateTime now = QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);
    void SetUp() override { Clock::setNowForTest(now); }
    void TearDown() override { Clock::setNowForTest(std::nullopt); }
};

}  // namespace

TEST_F(PanicWhereTest, KeepsTheLatestValidLocationPerRecording) {
    PanicWhereBook book;
    QSignalSpy told(&book, &PanicWhereBook::changed);
    EXPECT_TRUE(book.add(payload("r1", R"({"lat":0,"lng":0})"))) << "zero is a place";
    EXPECT_FALSE(book.add(payload("r1", R"({"lat":1.5,"lng":2,"acc":12.4})"))) << "the same recording again";
    EXPECT_EQ(book.fixes()["r1"].lat, 1.5);
    EXPECT_EQ(book.fixes()["r1"].acc, 12.4);
    EXPECT_TRUE(book.add(payload(42, R"({"lat":1,"lng":2})")));
    // The id 42 goes in as a number and is found under the text key "42".
    EXPECT_TRUE(book.fixes().contains("42")) << "a numeric id is kept as its decimal text";
    EXPECT_EQ(book.fixes()["42"].acc, std::nullopt);
    for (const Json& bad : {payload(nullptr, R"({"lat":1,"lng":2})"), payload("r2", "not json"), payload("r2", "[1,2]"),
                            payload("r2", R"({"lat":"1","lng":2})"), payload("r2", R"({"lat":1})"),
                            Json{{"recording_id", "r2"}, {"location", Json{{"lat", 1}, {"lng", 2}}}}, Json{{"location", "{}"}}})
        EXPECT_FALSE(book.add(bad)) << bad.dump();
    EXPECT_FALSE(book.fixes().contains("r2"));
    // The three signals are r1 added, r1 replaced and 42 added. Replacing a fix returns false yet
    // still signals, while the seven refused payloads signal nothing.
    EXPECT_EQ(told.count(), 3);
}

TEST_F(PanicWhereTest, TheNewestFixIsTheLatestReceivedAndTiesKeepTheEarlierId) {
    PanicWhereBook book;
    EXPECT_EQ(book.newest({"a", "b"}), std::nullopt);
    book.add(payload("b", R"({"lat":2,"lng":2})"));
    book.add(payload("a", R"({"lat":1,"lng":1})"));
    // "b" was added first, so neither arrival order nor the newer entry breaks the tie: the order
    // of the list passed in does.
    EXPECT_EQ(book.newest({"a", "b"})->lat, 1) << "same time: the earlier id in the list";
    EXPECT_EQ(book.newest({"b", "a"})->lat, 2);
    Clock::setNowForTest(now.addSecs(5));
    book.add(payload("old", R"({"lat":3,"lng":3})"));  // arrives late for an older recording
    EXPECT_EQ(book.newest({"a", "b", "old"})->lat, 3);
    // An id without a fix, here "zzz", is passed over and doesn't empty the result.
    EXPECT_EQ(book.newest({"a", "zzz"})->lat, 1);
}

TEST_F(PanicWhereTest, AgeTextsAndTheMapLink) {
    struct Case {
        std::chrono::milliseconds since;
        const char* text;
    };
    // Ages are cut down to whole units, not rounded: 59,900 ms is still under a minute and 59 min
    // 59 s is 59 minutes. Hours are the largest unit here, so 26 h 5 min stays "26 h ago".
    for (const Case& c : {Case{0ms, "just now"}, Case{59'900ms, "just now"}, Case{60s, "1 min ago"},
                          Case{59min + 59s, "59 min ago"}, Case{60min, "1 h ago"}, Case{26h + 5min, "26 h ago"}})
        EXPECT_EQ(PanicWhereBook::ago(c.since), c.text) << c.since.count();

    PanicFix fix{10.0, -0.1275, 5.0, now};
    const QUrl link = fix.mapLink();
    EXPECT_EQ(link.toString(), QString::fromLatin1(kPublicMapSite) + "/?mlat=10.0&mlon=-0.1275#map=17/10.0/-0.1275");
    // Six decimals have to survive in the link; six significant digits would give 48.2082 and move
    // the pin by metres.
    PanicFix precise{48.208174, 16.373819, std::nullopt, now};
    EXPECT_EQ(QUrlQuery(precise.mapLink()).queryItemValue("mlat"), "48.208174");
}
