// Channel, post and comment records: defaults, the reading rules and the derived properties.
#include "core/channels/channel_records.h"

#include <gtest/gtest.h>

#include "core/channels/channel_labels.h"

namespace {

// Turns a JSON literal into record input, so a case shows at a glance which fields the server sent
// and which are absent.
Json map(const char* text) { return Json::parse(text); }

// Reads three records: one with nothing but an id, where the getters fall back to their defaults,
// and two of kind "encrypted", without and with opened metadata as the second constructor
// argument. That argument decides locked(); the sealed "meta" text in the record does not.
TEST(ChannelInfo, DefaultsAndLockedEncryptedChannels) {
    const ChannelInfo bare(map(R"({"id": 5})"));
    EXPECT_EQ(bare.kind(), "public");
    EXPECT_FALSE(bare.encrypted());
    EXPECT_FALSE(bare.locked());
    EXPECT_EQ(bare.name(), "Channel");
    // The initials follow from the fallback name: "Channel" is one word, so its first two letters
    // are taken, in capitals.
    EXPECT_EQ(bare.initials(), "CH");
    EXPECT_EQ(bare.code(), "");
    EXPECT_FALSE(bare.role());
    EXPECT_EQ(bare.followers(), 0);
    EXPECT_EQ(bare.interaction(), "reactions");
    EXPECT_EQ(bare.commentNames(), "nicknames");
    EXPECT_TRUE(bare.allowForward());
    EXPECT_FALSE(bare.photo());
    EXPECT_FALSE(bare.lastPostId());
    EXPECT_TRUE(bare.keyDevices().isEmpty());
    EXPECT_EQ(channelAvatarColour(bare), 0xFF1F7A6Bu);

    // The plain "name" is there to be ignored. While the metadata is not opened, name() gives a
    // fixed text, and the initials EC come from that text.
    const ChannelInfo locked(map(R"({"id": 6, "kind": "encrypted", "name": "ignored", "meta": "xx"})"));
    EXPECT_TRUE(locked.encrypted());
    EXPECT_TRUE(locked.locked());
    EXPECT_EQ(locked.name(), "Encrypted channel");
    EXPECT_EQ(locked.initials(), "EC");
    EXPECT_EQ(locked.website(), "");
    EXPECT_FALSE(locked.meta("name"));
    EXPECT_EQ(channelAvatarColour(locked), 0xFF3B3486u);

    // The plain record and the opened metadata name different websites on purpose, so the checks
    // below show which of the two is read.
    const ChannelInfo opened(map(R"({"id": 6, "kind": "encrypted", "website": "plain.example"})"),
                             map(R"({"name": "Night shift", "description": "d", "website": "w.example"})"));
    EXPECT_FALSE(opened.locked());
    EXPECT_EQ(opened.name(), "Night shift");
    EXPECT_EQ(opened.initials(), "NS");
    EXPECT_EQ(opened.website(), "w.example") << "an encrypted channel's website comes from its metadata";
    EXPECT_EQ(opened.description(), "d");
}

// The name is split at spaces and tabs. Two or more words give the first letters of the first two,
// so "daily tech news" becomes DT; a single word gives up to two of its own letters; a name with
// no word at all gives "#".
TEST(ChannelInfo, InitialsOfNames) {
    const struct {
        const char* name;
        const char* initials;
    } cases[] = {
        {"daily tech news", "DT"}, {"x", "X"}, {"weather", "WE"}, {"   ", "#"}, {"  two\t words ", "TW"}, {"", "#"},
    };
    for (const auto& c : cases) {
        // The record is built field by field because one name holds a raw tab, which JSON text
        // does not allow unescaped inside a string.
        Json data = Json::object();
        data["id"] = 1;
        data["name"] = c.name;
        EXPECT_EQ(ChannelInfo(data).initials(), c.initials) << c.name;
    }
}

// Flags are strict: the text "true" and the number 1 both read as false. Numbers are lenient:
// 1520.0 reads as 1520 and 3.9 is cut to 3, not rounded to 4.
TEST(ChannelInfo, OnlyTheBooleanTrueReadsTrueAndNumbersAreTruncated) {
    const ChannelInfo textual(map(R"({"id": 1, "following": "true", "muted": 1, "verified": true,
        "followers": 1520.0, "photo": 3.9, "last_post_id": 12, "key_devices": [4, 7.5, "x"],
        "allow_forward": false, "role": "owner"})"));
    EXPECT_FALSE(textual.following());
    EXPECT_FALSE(textual.muted());
    EXPECT_TRUE(textual.verified());
    EXPECT_EQ(textual.followers(), 1520);
    EXPECT_EQ(textual.photo(), 3);
    EXPECT_EQ(textual.lastPostId(), 12);
    // 7.5 is cut to 7, while the text "x" is dropped from the list rather than read as 0.
    EXPECT_EQ(textual.keyDevices(), (QList<qint64>{4, 7}));
    EXPECT_FALSE(textual.allowForward());
    EXPECT_TRUE(textual.isOwner());
    EXPECT_TRUE(textual.canPost());
    EXPECT_FALSE(ChannelInfo(map(R"({"id": 1, "role": "member"})")).canPost());
}

// A post counts as encrypted when its ciphertext is present and not null. As with channels, the
// second constructor argument carries the opened content, and an encrypted post without it is
// locked.
TEST(ChannelPost, ContentOfPublicAndEncryptedPosts) {
    const ChannelPost nullCipher(map(R"({"id": 1, "ciphertext": null, "body": "hi"})"));
    EXPECT_FALSE(nullCipher.encrypted());
    EXPECT_EQ(nullCipher.text(), "hi");
    EXPECT_EQ(nullCipher.kind(), "text");

    // A plain body next to a ciphertext must not be shown: the locked post reads as empty text
    // instead of falling back to it.
    const ChannelPost locked(map(R"({"id": 2, "ciphertext": "abc", "body": "leak"})"));
    EXPECT_TRUE(locked.encrypted());
    EXPECT_TRUE(locked.locked());
    EXPECT_EQ(locked.text(), "");

    // In the opened content "t" holds the text and "fn" the file name. Whether there is a file
    // still comes from the server's own "file" flag.
    const ChannelPost opened(map(R"({"id": 3, "ciphertext": "abc", "kind": "file", "file": true})"),
                             map(R"({"t": "report", "fn": "q3.pdf"})"));
    EXPECT_FALSE(opened.locked());
    EXPECT_EQ(opened.text(), "report");
    EXPECT_EQ(opened.fileName(), "q3.pdf");
    EXPECT_TRUE(opened.hasFile());

    // Without a stored name, a photo gets one with an extension, and a video gets the bare "file".
    EXPECT_EQ(ChannelPost(map(R"({"id": 4, "kind": "photo"})")).fileName(), "photo.jpg");
    EXPECT_EQ(ChannelPost(map(R"({"id": 5, "kind": "video"})")).fileName(), "file");
    EXPECT_EQ(ChannelPost(map(R"({"id": 6, "kind": "file", "file_name": "a.zip"})")).fileName(), "a.zip");
    EXPECT_TRUE(ChannelPost(map(R"({"id": 7, "edited_at": "2026-01-01T00:00:00Z"})")).edited());
    EXPECT_FALSE(ChannelPost(map(R"({"id": 7, "edited_at": null})")).edited());
}

// The counts 9, 4, 12 are sorted in neither direction, and ascending by code point would put
// U+2764 first, so a container that sorts its keys on the way in would fail here.
TEST(ChannelPost, ReactionsKeepTheOrderTheServerSentThem) {
    using Counts = QList<std::pair<QString, qint64>>;
    const ChannelPost post(map(R"({"id": 1, "reactions": {"\ud83d\udd25": 9, "\ud83d\udc4d": 4, "\u2764\ufe0f": 12}})"));
    EXPECT_EQ(post.reactions(), (Counts{{QStringLiteral("\U0001F525"), 9}, {QStringLiteral("\U0001F44D"), 4},
                                        {QStringLiteral("\u2764\uFE0F"), 12}}))
        << "neither by emoji nor by count";
    // An array in place of the object reads as no reactions. A count that is no number keeps its
    // entry, with 0.
    EXPECT_TRUE(ChannelPost(map(R"({"id": 2, "reactions": []})")).reactions().isEmpty());
    EXPECT_EQ(ChannelPost(map(R"({"id": 3, "reactions": {"a": "x"}})")).reactions(), (Counts{{"a", 0}}));
}

// For an automatic feed post the headline is the first line of the body, trimmed. Without the flag
// the same body comes back whole, with its spaces and second line.
TEST(ChannelPost, HeadlineOfFeedPosts) {
    const Json feed = map(R"({"id": 1, "auto_feed": true, "body": "  Storm warning  \nDetails follow"})");
    EXPECT_EQ(ChannelPost(feed).headline(), "Storm warning");
    Json normal = feed;
    normal.erase("auto_feed");
    EXPECT_EQ(ChannelPost(normal).headline(), "  Storm warning  \nDetails follow");
}

TEST(ChannelPost, PollDefinitionAndTallies) {
    // The values mix types on purpose: the option 2 becomes the text "2", the vote 2.0 becomes 2
    // and 5.5 voters become 5.
    const ChannelPost publicPoll(map(R"({"id": 1, "kind": "poll", "poll": {"question": "Lunch?",
        "options": ["soup", 2], "multi": true, "mine": [0, 2.0], "votes": {"0": 4, "2": 1, "x": 7},
        "voters": 5.5}})"));
    EXPECT_EQ(publicPoll.pollQuestion(), "Lunch?");
    EXPECT_EQ(publicPoll.pollOptions(), (QStringList{"soup", "2"}));
    EXPECT_TRUE(publicPoll.pollMulti());
    EXPECT_EQ(publicPoll.myVotes(), (QList<qint64>{0, 2}));
    // The entry under "x" lands on key 0 after "0": 4 and replaces it, so the tally is 7 and not
    // the sum 11.
    EXPECT_EQ(publicPoll.pollVotes(), (QMap<qint64, qint64>{{0, 7}, {2, 1}})) << "a key that is no number counts as 0";
    EXPECT_EQ(publicPoll.pollVoters(), 5);

    // A sealed poll is read from two places: question and options from the opened content, tallies
    // from the server's record, since the server counts the votes. The plain question must lose to
    // the sealed one.
    const ChannelPost sealedPoll(map(R"({"id": 2, "kind": "poll", "ciphertext": "abc",
        "poll": {"question": "plain?", "votes": {"0": 4, "2": 1}}})"),
                                 map(R"({"t": "", "poll": {"q": "Sealed?", "o": ["a", "b"], "multi": false}})"));
    EXPECT_EQ(sealedPoll.pollQuestion(), "Sealed?");
    EXPECT_EQ(sealedPoll.pollOptions(), (QStringList{"a", "b"}));
    EXPECT_EQ(sealedPoll.pollVotes(), (QMap<qint64, qint64>{{0, 4}, {2, 1}}));

    // Opened content without a poll gives an empty definition. The plain question and options are
    // not used as a fallback, yet the tallies are still read.
    const ChannelPost noSealedPoll(map(R"({"id": 3, "kind": "poll", "ciphertext": "abc",
        "poll": {"question": "plain?", "options": ["x"], "votes": {"0": 4}}})"),
                                   map(R"({"t": "hi"})"));
    EXPECT_EQ(noSealedPoll.pollQuestion(), "");
    EXPECT_TRUE(noSealedPoll.pollOptions().isEmpty());
    EXPECT_EQ(noSealedPoll.pollVotes().value(0), 4);
}

// A comment by the channel itself gives an empty author even if the record names one, while a
// follower without a name reads as "Follower". The second constructor argument is the text to
// show.
TEST(ChannelComment, AuthorOfChannelAndFollowerComments) {
    EXPECT_EQ(ChannelComment(map(R"({"id": 1, "from_channel": true, "author": "x"})"), "t").author(), "");
    EXPECT_EQ(ChannelComment(map(R"({"id": 2})"), "t").author(), "Follower");
    EXPECT_EQ(ChannelComment(map(R"({"id": 3, "author": "kim"})"), "t").author(), "kim");
    EXPECT_TRUE(ChannelComment(map(R"({"id": 3, "can_delete": true})"), "t").canDelete());
    EXPECT_FALSE(ChannelComment(map(R"({"id": 3, "can_delete": "yes"})"), "t").canDelete());
}

// The unit is chosen before rounding, so 999999 stays in thousands and reads 1000K, and 9999 reads
// 10.0K. One decimal is kept at 9999 and dropped at 12345. 1250 is an exact tie at 1.25 and goes
// up to 1.3K; 1150 gives 1.1K because 1.15 as a double lies just below the tie.
TEST(FollowersLabel, Table) {
    const struct {
        qint64 count;
        const char* label;
    } cases[] = {
        {0, "0 followers"},           {1, "1 follower"},          {999, "999 followers"},
        {1000, "1.0K followers"},     {1150, "1.1K followers"},   {1250, "1.3K followers"},
        {1260, "1.3K followers"},     {9999, "10.0K followers"},  {12345, "12K followers"},
        {999999, "1000K followers"},  {1500000, "1.5M followers"}, {12000000, "12M followers"},
    };
    for (const auto& c : cases) EXPECT_EQ(followersLabel(c.count), c.label) << c.count;
}

}  // namespace
