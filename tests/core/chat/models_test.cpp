/*
 * Pins how chat, member and message rows read from JSON answer questions about names, roles,
 * flags, times, the assistant, forwards, reactions and votes. The tests parse small rows into
 * ChatInfo, Member or Msg and compare what the getters return, above all for missing, empty or
 * wrongly typed values. Some answers depend on more than the row: names consult Aliases, while
 * mutes, pins and unreadable message times consult Clock. Both are shared by the whole process, so
 * the fixture sets the time before a test and undoes time and aliases after it. The expected hours
 * assume the process runs on Berlin time.
 */
#include "core/chat/models.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimeZone>

#include "core/chat/aliases.h"
#include "core/base/clock.h"

namespace {

QDateTime local(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi));
}
// In May Berlin is two hours ahead, so utc(2024, 5, 15, 8, 0) and local(2024, 5, 15, 10, 0) are
// the same instant and compare equal.
QDateTime utc(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc());
}

ChatInfo chat(const char* row) {
    return ChatInfo(Json::parse(row));
}
Msg msg(const char* row) {
    return Msg(Json::parse(row));
}

// Now is 15 May 2024, 10:00 in Berlin (08:00 UTC); aliases set by a test are removed after it.
class ModelsTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setNowForTest(local(2024, 5, 15, 10, 0)); }
    void TearDown() override {
        Clock::setNowForTest(std::nullopt);
        // An empty alias removes the entry, so this undoes whatever alias() set.
        for (const QString& user : aliased_) Aliases::set(user, {});
    }
    // Notes the user for TearDown. A test that sets an alias for a new user through Aliases::set
    // directly would leave it behind for the tests after it.
    void alias(const QString& user, const QString& alias) {
        Aliases::set(user, alias);
        aliased_ << user;
    }

private:
    // May hold one user in two spellings, such as "Bob" and "bob"; clearing the entry again does
    // no harm.
    QStringList aliased_;
};

// ---- Aliases ----

TEST_F(ModelsTest, AliasesIgnoreCaseTrimAndClearWithEmpty) {
    // The spy has to exist before the first change, or that signal would be missed.
    QSignalSpy spy(&Aliases::version(), &AliasesVersion::changed);
    // The version counter is shared by the whole process and other tests move it too, so only the
    // difference is compared.
    const int before = Aliases::version().value();
    alias("Bob", "  Bobby ");
    EXPECT_EQ(Aliases::of(QString("BOB")), "Bobby");
    alias("bob", "Robert");
    EXPECT_EQ(Aliases::of(QString("bob")), "Robert");
    EXPECT_EQ(Aliases::of(std::nullopt), std::nullopt);
    // Only spaces are left after this third spelling of the name, so the alias is removed.
    // Setting, replacing and removing each raise the version by one and send one signal, which
    // makes three.
    Aliases::set("bOb", "   ");
    EXPECT_EQ(Aliases::of(QString("bob")), std::nullopt);
    EXPECT_EQ(Aliases::version().value(), before + 3);
    EXPECT_EQ(spy.count(), 3);
}

// ---- Names ----

TEST_F(ModelsTest, ChatNameFollowsTheFirstRuleThatApplies) {
    // A solo chat shows its title, else "Notes". A direct chat with one member left is a "Deleted
    // account" despite its title, unless it is a request, is a copy or still names the other
    // person. Groups use the title, else "Group". A request prefers its sender to the title. Other
    // chats take the title, then the other person, then the first member who is not me, then
    // "Chat". Empty strings count as missing throughout.
    const struct {
        const char* row;
        const char* name;
    } cases[] = {
        {R"({"solo": true, "title": "Ideas"})", "Ideas"},
        {R"({"solo": true, "member_count": 1})", "Notes"},
        {R"({"member_count": 1, "title": "Old"})", "Deleted account"},
        {R"({"member_count": 1, "request": true, "from": {"username": "eve"}})", "@eve"},
        {R"({"member_count": 1, "copy_of": 9, "title": "Old"})", "Old"},
        {R"({"member_count": 1, "other": {"display_name": "Ann"}})", "Ann"},
        {R"({"type": "group", "title": "Team", "member_count": 1})", "Team"},
        {R"({"type": "channel"})", "Group"},
        {R"({"other": {"username": "ann", "display_name": "Ann B"}})", "Ann B"},
        {R"({"other": {"username": "ann", "display_name": ""}})", "@ann"},
        {R"({"other": {"username": "ann"}, "from": {"display_name": "Eve"}})", "@ann"},
        {R"({"request": true, "title": "Hi there", "from": {"username": "eve", "display_name": "Eve"}})",
         "Eve"},
        {R"({"request": true, "title": "Hello"})", "Hello"},
        {R"({"title": "Our chat", "other": {"username": "ann"}})", "Our chat"},
        {R"({"title": "", "other": {"username": "ann"}})", "@ann"},
        {R"({"members": [{"you": true, "display_name": "Me"}, {"display_name": "Ann"}]})", "Ann"},
        {R"({"members": [{"you": true}]})", "Chat"},
        {R"({})", "Chat"},
        // A person map with no name at all falls back to the members.
        {R"({"other": {"user_id": 5}, "members": [{"you": true}, {"nickname": "Fox"}]})", "Fox"},
    };
    for (const auto& c : cases) {
        // Prints the row with a failure, since the checks of all cases share the same line.
        SCOPED_TRACE(c.row);
        EXPECT_EQ(chat(c.row).name(), QString::fromUtf8(c.name));
    }
}

TEST_F(ModelsTest, PersonNameIgnoresTitle) {
    // Skips the title of a direct chat, so the person can still be named when the chat has a title
    // of its own. A group has no single other person and keeps its title.
    EXPECT_EQ(
        chat(R"({"title": "Our chat", "other": {"username": "ann", "display_name": "Ann"}})").personName(),
        "Ann");
    EXPECT_EQ(chat(R"({"type": "group", "title": "Team"})").personName(), "Team");
}

TEST_F(ModelsTest, MemberNameFallsBackInOrder) {
    // "you" counts only as JSON true; the number 1 does not, so that entry goes by its username.
    // After that come the display name, the username with @, the nickname and finally "Member".
    const struct {
        const char* entry;
        const char* name;
    } cases[] = {
        {R"({"you": true, "display_name": "Ann"})", "You"},
        {R"({"you": 1, "username": "ann"})", "@ann"},
        {R"({"username": "ann", "display_name": "Ann", "nickname": "Fox"})", "Ann"},
        {R"({"username": "ann", "display_name": ""})", "@ann"},
        {R"({"nickname": "Fox"})", "Fox"},
        {R"({})", "Member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(Member(Json::parse(c.entry)).name(), c.name);
    }
}

// A member id is named by the member, else by the name the chat remembers, else as a former member:
// never by a role word.
TEST_F(ModelsTest, AMemberIdIsNamedByTheMemberThenTheRememberedNameThenAsAFormerMember) {
    const ChatInfo group = chat(R"({"type": "group", "members": [{"member_id": 2, "username": "bea"},
        {"member_id": 3, "you": true}], "local": {"names": {"5": "Cal Ortiz", "6": ""}}})");
    // Ids are numbers, but the remembered names are keyed by their text, so 5 is looked up as "5".
    // An empty remembered name, as for 6, counts as none. No id at all gives "Someone", which
    // keeps it apart from an id nobody knows.
    EXPECT_EQ(group.memberName(2), "@bea");
    EXPECT_EQ(group.memberName(3), "You");
    EXPECT_EQ(group.memberName(5), "Cal Ortiz");
    EXPECT_EQ(group.memberName(6), "Former member");
    EXPECT_EQ(group.memberName(42), "Former member");
    EXPECT_EQ(group.memberName(std::nullopt), "Someone");
}

// My role is the chat's "my_role"; a row without it still lists me among the members with mine.
TEST_F(ModelsTest, MyRoleFallsBackToMyMemberEntry) {
    // The chat's own key wins even where my member entry says otherwise.
    EXPECT_EQ(chat(R"({"my_role": "admin", "members": [{"you": true, "role": "owner"}]})").myRole(), "admin");
    EXPECT_EQ(chat(R"({"members": [{"role": "admin"}, {"you": true, "role": "owner"}]})").myRole(), "owner");
    // The admin here is somebody else, whose role must not be taken for mine, so the default
    // applies.
    EXPECT_EQ(chat(R"({"members": [{"role": "admin"}]})").myRole(), "member");
}

TEST_F(ModelsTest, AliasWinsOverDisplayNameAndIsReadOnEveryCall) {
    // Both objects exist before the alias is set, so a name stored at construction would fail the
    // checks further down. The row is a request, which makes its sender and not the title "x" the
    // source of the name.
    const ChatInfo direct =
        chat(R"({"title": "x", "request": true, "from": {"username": "BOB", "display_name": "Robert"}})");
    const Member member(Json::parse(R"({"username": "Bob", "display_name": "Robert"})"));
    EXPECT_EQ(direct.name(), "Robert");
    alias("bob", "Bobby");
    EXPECT_EQ(direct.name(), "Bobby");
    EXPECT_EQ(direct.personName(), "Bobby");
    EXPECT_EQ(member.name(), "Bobby");
}

// ---- Chat getters ----

TEST_F(ModelsTest, EmptyChatRowGivesDefaults) {
    const ChatInfo c = chat("{}");
    EXPECT_EQ(c.type(), "direct");
    EXPECT_TRUE(c.isDirect());
    EXPECT_EQ(c.myRole(), "member");
    // Missing maps come back as empty objects, not null, so a key can be looked up in them without
    // a check first.
    EXPECT_EQ(c.myPrefs(), Json::object());
    EXPECT_EQ(c.local(), Json::object());
    EXPECT_TRUE(c.canPost());
    EXPECT_EQ(c.unread(), 0);
    EXPECT_EQ(c.aiName(), "AI");
    EXPECT_EQ(c.aiDays(), 7);
    EXPECT_TRUE(c.members().isEmpty());
    // An empty optional says there is no entry of mine, which callers have to check before using
    // it.
    EXPECT_FALSE(c.me());
    EXPECT_FALSE(c.lastAt());
    EXPECT_FALSE(c.otherGone());
}

TEST_F(ModelsTest, FlagsNeedJsonTrueAndIntegersAreTruncated) {
    // No value is converted between types: "true", 1 and "yes" are not true, the avatar "3" is no
    // number, and a type of 5 falls back to "direct". Decimals are cut toward zero, so 12.9 gives
    // 12 and -2.5 gives -2, where rounding down would give -3.
    const ChatInfo c = chat(R"({"solo": "true", "request": 1, "mls_ready": true, "type": 5,
        "copy_of": 12.9, "avatar": "3", "local": {"unread": 3.7, "ai_days": -2.5, "pinned": "yes"}})");
    EXPECT_FALSE(c.solo());
    EXPECT_FALSE(c.isRequest());
    EXPECT_TRUE(c.mlsReady());
    EXPECT_EQ(c.type(), "direct");
    EXPECT_EQ(c.copyOf(), 12);
    EXPECT_EQ(c.avatarVersion(), std::nullopt);
    EXPECT_EQ(c.unread(), 3);
    EXPECT_EQ(c.aiDays(), -2);
    EXPECT_FALSE(c.pinned());
}

TEST_F(ModelsTest, MembersAndMe) {
    const QList<Member> members = chat(R"({"members": [{"username": "a"},
        {"you": true, "username": "me", "role": "admin", "online": false, "last_seen_at": "2024-05-01T08:00:00Z"},
        {"you": true, "username": "me2"}]})")
                                      .members();
    ASSERT_EQ(members.size(), 3);
    EXPECT_EQ(members[0].role(), "member");
    // A missing flag means not known, which differs from the false of the next entry.
    EXPECT_EQ(members[0].online(), std::nullopt);
    EXPECT_EQ(members[1].online(), false);
    // 08:00 UTC is 10:00 in Berlin in May. The next line checks the time spec separately, since
    // two equal instants may be held in different zones.
    EXPECT_EQ(members[1].lastSeen(), local(2024, 5, 1, 10, 0));
    EXPECT_EQ(members[1].lastSeen()->timeSpec(), Qt::LocalTime);
    // If several entries are marked as me, the first one is used.
    EXPECT_EQ(chat(R"({"members": [{"username": "a"}, {"you": true, "username": "me"}, {"you": true}]})")
                  .me()
                  ->username(),
              "me");
    EXPECT_EQ(Member(Json::parse(R"({"last_seen_at": "soon"})")).lastSeen(), std::nullopt);
}

TEST_F(ModelsTest, CanPostInAnnouncementChatsOnlyForOwnersAndAdmins) {
    EXPECT_TRUE(chat(R"({"my_role": "member"})").canPost());
    EXPECT_TRUE(chat(R"({"announce": true, "my_role": "owner"})").canPost());
    EXPECT_TRUE(chat(R"({"announce": true, "my_role": "admin"})").canPost());
    // Without "my_role" and without members the role is "member", which may not post in an
    // announcement chat.
    EXPECT_FALSE(chat(R"({"announce": true})").canPost());
}

TEST_F(ModelsTest, ServerKeyOverridesLocalForCallRecordingAndFamily) {
    EXPECT_FALSE(
        chat(
            R"({"call_recording": false, "family": null, "local": {"call_recording": true, "family": true}})")
            .callRecording());
    // The server key counts as soon as it is present, even as null, which then reads as false.
    // Only a row without the key falls back to the local value.
    EXPECT_FALSE(chat(R"({"family": null, "local": {"family": true}})").family());
    EXPECT_TRUE(chat(R"({"local": {"call_recording": true, "family": true}})").callRecording());
    EXPECT_TRUE(chat(R"({"local": {"family": true}})").family());
    EXPECT_TRUE(chat(R"({"family": true})").family());
}

TEST_F(ModelsTest, MutedByFlagOrUntilALaterTime) {
    // Now is 08:00 UTC, so 09:00Z still mutes and 07:59Z ended a minute ago. The plain flag mutes
    // whatever "muted_until" says, but only as JSON true. An unreadable time does not mute.
    const struct {
        const char* local;
        bool muted;
    } cases[] = {
        {R"({})", false},
        {R"({"muted": true, "muted_until": "2000-01-01T00:00:00Z"})", true},
        {R"({"muted": "true"})", false},
        {R"({"muted_until": "2024-05-15T09:00:00Z"})", true},  // 11:00 here
        {R"({"muted_until": "2024-05-15T07:59:00Z"})", false},
        {R"({"muted_until": "2024-05-15T10:30:00"})", true},  // no zone: local time
        {R"({"muted_until": "forever"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local);
        EXPECT_EQ(ChatInfo(Json{{"local", Json::parse(c.local)}}).muted(), c.muted);
    }
}

TEST_F(ModelsTest, MuteAndPinsRunOutAsTheClockMoves) {
    // The pinned id 7 is a number but becomes "7" and so finds its end time. "a" ended on 1 May,
    // "c" has no end, and "d" has an unreadable one and stays pinned, whereas an unreadable mute
    // time counts as no mute.
    const ChatInfo c = chat(R"({"local": {"muted_until": "2024-05-15T11:00:00",
        "pins": ["a", 7, "c", "d"], "pin_until": {"a": "2024-05-01T00:00:00Z", "7": "2024-05-15T11:00:00", "d": "never"}}})");
    EXPECT_TRUE(c.muted());
    EXPECT_EQ(c.pins(), QStringList({"7", "c", "d"}));
    // The clock now stands exactly at the end time: the mute and pin "7" are already over at that
    // moment. The same object answers differently, so neither result may be stored.
    Clock::setNowForTest(local(2024, 5, 15, 11, 0));
    EXPECT_FALSE(c.muted());
    EXPECT_EQ(c.pins(), QStringList({"c", "d"}));
}

TEST_F(ModelsTest, LastAtPrefersLocalThenUpdatedAt) {
    EXPECT_EQ(chat(R"({"updated_at": "2024-01-01T00:00:00Z", "local": {"last_at": "2024-05-01T08:00:00Z"}})")
                  .lastAt(),
              local(2024, 5, 1, 10, 0));
    // A local null counts as missing and lets "updated_at" through.
    EXPECT_EQ(chat(R"({"updated_at": "2024-01-01T00:00:00Z", "local": {"last_at": null}})").lastAt(),
              utc(2024, 1, 1, 0, 0));
    EXPECT_EQ(chat(R"({"updated_at": "2024-01-01T00:00:00Z"})").lastAt()->timeSpec(), Qt::LocalTime);
    // A local value that is present but unreadable does not fall back: the result is no time at
    // all.
    EXPECT_EQ(chat(R"({"updated_at": "2024-01-01T00:00:00Z", "local": {"last_at": "bad"}})").lastAt(),
              std::nullopt);
}

// ---- The assistant ----

TEST_F(ModelsTest, AddressedToAiFindsTheQuestion) {
    // The text must open with the sparkle or with a name, in any case, optionally after a greeting
    // and an @. Other names answer besides the chat's own: "@ai: hello" works where the assistant
    // is called Max. The name has to end there, so "zulia what" and "ai-what" are not addressed to
    // it, and something must follow, so "ai ?!" is not either. Line breaks inside the question are
    // kept.
    const struct {
        const char* text;
        const char* aiName;
        // Empty when the text is not addressed to the assistant, or when it is but asks nothing.
        std::optional<QString> question;
    } cases[] = {
        {"✨ what is MLS?", "AI", "what is MLS?"},
        {"✨️what is MLS?", "AI", "what is MLS?"},
        {"hey Zuli, what is MLS?", "AI", "what is MLS?"},
        {"@ai: what is MLS?", "AI", "what is MLS?"},
        {"  OKAY,, @AI -- why?", "AI", "why?"},
        {"zuli\nwhat is\nMLS ", "AI", "what is\nMLS"},
        {"max! hello", "Max", "hello"},
        {"@ai: hello", "Max", "hello"},
        {"Zuli hello", "Max", "hello"},
        {"c++ sort this", " C++ ", "sort this"},
        {"zulia what", "AI", std::nullopt},
        {"ai", "AI", std::nullopt},
        {"ai ?!", "AI", std::nullopt},
        {"ai-what", "AI", std::nullopt},
        {"ask ai what", "AI", std::nullopt},
        {"hey what is MLS?", "AI", std::nullopt},
        {"c sort this", "C++", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The name is trimmed and matched literally: " C++ " answers to "c++ sort this", while "c
        // sort this" does not match it, so its plus signs must not act as pattern characters.
        EXPECT_EQ(ChatInfo::addressedToAi(QString::fromUtf8(c.text), c.aiName), c.question);
    }
}

TEST_F(ModelsTest, AiQuestionOnlyWhenAssistantTakesPart) {
    EXPECT_EQ(chat(R"({"local": {"ai": true, "ai_name": "  Max "}})").aiQuestion("max! hello"), "hello");
    EXPECT_EQ(chat(R"({"local": {"ai": true, "ai_name": "  Max "}})").aiName(), "Max");
    // A blank name counts as none, so the assistant answers to the default "AI".
    EXPECT_EQ(chat(R"({"local": {"ai": true, "ai_name": "  "}})").aiQuestion("ai: hello"), "hello");
    // The name alone is not enough: without "ai" set to true there is no question, however the
    // text begins.
    EXPECT_EQ(chat(R"({"local": {"ai_name": "Max"}})").aiQuestion("max! hello"), std::nullopt);
}

// ---- Messages ----

TEST_F(ModelsTest, EmptyMessageRowGivesDefaults) {
    const Msg m = msg("{}");
    EXPECT_EQ(m.kind(), "text");
    EXPECT_EQ(m.body(), "");
    EXPECT_EQ(m.status(), 0);
    // Without a time the message is dated now. The comparison can be exact only because the
    // fixture holds the clock still.
    EXPECT_EQ(m.at(), Clock::now());
    EXPECT_TRUE(m.reactions().isEmpty());
    EXPECT_TRUE(m.votes().isEmpty());
    EXPECT_FALSE(m.undecryptable());
    EXPECT_FALSE(m.deleted());
    // The kind alone decides here: neither row has a body or any other key.
    EXPECT_TRUE(msg(R"({"kind": "locked"})").undecryptable());
    EXPECT_TRUE(msg(R"({"kind": "deleted"})").deleted());
}

TEST_F(ModelsTest, MessageTimes) {
    const QDateTime at = msg(R"({"at": "2024-05-01T08:00:00Z"})").at();
    EXPECT_EQ(at, local(2024, 5, 1, 10, 0));
    EXPECT_EQ(at.timeSpec(), Qt::LocalTime);
    // The unreadable time is not replaced once at parsing. Each call to at() asks the clock again,
    // so the same message moves from 10:00 to 10:01 below.
    const Msg unreadable = msg(R"({"at": "later"})");
    EXPECT_EQ(unreadable.at(), local(2024, 5, 15, 10, 0));
    Clock::setNowForTest(local(2024, 5, 15, 10, 1));
    EXPECT_EQ(unreadable.at(), local(2024, 5, 15, 10, 1));

    const auto expires = msg(R"({"expires": "2024-05-01T08:00:00Z"})").expires();
    // Has to stop the test when there is no value, because the lines below dereference it.
    ASSERT_TRUE(expires);
    // Unlike at(), the expiry stays in UTC, so its hour reads 8 and not 10.
    EXPECT_EQ(expires->timeSpec(), Qt::UTC);
    EXPECT_EQ(expires->time(), QTime(8, 0));
    EXPECT_EQ(msg(R"({"expires": null})").expires(), std::nullopt);
}

TEST_F(ModelsTest, ForwardHops) {
    // The count is ignored unless "fwd" is true, and a forwarded message without a count has one
    // hop. Decimals are cut before the limit is applied: 4.9 becomes 4 and is not yet many, while
    // 5 is.
    const struct {
        const char* row;
        qint64 hops;
        bool many;
    } cases[] = {
        {R"({})", 0, false},
        {R"({"fwdn": 9})", 0, false},
        {R"({"fwd": true})", 1, false},
        {R"({"fwd": true, "fwdn": 4.9})", 4, false},
        {R"({"fwd": true, "fwdn": 5})", 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(msg(c.row).forwardHops(), c.hops);
        EXPECT_EQ(msg(c.row).forwardedMany(), c.many);
    }
}

TEST_F(ModelsTest, ReactionsAndVotesKeepStoredOrder) {
    // Sorted keys would read 12, 3, 4, me, so "me" in second place shows that the stored order is
    // kept. An emoji that is not a string is kept as its text, here "5".
    const Msg m = msg(R"({"reactions": {"12": "👍", "me": "❤️", "3": "👍", "4": 5},
        "votes": {"me": [0, 2], "7": null, "k": [1.9, "x"]}})");
    const OrderedMap<QString> reactions = m.reactions();
    QStringList reactors;
    for (const auto& [reactor, emoji] : reactions) reactors << reactor;
    EXPECT_EQ(reactors, QStringList({"12", "me", "3", "4"}));
    EXPECT_EQ(reactions.value("me"), QString::fromUtf8("❤️"));
    EXPECT_EQ(reactions.value("4"), "5");
    EXPECT_EQ(reactions.value("99"), std::nullopt);

    const OrderedMap<QList<int>> votes = m.votes();
    // "7" counts although its value is null: it stays as an entry with an empty list. In "k", 1.9
    // is cut to 1 and "x", which is no number, is dropped.
    ASSERT_EQ(votes.size(), 3);
    EXPECT_EQ(votes.value("me"), QList<int>({0, 2}));
    EXPECT_EQ(votes.value("7"), QList<int>());
    EXPECT_EQ(votes.value("k"), QList<int>({1}));
}

}  // namespace
