// Aliases with their stored form, name folding and search, group permissions and the late-change window.
#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <chrono>
#include <memory>

#include "support/await.h"
#include "core/base/abi_io.h"
#include "core/chat/aliases.h"
#include "core/chat/chat_rules.h"
#include "core/chat/group_perms.h"
#include "core/chat/group_rules.h"
#include "core/chat/models.h"
#include "core/chat/name_search.h"
#include "platform/memory_key_value.h"

namespace {

// Builds a chat from raw JSON, so a test can spell out just the fields its rule looks at; a field
// left out reaches the rule as missing.
ChatInfo chat(const char* row) {
    return ChatInfo(Json::parse(row));
}

// A memory store whose reads answer only after a short wait, so that changes can arrive during a load.
class SlowKeyValue : public MemoryKeyValue {
public:
    // The wait comes before the base read, so the answer holds what the store contains 20
    // milliseconds after the call, not at the call. Reads alone are slowed; a write goes through
    // the base class at once.
    QCoro::Task<std::optional<QString>> read(QString key) override {
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        co_return co_await MemoryKeyValue::read(key);
    }
};

// Each test loads account "acc" from its own store; the map is emptied again afterwards.
class AliasesTest : public ::testing::Test {
protected:
    // Aliases keeps its map in static state that outlives the fixture. Loading "none" from a
    // fresh, empty store clears the map and turns later writes away from this test's store.
    void TearDown() override { test::await(Aliases::load("none", std::make_shared<MemoryKeyValue>())); }

    void load(std::shared_ptr<MemoryKeyValue> from) { test::await(Aliases::load("acc", std::move(from))); }
    // Looks straight into the values of the memory store, past read(), and gives an empty string
    // when the key is absent.
    QString stored() const { return store->values().value("aliases:acc"); }

    std::shared_ptr<MemoryKeyValue> store = std::make_shared<MemoryKeyValue>();
};

}  // namespace

// ---- Aliases ----

TEST_F(AliasesTest, LoadSkipsBadLinesAndKeepsEqualsInsideAliases) {
    // A line is split at its first equals sign, so "alice=A=B" gives the alias "A=B". "=x" has no
    // name and "nothing" has no equals sign, so both are skipped without losing the lines after
    // them.
    store->values().insert("aliases:acc", "alice=A=B\n=x\nnothing\nbob=Uncle B\nbob=Bobby");
    // The counter is shared with the other tests, so its rise is measured and not its value. One
    // load raises it by one, however many lines it reads.
    const int before = Aliases::version().value();
    load(store);
    EXPECT_EQ(Aliases::version().value(), before + 1);
    EXPECT_EQ(Aliases::of(QString("alice")), "A=B");
    EXPECT_EQ(Aliases::of(QString("BOB")), "Bobby");  // a later line replaces an earlier one
    EXPECT_EQ(Aliases::of(QString("nothing")), std::nullopt);
    EXPECT_EQ(Aliases::of(QString("")), std::nullopt);
}

TEST_F(AliasesTest, SetWritesTheWholeListInOrder) {
    store->values().insert("aliases:acc", "alice=A");
    load(store);
    // The name is lowered and the alias trimmed before they are kept, so "Bob" and " Uncle B "
    // become "bob=Uncle B". The line is added after alice, and the whole list is written again.
    Aliases::set("Bob", " Uncle B ");
    EXPECT_EQ(Aliases::of(QString("bob")), "Uncle B");
    EXPECT_EQ(stored(), "alice=A\nbob=Uncle B");
    // An alias that is empty after trimming removes the entry, and its line leaves the stored list
    // too.
    Aliases::set("BOB", "   ");
    EXPECT_EQ(Aliases::of(QString("bob")), std::nullopt);
    EXPECT_EQ(stored(), "alice=A");
}

TEST_F(AliasesTest, LineFeedInsideAnAliasIsStoredAsBlank) {
    load(store);
    // A line feed separates entries in the stored list. Written as it stands, this alias would
    // come back as "two", with "lines" skipped as a line without an equals sign. The map keeps the
    // line feed until the next load.
    Aliases::set("carol", "two\nlines");
    EXPECT_EQ(Aliases::of(QString("carol")), "two\nlines");
    EXPECT_EQ(stored(), "carol=two lines");
    load(store);
    EXPECT_EQ(Aliases::of(QString("carol")), "two lines");
}

TEST_F(AliasesTest, LoadingAnotherAccountReplacesTheMap) {
    store->values().insert("aliases:acc", "alice=A");
    store->values().insert("aliases:other", "bob=B");
    load(store);
    test::await(Aliases::load("other", store));
    EXPECT_EQ(Aliases::of(QString("alice")), std::nullopt);
    EXPECT_EQ(Aliases::of(QString("bob")), "B");
    // A change belongs to the account loaded last. It is written under that account's key, and the
    // list of "acc" stays as it was even though both lie in the same store.
    Aliases::set("dave", "D");
    EXPECT_EQ(stored(), "alice=A");
    EXPECT_EQ(store->values().value("aliases:other"), "bob=B\ndave=D");
}

TEST_F(AliasesTest, FailedWriteKeepsTheChangeForTheNextWrite) {
    load(store);
    store->setUnavailable(true);
    // The failed write is swallowed and the map keeps the change. As a write carries the whole
    // list, the later one for bob brings ann along without a retry of its own.
    EXPECT_NO_THROW(Aliases::set("ann", "A"));
    EXPECT_EQ(Aliases::of(QString("ann")), "A");
    store->setUnavailable(false);
    Aliases::set("bob", "B");
    EXPECT_EQ(stored(), "ann=A\nbob=B");
}

// A list that could not be read is never overwritten by the few aliases set since: the change waits until
// the stored list reads and is then merged into it.
TEST_F(AliasesTest, UnreadableListIsNotOverwritten) {
    store->values().insert("aliases:acc", "alice=A\nbob=B");
    store->setUnavailable(true);
    const int before = Aliases::version().value();
    EXPECT_NO_THROW(load(store));
    // A load that fails still empties the map and raises the version, so a watcher of the version
    // learns that the aliases changed.
    EXPECT_EQ(Aliases::version().value(), before + 1);
    EXPECT_EQ(Aliases::of(QString("alice")), std::nullopt);

    // With the stored list unknown, this alias shows at once but waits in memory. The store
    // becoming available again writes nothing by itself; it takes the next change to do that.
    Aliases::set("carol", "C");
    EXPECT_EQ(Aliases::of(QString("carol")), "C");
    store->setUnavailable(false);
    EXPECT_EQ(stored(), "alice=A\nbob=B");

    // This change reads the stored list first and then applies the waiting ones: alice=A and bob=B
    // are read, carol=C is added and bob is removed. A removal has to wait like any other change,
    // even for a name the map doesn't hold, or bob would come back from the store.
    Aliases::set("bob", "");
    EXPECT_EQ(stored(), "alice=A\ncarol=C");
    EXPECT_EQ(Aliases::of(QString("alice")), "A");
}

TEST_F(AliasesTest, ChangesDuringALoadAreKeptAndWritten) {
    auto slow = std::make_shared<SlowKeyValue>();
    slow->values().insert("aliases:acc", "alice=A");
    // The load runs up to the slow read and comes back here unfinished, so the next line changes
    // the map in the middle of it.
    auto loading = Aliases::load("acc", slow);
    Aliases::set("bob", "B");
    EXPECT_EQ(Aliases::of(QString("bob")), "B");
    test::await(std::move(loading));
    EXPECT_EQ(Aliases::of(QString("alice")), "A");
    EXPECT_EQ(Aliases::of(QString("bob")), "B");
    // The finished load puts bob on top of the list it read and writes the result. Replacing the
    // map with the loaded list alone would lose bob.
    EXPECT_EQ(slow->values().value("aliases:acc"), "alice=A\nbob=B");
}

// ---- Folding and search ----

TEST(NameSearch, FoldNameLowersStripsAccentsAndTrims) {
    // Some letters fold to two, so the result can be longer than the input: "Straße" has six
    // letters and "strasse" seven. Greek is lowered but not turned into Latin letters. The Turkish
    // capital İ becomes an i followed by a combining dot, and that dot stays.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Ærøskøbing", "aeroskobing"},    {"Straße", "strasse"},
        {"  ÉLODIE ", "elodie"},          {"Œuvre", "oeuvre"},
        {"Ðorđe Łukasz", "dorde lukasz"}, {"Şişli ţară", "sisli tara"},
        {"Ünal 7 - ok!", "unal 7 - ok!"}, {"Ωmega 😀", "ωmega 😀"},
        {"İstanbul", "i̇stanbul"},         {"ÀB Ωé", "ab ωe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(foldName(QString::fromUtf8(c.in)), QString::fromUtf8(c.out));
    }
}

TEST(NameSearch, MatchesAnyNameOfTheChat) {
    // The username 42 is a number on purpose: it is read as text, which is why a search for "4"
    // finds this group.
    const ChatInfo group = chat(R"({"type": "group", "title": "Team",
        "members": [{"you": true, "username": "me"}, {"username": "Bob"}, {"nickname": "Steve"},
                    {"display_name": "Élodie", "username": 42}, {"display_name": " Ted@Home "}]})");
    const ChatInfo direct = chat(R"({"other": {"username": "zoë", "display_name": "Z"}})");
    // The search may match inside a name, as "eve" does in "Steve". At signs don't count, so "@"
    // alone matches like an empty search, and both "TEDHOME" and "d@h" find "Ted@Home". A blank
    // does count, so "ted home" doesn't.
    const struct {
        const char* search;
        bool group;
        bool direct;
    } cases[] = {
        {"", true, true},        {"@", true, true},       {"@bob", true, false}, {"eve", true, false},
        {"elodie", true, false}, {"4", true, false},      {"TEAM", true, false}, {"zoe", false, true},
        {"@z", false, true},     {"carol", false, false}, {"TEDHOME", true, false},
        {"d@h", true, false},    {"ted home", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        EXPECT_EQ(chatMatchesName(group, QString::fromUtf8(c.search)), c.group);
        EXPECT_EQ(chatMatchesName(direct, QString::fromUtf8(c.search)), c.direct);
    }
}

TEST(NameSearch, NamesComeInOrderAndStopAtTheFirstHit) {
    const ChatInfo request = chat(R"({"request": true, "title": "Hi", "from": {"username": "eve"},
        "members": [{"display_name": "Ann", "username": "ann"}]})");
    QStringList names;
    // Returning false asks for the next name. Names arrive unfolded, with repeats and empty ones
    // among them, so a callback has to cope with both.
    EXPECT_FALSE(chatNames(request, [&](const QString& name) {
        names << name;
        return false;
    }));
    EXPECT_EQ(names, QStringList({"@eve", "@eve", "Hi", "", "eve", "Ann", "ann", ""}));
    names.clear();
    // Returning true ends the walk and becomes the result. "Hi" is the third name, so the callback
    // runs three times and the five names after it aren't visited.
    EXPECT_TRUE(chatNames(request, [&](const QString& name) {
        names << name;
        return name == u"Hi";
    }));
    EXPECT_EQ(names.size(), 3);
}

// ---- Group permissions ----

TEST(GroupRules, PinningFollowsRoleAndPolicy) {
    // A row without a type counts as a direct chat, where pinning has no role or policy to pass.
    const ChatInfo direct = chat("{}");
    const ChatInfo restricted = chat(R"({"type": "group", "policy": {"pin_by": "admins"}})");
    const ChatInfo open = chat(R"({"type": "group", "policy": {"pin_by": "everyone"}})");
    const ChatInfo ownerHere =
        chat(R"({"type": "group", "my_role": "owner", "policy": {"pin_by": "admins"}})");
    EXPECT_TRUE(canPinHere(direct));
    EXPECT_FALSE(canPinHere(restricted));
    EXPECT_TRUE(canPinHere(open));
    EXPECT_TRUE(canPinHere(ownerHere));
    // The flag speaks for the one who pinned, not for this user: in the restricted group it alone
    // turns a pin that doesn't count into one that does.
    EXPECT_TRUE(pinCounts(direct, false));
    EXPECT_FALSE(pinCounts(restricted, false));
    EXPECT_TRUE(pinCounts(restricted, true));
    EXPECT_TRUE(pinCounts(open, false));
    // A group without a policy is treated as restricted, so a missing field doesn't open it.
    EXPECT_FALSE(canPinHere(chat(R"({"type": "group"})")));
}

TEST(GroupRules, EditingGroupInfoTakesTheFirstRuleThatApplies) {
    // The rows fix the order of the rules. A can_edit_info of false beats even the owner, so the
    // flag comes before the role; the owner passes a lock that stops an admin; a lock or a pending
    // request beats a policy of "everyone". A flag that isn't a boolean is ignored and the next
    // rule decides.
    const struct {
        const char* row;
        bool allowed;
    } cases[] = {
        {R"({"my_role": "owner"})", false},  // direct chat
        {R"({"type": "group", "my_role": "owner", "can_edit_info": false})", false},
        {R"({"type": "group", "can_edit_info": true})", true},
        {R"({"type": "group", "my_role": "owner", "locked": true})", true},
        {R"({"type": "group", "my_role": "admin"})", true},
        {R"({"type": "group", "my_role": "admin", "locked": true})", false},
        {R"({"type": "group", "request": true, "policy": {"info_by": "everyone"}})", false},
        {R"({"type": "group", "policy": {"info_by": "everyone"}})", true},
        {R"({"type": "group", "policy": {"info_by": "admins"}})", false},
        {R"({"type": "group", "locked": true, "policy": {"info_by": "everyone"}})", false},
        {R"({"type": "group", "can_edit_info": "yes", "my_role": "owner"})", true},  // not a flag
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_EQ(canEditGroupInfo(chat(c.row)), c.allowed);
    }
}

TEST(GroupRules, EveryoneMentionCountsForAdminsOnly) {
    // Member 3 has no role and member 9 isn't in the list; neither counts. The last argument
    // settles the matter by itself, even with no chat and no member id.
    const ChatInfo group = chat(R"({"type": "group", "members": [
        {"member_id": 1, "role": "owner"}, {"member_id": 2, "role": "admin"}, {"member_id": 3}]})");
    EXPECT_TRUE(everyoneCounts(group, 1, false));
    EXPECT_TRUE(everyoneCounts(group, 2, false));
    EXPECT_FALSE(everyoneCounts(group, 3, false));
    EXPECT_FALSE(everyoneCounts(group, 9, false));
    EXPECT_FALSE(everyoneCounts(group, std::nullopt, false));
    EXPECT_FALSE(everyoneCounts(std::nullopt, 1, false));
    EXPECT_TRUE(everyoneCounts(std::nullopt, std::nullopt, true));
}

// ---- Late changes ----

TEST(ChatRules, ChangeIsTooLateOnlyPastWindowAndGrace) {
    const QDateTime sent(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
    const qint64 window = kDefaultDeleteWindowSeconds;
    // The grace is 300 seconds and its last second still counts as in time; one second more is too
    // late.
    EXPECT_FALSE(changeTooLate(sent.addSecs(window + 300), window, sent));
    EXPECT_TRUE(changeTooLate(sent.addSecs(window + 301), window, sent));
    EXPECT_FALSE(changeTooLate(sent.addSecs(-5), window, sent));
    // A window of zero or less means too late at once, as the grace isn't added to it. Otherwise a
    // change at the moment of sending would pass.
    EXPECT_TRUE(changeTooLate(sent, 0, sent));
    EXPECT_TRUE(changeTooLate(sent, -1, sent));
    // With either time missing the change isn't held to be late, even where the window is zero.
    EXPECT_FALSE(changeTooLate(std::nullopt, 0, sent));
    EXPECT_FALSE(changeTooLate(sent.addSecs(window * 2), window, std::nullopt));
    // The same instant in another zone is the same time.
    EXPECT_FALSE(changeTooLate(sent.addSecs(3900).toOffsetFromUtc(7200), kDefaultEditWindowSeconds, sent));
}

// ---- Platform probes ----

TEST(AbiIo, UnderTestFollowsTheMarkerVariable) {
    // The environment belongs to the whole process, so the old value is put back at the end. The
    // separate check is needed because qgetenv gives an empty array both for an unset variable and
    // for an empty one.
    const QByteArray saved = qgetenv(kTestModeVariable);
    const bool wasSet = qEnvironmentVariableIsSet(kTestModeVariable);
    qputenv(kTestModeVariable, "1");
    EXPECT_TRUE(underTest());
    qunsetenv(kTestModeVariable);
    EXPECT_FALSE(underTest());
    if (wasSet) qputenv(kTestModeVariable, saved);
    EXPECT_FALSE(isArm64());
}
