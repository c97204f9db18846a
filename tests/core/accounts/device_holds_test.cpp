// What only one linked device holds: which items count, their lines, the headline, and the server's
// answers that give nothing or pass a failure on.
#include <gtest/gtest.h>

#include "core/accounts/device_holds.h"
#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

namespace {

// Stands in for the session's chat names: 5 is the one known chat, and other ids get the general
// wording.
QString named(qint64 id) { return id == 5 ? QStringLiteral("Hikers") : QStringLiteral("a chat"); }

// Takes the item by value, so the flag goes on a copy and the call can be nested inside a literal.
Json lost(Json item) {
    item["would_be_lost"] = true;
    return item;
}

TEST(DeviceHolds, OnlyItemsThatWouldBeLostCountInAnswerOrder) {
    // Three recordings and three seeds count. The flag must be a real true: false, the text "true"
    // and an entry that is not an object are passed over, and so are their 9 bytes each.
    const Json answer{
        {"panic_recordings",
         Json::array({lost(Json{{"mine", true}, {"bytes", 2'500'000}}),
                      Json{{"would_be_lost", false}, {"bytes", 9}},
                      Json{{"would_be_lost", "true"}, {"bytes", 9}},
                      "not an object",
                      lost(Json{{"owner", "bob"}}),
                      lost(Json::object())})},
        {"p2p_seeds", Json::array({lost(Json{{"chat_id", 5}, {"bytes", 1000}}), lost(Json{{"chat_id", 77}}),
                                   lost(Json{{"chat_id", "5"}, {"bytes", 0}})})}};
    const DeviceHolds holds = DeviceHolds::from(answer, &named);
    EXPECT_EQ(holds.count, 6);
    // 2,500,000 from the first recording plus 1,000 from the first seed; items without a size add
    // nothing.
    EXPECT_EQ(holds.bytes, 2'501'000);
    // Recordings come before seeds, in the order of the answer. A recording with neither mine nor
    // owner belongs to "someone". Chat 77 has the general name, while the text "5" is not taken as
    // a chat id, so that line names no chat at all. Missing and zero sizes leave out the brackets.
    EXPECT_EQ(holds.lines, (QStringList{
                               QStringLiteral("A panic recording (your, ") + sizeLabel(2'500'000) + QStringLiteral(")"),
                               QStringLiteral("A panic recording (@bob's)"),
                               QStringLiteral("A panic recording (@someone's)"),
                               QStringLiteral("A big file in Hikers (") + sizeLabel(1000) + QStringLiteral(")"),
                               QStringLiteral("A big file in a chat"),
                               QStringLiteral("A big file"),
                           }));
    EXPECT_EQ(holds.headline(), QStringLiteral("Not on any other device: 6 files (") + sizeLabel(2'501'000) +
                                    QStringLiteral(")"));
}

TEST(DeviceHolds, HeadlineSaysOneFileAndLeavesOutAnEmptySize) {
    // Sent in UTC but expected in local time below, so the check holds in whatever zone the test
    // runs.
    const QDateTime start(QDate(2025, 3, 4), QTime(9, 30), Qt::UTC);
    const DeviceHolds one = DeviceHolds::from(
        Json{{"panic_recordings", Json::array({lost(Json{{"mine", true},
                                                         {"bytes", 4000},
                                                         {"started_at", start.toString(Qt::ISODate).toStdString()}})})}},
        &named);
    EXPECT_EQ(one.headline(), QStringLiteral("Not on any other device: 1 file (") + sizeLabel(4000) + QStringLiteral(")"));
    EXPECT_EQ(one.lines.value(0), QStringLiteral("A panic recording (your, ") + timeLabel(start.toLocalTime()) +
                                      QStringLiteral(", ") + sizeLabel(4000) + QStringLiteral(")"));
    // Neither item has a size, so the total is 0 and the headline drops its brackets instead of
    // showing an empty size.
    const DeviceHolds unsized =
        DeviceHolds::from(Json{{"p2p_seeds", Json::array({lost(Json::object()), lost(Json::object())})}}, &named);
    EXPECT_EQ(unsized.headline(), QStringLiteral("Not on any other device: 2 files"));
    // With nothing counted there is no headline, rather than one about 0 files.
    const DeviceHolds none = DeviceHolds::from(Json{{"p2p_seeds", Json::array({Json{{"would_be_lost", false}}})}}, &named);
    EXPECT_EQ(none.count, 0);
    EXPECT_FALSE(none.headline());
    // An answer that is not an object at all is read as nothing held.
    EXPECT_EQ(DeviceHolds::from(Json::array(), &named).count, 0);
}

class DeviceHoldsFetch : public test::SessionHarness {
protected:
    void SetUp() override {
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        openSession(QStringLiteral("device_holds"));
        // The chat goes into the store first and is then loaded into the session, which is where
        // fetch() looks up names. Chat 6 is left out on purpose, to get the general wording.
        await(store->putChat(5, Json{{"id", 5}, {"type", "group"}, {"title", "Hikers"}}));
        await(session->loadCachedChats());
    }
    // Waits for the coroutine to end, so a failure inside it is thrown here, in the calling test.
    std::optional<DeviceHolds> fetch() { return await(DeviceHolds::fetch(*session, QStringLiteral("12"))); }
};

TEST_F(DeviceHoldsFetch, NamesChatsFromTheSessionAndGivesNoneWhenNothingIsHeld) {
    // The answers are given out in order, one for each fetch() below.
    server.onSequence("GET", "/api/v1/devices/12/holds",
                      {Reply::json(Json{{"p2p_seeds", Json::array({lost(Json{{"chat_id", 5}}), lost(Json{{"chat_id", 6}})})}}),
                       Reply::json(Json{{"p2p_seeds", Json::array({Json{{"would_be_lost", false}, {"chat_id", 5}}})}})});
    const std::optional<DeviceHolds> holds = fetch();
    ASSERT_TRUE(holds);
    EXPECT_EQ(holds->lines, (QStringList{QStringLiteral("A big file in Hikers"), QStringLiteral("A big file in a chat")}));
    // The second answer lists an item, but not one that would be lost, so the result is no value
    // rather than holds with a count of 0.
    EXPECT_FALSE(fetch());
}

TEST_F(DeviceHoldsFetch, AMissingEndpointOrABadAnswerIsNothingHeldAndOtherFailuresPassOn) {
    // Three kinds of answer: a 404, a success whose lists are a text and a number, and a 500. The
    // first two read as nothing held; only the last is thrown.
    server.onSequence("GET", "/api/v1/devices/12/holds",
                      {Reply::json(Json{{"message", "Not found."}}, 404), Reply::json(Json{{"panic_recordings", "all"}, {"p2p_seeds", 5}}),
                       Reply::json(Json{{"message", "Down for a moment."}}, 500)});
    EXPECT_FALSE(fetch());
    EXPECT_FALSE(fetch());
    // Written out instead of EXPECT_THROW so that the status can be checked too; the ADD_FAILURE
    // line is reached only if nothing was thrown.
    try {
        fetch();
        ADD_FAILURE() << "a server failure should pass on";
    } catch (const ApiException& error) {
        EXPECT_EQ(error.status(), 500);
    }
}

}  // namespace
