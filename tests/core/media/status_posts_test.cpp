// Status posts without a session: the media map, the payload bodies, the audience rule and its upload
// field, and the grouping of live posts into entries.
#include "core/media/status_posts.h"

#include <gtest/gtest.h>

#include "core/base/clock.h"

namespace {

// Noon UTC, later than every readable time in the grouping test's records, whose latest is 11:30
// on the same day.
const QDateTime kNow = QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

// Holds the clock at kNow for as long as it lives. The reset sits in the destructor so that a test
// that returns early can't leave the fixed time to the tests after it.
struct ClockPin {
    ClockPin() { Clock::setNowForTest(kNow); }
    ~ClockPin() { Clock::setNowForTest(std::nullopt); }
};

// A direct chat with the other person's map, and the flags that rule contacts out.
ChatInfo direct(qint64 id, Json other, Json extra = Json::object(), Json local = Json::object()) {
    Json row{{"id", id}, {"type", "direct"}};
    // A null person leaves the key out altogether, which is how the contact test builds a chat
    // with nobody on the other side.
    if (!other.is_null()) row["other"] = std::move(other);
    // Merged after the base keys so that extra can replace them, as {"type", "group"} does in the
    // contact test.
    row.update(extra);
    row["local"] = std::move(local);
    return ChatInfo(row);
}

Json person(qint64 userId, const std::string& username) {
    return Json{{"user_id", userId}, {"username", username}, {"display_name", username}};
}

TEST(StatusMediaMap, KeepsOnlyTheKeysThatApply) {
    status::Media photo{QStringLiteral("m1"), QStringLiteral("k"), 10};
    // The video flag is left at its default here while the video fields are filled in, so the test
    // shows that mediaMap goes by the flag and not by which fields hold a value.
    photo.ext = QStringLiteral("mp4");
    photo.ms = 500;
    photo.part = 1;
    photo.parts = 3;
    EXPECT_EQ(status::mediaMap(photo), (Json{{"media_id", "m1"}, {"key", "k"}, {"size", 10}}))
        << "video keys never go on a photo";

    // The fourth value marks a video, which brings in "kind" and lets the other video keys
    // through. The extension is written in lower case, MOV as mov.
    status::Media video{QStringLiteral("m2"), QStringLiteral("k"), 20, true, QStringLiteral("MOV")};
    video.ms = 61000;
    video.part = 2;
    video.parts = 3;
    EXPECT_EQ(status::mediaMap(video), (Json{{"media_id", "m2"},
                                             {"key", "k"},
                                             {"size", 20},
                                             {"kind", "video"},
                                             {"ext", "mov"},
                                             {"ms", 61000},
                                             {"part", 2},
                                             {"parts", 3}}));

    // Each optional video key is dropped for a reason of its own: "../x" is no plain extension, 0
    // ms says nothing about the length, and with parts at 1 both "part" and "parts" go.
    status::Media single{QStringLiteral("m3"), QStringLiteral("k"), 30, true, QStringLiteral("../x")};
    single.ms = 0;
    single.part = 1;
    single.parts = 1;
    EXPECT_EQ(status::mediaMap(single),
              (Json{{"media_id", "m3"}, {"key", "k"}, {"size", 30}, {"kind", "video"}}))
        << "a bad extension, a zero length and a one-part video leave their keys out";
}

TEST(StatusMediaMap, ThumbnailUpToTheLimit) {
    struct Case {
        qsizetype size;
        bool kept;
    };
    // The limit is 24 KiB of raw bytes and includes the limit itself. It applies before encoding:
    // 24'576 bytes are kept although their base64 text is 32'768 characters long. An empty
    // thumbnail gets no "th" key.
    for (const Case& c : {Case{24'576, true}, Case{24'577, false}, Case{0, false}}) {
        status::Media media{QStringLiteral("m"), QStringLiteral("k"), 1};
        media.thumbnail = QByteArray(c.size, 'x');
        const Json map = status::mediaMap(media);
        EXPECT_EQ(map.contains("th"), c.kept) << c.size;
        if (c.kept) {
            EXPECT_EQ(map["th"], QByteArray(c.size, 'x').toBase64().toStdString());
        }
    }
}

TEST(StatusPayloads, Bodies) {
    // The colour lies above the signed 32-bit range, so the body has to carry it as a positive
    // number and not as a wrapped negative one.
    EXPECT_EQ(status::postPayload(QStringLiteral("st-1-2"), QStringLiteral("hi"), 0xFF112233, std::nullopt),
              (Json{{"t", "status"}, {"sid", "st-1-2"}, {"b", "hi"}, {"bg", 0xFF112233}}));
    // The media map goes under "m" as it was given.
    EXPECT_EQ(status::postPayload(QStringLiteral("s"), QString(), 1, Json{{"media_id", "m"}})["m"],
              (Json{{"media_id", "m"}}));
    EXPECT_EQ(status::deletionPayload(QStringLiteral("s")), (Json{{"t", "status_del"}, {"sid", "s"}}));
    EXPECT_EQ(status::seenPayload(QStringLiteral("s")), (Json{{"t", "status_seen"}, {"sid", "s"}}));
    // The id joins the first argument and the time in microseconds, made from milliseconds times
    // 1000. The time is passed in, so this test needs no ClockPin.
    EXPECT_EQ(status::newPostId(11, kNow), QStringLiteral("st-11-%1").arg(kNow.toMSecsSinceEpoch() * 1000));
}

TEST(StatusAudience, ContactsAndPersons) {
    EXPECT_TRUE(status::isContact(direct(1, person(7, "bo"))));
    EXPECT_FALSE(status::isContact(direct(2, Json())));
    // From here each chat has a person and differs from the accepted one in a single point, so
    // each of the type, solo, request and vault checks is shown to rule a contact out by itself.
    EXPECT_FALSE(status::isContact(direct(3, person(7, "bo"), Json{{"type", "group"}})));
    EXPECT_FALSE(status::isContact(direct(4, person(7, "bo"), Json{{"solo", true}})));
    EXPECT_FALSE(status::isContact(direct(5, person(7, "bo"), Json{{"request", true}})));
    EXPECT_FALSE(status::isContact(direct(6, person(7, "bo"), Json::object(), Json{{"vault", true}})));

    // The ways to a person's id, in turn: "user_id" in the other map, then "id" there, then the
    // member list. A username alone gives no id.
    EXPECT_EQ(status::personIdOf(direct(1, person(7, "bo"))), 7);
    EXPECT_EQ(status::personIdOf(direct(1, Json{{"id", 8}})), 8);
    // The entry marked "you" is the user's own and has to be passed over, so the answer is 9 and
    // not 1.
    const Json members = Json::array(
        {Json{{"member_id", 1}, {"user_id", 1}, {"you", true}}, Json{{"member_id", 2}, {"user_id", 9}}});
    EXPECT_EQ(status::personIdOf(direct(1, Json{{"username", "x"}}, Json{{"members", members}})), 9);
    EXPECT_EQ(status::personIdOf(direct(1, Json{{"username", "x"}})), std::nullopt);
}

TEST(StatusAudience, AdmitsByMode) {
    const ChatInfo bo = direct(1, person(7, "bo"));
    const ChatInfo cy = direct(2, person(8, "cy"));
    // This chat has a username but no person id, so no list can name it: "except" can't shut it
    // out and "only" can't let it in.
    const ChatInfo nobody = direct(3, Json{{"username", "dee"}});
    struct Case {
        Json map;
        std::vector<bool> admitted;  // bo, cy, nobody
    };
    // In contacts mode both lists are ignored, and an unknown mode acts the same way. "only"
    // without a list admits nobody. In the last row the string "7" and the null are dropped while
    // 8.0 counts as 8, so bo is admitted and cy is not.
    const Case cases[] = {
        {Json{{"mode", "contacts"}, {"except", {7}}, {"only", {8}}}, {true, true, true}},
        {Json{{"mode", "except"}, {"except", {7}}}, {false, true, true}},
        {Json{{"mode", "only"}, {"only", {7}}}, {true, false, false}},
        {Json{{"mode", "only"}}, {false, false, false}},
        {Json{{"mode", "weird"}, {"only", {7}}}, {true, true, true}},
        {Json{{"except", Json::array({"7", 8.0, nullptr})}, {"mode", "except"}}, {true, false, true}},
    };
    for (const Case& c : cases) {
        const status::Audience audience = status::Audience::fromMap(c.map);
        EXPECT_EQ((std::vector<bool>{audience.admits(bo), audience.admits(cy), audience.admits(nobody)}),
                  c.admitted)
            << c.map.dump();
    }
    // Ids come back in ascending order whatever order they were read in, and the list the mode
    // doesn't use is still written, as an empty array.
    EXPECT_EQ(status::Audience::fromMap(Json{{"mode", "only"}, {"only", {9, 3}}}).toMap(),
              (Json{{"mode", "only"}, {"except", Json::array()}, {"only", {3, 9}}}));
}

TEST(StatusAudience, UploadField) {
    // "0" is the field's value when no person id can be given, whether the list is empty or its
    // chats have no id.
    EXPECT_EQ(status::audienceField({}), QStringLiteral("0"));
    EXPECT_EQ(status::audienceField({direct(1, Json{{"username", "x"}})}), QStringLiteral("0"));
    // Chats 1 and 3 lead to the same person, so 7 is written once.
    EXPECT_EQ(status::audienceField(
                  {direct(1, person(7, "a")), direct(2, person(8, "b")), direct(3, person(7, "a"))}),
              QStringLiteral("7,8"));
}

// Builds a stored post. The chat id and the seen mark are left out when they don't apply, so the
// grouping is tested with absent keys and not with null or false ones.
Json post(const std::string& sid, std::optional<qint64> chatId, const std::string& at, bool seen = false,
          bool mine = false) {
    Json record{{"sid", sid}, {"mine", mine}, {"at", at}};
    if (chatId) record["chat_id"] = *chatId;
    if (seen) record["seen"] = true;
    return record;
}

QStringList keysOf(const QList<StatusGroup>& groups) {
    QStringList keys;
    for (const StatusGroup& group : groups) keys << group.key;
    return keys;
}

TEST(StatusGrouping, OwnFirstThenUnseenThenNewest) {
    // The post with the unreadable time counts as now, so the clock has to stand still for its
    // place in the order and for the latest() check below.
    ClockPin pin;
    // Dee has a user id but no username, so her group is keyed by the chat id, 3, while the others
    // use the username. Chat 4 is in the vault, and no chat has the id 99 that one record names.
    const QList<ChatInfo> chats{direct(1, person(7, "bo")), direct(2, person(8, "cy")),
                                direct(3, Json{{"user_id", 9}, {"display_name", "Dee"}}),
                                direct(4, person(10, "eve"), Json::object(), Json{{"vault", true}}),
                                direct(5, person(11, "fay"))};
    const QList<Json> records{
        post("own1", std::nullopt, "2026-12-17T08:00:00.000Z", false, true),
        post("bo1", 1, "2026-12-17T09:00:00.000Z", true),
        post("cy1", 2, "2026-12-17T07:00:00.000Z"),
        post("dee1", 3, "2026-12-17T10:00:00.000Z"),
        post("bo2", 1, "2026-12-17T11:00:00.000Z", true),
        post("eve1", 4, "2026-12-17T11:30:00.000Z"),
        post("gone", 99, "2026-12-17T11:30:00.000Z"),
        post("own2", std::nullopt, "2026-12-17T11:00:00.000Z", false, true),
        post("fay1", 5, "not a time", true),
    };
    // Worked order: own posts first, then the unseen dee (10:00) and cy (07:00), then the seen fay
    // (now, 12:00) and bo (11:00). cy stands before bo although its post is four hours older.
    const QList<StatusGroup> groups = groupStatuses(chats, records);
    EXPECT_EQ(keysOf(groups), (QStringList{"me", "3", "cy", "fay", "bo"}))
        << "unseen before seen, newer first; an unreadable time counts as now; vault and unknown chats are "
           "left out";
    EXPECT_EQ(groups[0].name, QStringLiteral("My status"));
    EXPECT_TRUE(groups[0].mine);
    // Neither own post has a seen mark, yet the own entry counts as all seen.
    EXPECT_TRUE(groups[0].allSeen());
    EXPECT_EQ(groups[0].posts.size(), 2);
    EXPECT_EQ(groups[1].name, QStringLiteral("Dee"));
    EXPECT_EQ(groups[4].posts.size(), 2);
    // Posts within a group run from oldest to newest, so last() is the 11:00 post.
    EXPECT_EQ(json::string(groups[4].posts.last(), "sid"), QStringLiteral("bo2"));
    EXPECT_TRUE(groups[4].allSeen());
    EXPECT_EQ(groups[3].latest(), Clock::now());
}

TEST(StatusGrouping, OwnEntryAlwaysThere) {
    const QList<StatusGroup> groups = groupStatuses(QList<ChatInfo>{}, QList<Json>{});
    // Asserted, not expected, because the lines below index the list and must not run on an empty
    // one.
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0].key, QStringLiteral("me"));
    EXPECT_TRUE(groups[0].posts.isEmpty());
}

}  // namespace

namespace {

TEST(StatusQuote, LabelsAndKeysInOrderForEachKindOfPost) {
    const std::string longStill(40'000, 'A');
    // A still of exactly kMaxQuoteStill characters is kept, so the limit includes its own value.
    const std::string fitting(kMaxQuoteStill, 'A');
    struct Case {
        const char* what;
        Json post;
        std::optional<QByteArray> thumbnail;
        Json quote;
    };
    // With media present the label replaces empty words and the colour is left out. A fresh
    // thumbnail wins over the stored still: "new" is encoded to bmV3 in place of b2xk. Without an
    // id the key stays, as null, and a colour that isn't a number is dropped.
    const std::vector<Case> cases = {
        {"a text post with its colour", Json{{"sid", "s1"}, {"b", "Hello"}, {"bg", 0xFF1F7A6B}}, std::nullopt,
         Json{{"id", "s1"}, {"b", "Status: Hello"}, {"in", "status"}, {"bg", 0xFF1F7A6B}}},
        {"a video whose still is too long", Json{{"sid", "s2"}, {"m", {{"kind", "video"}, {"th", longStill}}}},
         std::nullopt, Json{{"id", "s2"}, {"b", "🎥 Status"}, {"in", "status"}, {"v", true}}},
        {"a video whose still just fits", Json{{"sid", "s2"}, {"m", {{"kind", "video"}, {"th", fitting}}}},
         std::nullopt, Json{{"id", "s2"}, {"b", "🎥 Status"}, {"in", "status"}, {"th", fitting}, {"v", true}}},
        {"a photo without a still", Json{{"sid", "s3"}, {"b", ""}, {"bg", 0xFF000000}, {"m", {{"media_id", "x"}}}},
         std::nullopt, Json{{"id", "s3"}, {"b", "📷 Status"}, {"in", "status"}}},
        {"a photo with a fresh thumbnail", Json{{"sid", "s3"}, {"m", {{"media_id", "x"}, {"th", "b2xk"}}}},
         QByteArray("new"), Json{{"id", "s3"}, {"b", "📷 Status"}, {"in", "status"}, {"th", "bmV3"}}},
        {"words of spaces keep their label untrimmed", Json{{"sid", "s4"}, {"b", "   "}},
         std::nullopt, Json{{"id", "s4"}, {"b", "Status:    "}, {"in", "status"}}},
        {"no id and no words", Json{{"bg", "red"}}, std::nullopt,
         Json{{"id", nullptr}, {"b", "Status"}, {"in", "status"}}},
    };
    for (const Case& c : cases) {
        const Json quote = statusQuote(c.post, c.thumbnail);
        // The dumped texts are compared and not the values, since equality would let 1 and 1.0
        // pass as the same.
        EXPECT_EQ(quote.dump(), c.quote.dump()) << c.what;
    }
    EXPECT_TRUE(isVideoStatus(Json{{"m", {{"kind", "video"}}}}));
    // A string under "m" must give false, even though its text is "video": the kind is read only
    // from a map.
    EXPECT_FALSE(isVideoStatus(Json{{"m", "video"}}));
    EXPECT_FALSE(isVideoStatus(Json{{"m", {{"kind", "photo"}}}}));
}

}  // namespace
