// The community screens against a scripted server: what a member and an admin see, the empty lines,
// joining, taking a group out, adding one, a failed first load, and the new-community page's checks and
// request. Pictures of every state in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>

#include "core/base/console.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/channels/community_screen.h"
#include "ui/chat/chat_screen.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/kit/top_bar.h"
#include "ui/channels/shown_widgets.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// The digits at the end of kPath are this number written out, so change both together. The routes
// the tests script are matched on that path, while the screen is opened with the number.
constexpr qint64 kCommunity = 40;
const QString kPath = QStringLiteral("/api/v1/communities/40");

Json group(qint64 id, const char* title, bool joined, qint64 members = 4) {
    return Json{{"chat_id", id}, {"title", title}, {"member_count", members}, {"joined", joined}};
}

// The member count is a fixed 23 and isn't worked out from the groups, so a test can pass an empty
// array and still have a full header. The role is what the tests vary to get the member's, admin's
// or owner's page.
Json community(const char* role, Json groups) {
    return Json{{"id", kCommunity},   {"name", "Allotment club"}, {"description", "Everyone with a plot on Mill Lane."},
                {"member_count", 23}, {"my_role", role},          {"groups", std::move(groups)}};
}

// Keys in extra are written over the base row, so a test can replace a default as well as add to
// it: {"member_count", nullptr} turns the 3 into a null instead of leaving it.
Json chatRow(qint64 id, const char* title, const char* role, Json extra = Json::object()) {
    Json chat{{"id", id}, {"type", "group"}, {"title", title}, {"my_role", role}, {"member_count", 3}};
    for (const auto& [key, value] : extra.items()) chat[key] = value;
    return chat;
}

// Each test scripts the server first, then opens the page and taps through it. Lookups start at
// the navigator, so sheets and dialogs above the page are found too.
class CommunityPage : public test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        // Each change refreshes the chat list; this listing only adds and updates chats.
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
    }
    // Calling this again replaces the answer for later loads only. A page already open keeps what
    // it has until it loads again, which is how the tests tell a reload from a local change.
    void answer(const Json& found) { server.on("GET", kPath, Reply::json(Json{{"community", found}})); }
    // Returns without waiting for the community, so a test can look at the page while its first
    // load is still running. Use openLoaded() when the content has to be there.
    CommunityScreen* open() {
        screen = new CommunityScreen(state(), kCommunity);
        navigator->push(screen, QStringLiteral("community"));
        screens::settle();
        return screen;
    }
    // A community that never arrives is recorded as a failure, but the test goes on, since EXPECT
    // doesn't return.
    void openLoaded() {
        open();
        EXPECT_TRUE(waitUntil([&] { return screen->community().has_value(); }));
        screens::settle();
    }
    // Null means "not on show": the widget may be missing or merely hidden. Checks against nullptr
    // below therefore hold for both cases.
    template <class T = QWidget>
    T* shown(const QString& name) const {
        return test::shownIn<T>(navigator.get(), name);
    }
    void clickShown(const QString& name) { test::tapShown(navigator.get(), name); }
    // A label that isn't on show reads as an empty string, so the comparison in the test fails
    // with a readable message instead of following a null pointer.
    QString labelShown(const QString& key) const {
        auto* label = shown<QLabel>(key);
        return label ? label->text() : QString();
    }
    QString topName() const { return navigator->top() ? navigator->top()->name() : QString(); }

    // Set anew by each open(). After the community page itself is popped, don't use this until the
    // next open().
    CommunityScreen* screen = nullptr;
};

}  // namespace

TEST_F(CommunityPage, AMemberSeesTheGroupsWithoutTheAdminsTools) {
    // Three cases in one answer: a group the member is in, one they could join, and 53, which has
    // neither a title nor a member count and so checks the fallbacks.
    answer(community("member", Json::array({group(51, "Tool share", true), group(52, "Seed swap", false, 12),
                                            Json{{"chat_id", 53}, {"joined", true}}})));
    openLoaded();
    EXPECT_FALSE(screen->admin());
    EXPECT_EQ(navigator->top()->widget()->findChild<QLabel*>(QStringLiteral("community-name"))->text(), "Allotment club");
    EXPECT_EQ(labelShown(QStringLiteral("community-count")), "Community · 23 people");
    EXPECT_EQ(labelShown(QStringLiteral("community-description")), "Everyone with a plot on Mill Lane.");
    QWidget* announcements = shown(QStringLiteral("community-announcements"));
    ASSERT_NE(announcements, nullptr);
    EXPECT_EQ(announcements->accessibleDescription(), "From the community's admins");
    EXPECT_EQ(shown(QStringLiteral("community-join-51")), nullptr);
    EXPECT_NE(shown(QStringLiteral("community-join-52")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("community-group-menu-51")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("community-add-group")), nullptr);
    // A group without a title shows as "Group".
    EXPECT_EQ(shown(QStringLiteral("community-group-53"))->accessibleName(), "Group");
    screens::save(navigator.get(), QStringLiteral("channels-community-member-groups"));
    // A group the member isn't in doesn't open on a tap.
    clickShown(QStringLiteral("community-group-52"));
    // Still on the community after the tap. The same tap on 51 below opens a chat, so the joined
    // flag makes the difference.
    EXPECT_EQ(topName(), u"community");
    clickShown(QStringLiteral("community-group-51"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"chat"; }));
    // Counted while the chat is on top, so the one extra request after the pop can only come from
    // returning to the community.
    const int loads = server.count("GET", kPath);
    navigator->pop();
    // The community loads again once the chat has closed.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", kPath) == loads + 1; }));
}

TEST_F(CommunityPage, AnAdminHasTheMenuOnEveryGroupAndNoChevrons) {
    answer(community("admin", Json::array({group(51, "Tool share", true), group(52, "Seed swap", false)})));
    openLoaded();
    EXPECT_TRUE(screen->admin());
    EXPECT_EQ(shown(QStringLiteral("community-announcements"))->accessibleDescription(),
              "You and the other admins post here; everyone reads");
    EXPECT_NE(shown(QStringLiteral("community-group-menu-51")), nullptr);
    EXPECT_NE(shown(QStringLiteral("community-group-menu-52")), nullptr);
    EXPECT_NE(shown(QStringLiteral("community-join-52")), nullptr);
    // A chevron would be an IconView inside the row. The test looks for none of any kind, so
    // adding another IconView to an admin's group row would fail here as well.
    EXPECT_EQ(shown(QStringLiteral("community-group-51"))->findChild<IconView*>(), nullptr);
    EXPECT_NE(shown(QStringLiteral("community-add-group")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-community-admin-groups"));
    // The rows of the list keep one edge for their words: the announcements, each group and "Add a group".
    QList<int> edges;
    for (const QString& key : {QStringLiteral("community-announcements"), QStringLiteral("community-group-51"),
                               QStringLiteral("community-group-52"), QStringLiteral("community-add-group")}) {
        // Positions are mapped to the navigator because x() alone is relative to each title's own
        // parent, and equal values there wouldn't prove that the words line up on screen.
        auto* title = shown(key)->findChild<QWidget*>(QStringLiteral("community-row-title"));
        ASSERT_NE(title, nullptr) << key.toStdString();
        edges << title->mapTo(navigator.get(), QPoint(0, 0)).x();
    }
    // Every edge has to equal the first. With 60, 60, 72, 60 the count is 3 against a size of 4,
    // and the message prints all four values. Indexing up to 3 is fine here, as a missing title
    // would already have ended the test.
    EXPECT_EQ(edges.count(edges.first()), edges.size()) << edges[0] << " " << edges[1] << " " << edges[2] << " " << edges[3];

    // Taking a group out asks first, then shows the community the server gives back.
    server.on("DELETE", kPath + QStringLiteral("/groups/51"),
              Reply::json(Json{{"community", community("admin", Json::array({group(52, "Seed swap", false)}))}}));
    clickShown(QStringLiteral("community-group-menu-51"));
    clickShown(QStringLiteral("community-group-remove"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm-yes")) != nullptr; }));
    EXPECT_EQ(labelShown(QStringLiteral("dialog-title")), "Take \"Tool share\" out?");
    screens::save(navigator.get(), QStringLiteral("channels-community-take-out"));
    clickShown(QStringLiteral("confirm-yes"));
    // The GET route still lists group 51, so the row can only go away if the page takes the
    // community from the answer to the DELETE.
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("community-group-51")) == nullptr; }));
    EXPECT_EQ(server.count("DELETE", kPath + QStringLiteral("/groups/51")), 1);
}

TEST_F(CommunityPage, WithoutGroupsEachRoleReadsItsLine) {
    answer(community("member", Json::array()));
    openLoaded();
    EXPECT_EQ(labelShown(QStringLiteral("community-no-groups")), "No groups yet.");
    // The member's page is closed before the owner's opens, so the second check reads a newly
    // built page with the new role.
    navigator->pop();
    answer(community("owner", Json::array()));
    openLoaded();
    EXPECT_EQ(labelShown(QStringLiteral("community-no-groups")), "No groups yet: add one you run.");
    screens::save(navigator.get(), QStringLiteral("channels-community-empty"));
}

TEST_F(CommunityPage, JoiningLoadsAgainThenOpensTheGroup) {
    answer(community("member", Json::array({group(52, "Seed swap", false)})));
    server.on("POST", kPath + QStringLiteral("/groups/52/join"), Reply::json(Json::object()));
    openLoaded();
    // Swapped after the page has loaded and before the tap. The first load must say "not joined"
    // for the button to exist, and the next one must say "joined".
    answer(community("member", Json::array({group(52, "Seed swap", true)})));
    clickShown(QStringLiteral("community-join-52"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"chat"; }));
    EXPECT_EQ(qobject_cast<ChatScreen*>(navigator->top()->widget())->chatId(), 52);
    EXPECT_EQ(server.count("POST", kPath + QStringLiteral("/groups/52/join")), 1);
    // The POST answered with an empty object, so this flag can only have come from a second GET.
    EXPECT_EQ(json::flag((*screen->community())["groups"][0], "joined"), true);
}

TEST_F(CommunityPage, AFailedFirstLoadShowsItsTextAndALaterFailureKeepsTheCommunity) {
    // Until the first answer, a spinner.
    server.on("GET", kPath, Reply::hang());
    open();
    // Waits for the request to reach the server, so the spinner is checked during a load that is
    // really under way and not before it starts.
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", kPath) == 1; }));
    EXPECT_NE(shown(QStringLiteral("community-loading")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-community-loading"));
    // The first request got no answer, so there is still no community to fall back on when this
    // 404 arrives. That is what makes the page show the error text.
    server.on("GET", kPath, Reply::json(Json{{"error", "Community not found."}}, 404));
    await(screen->load());
    screens::settle();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("community-error")) != nullptr; }));
    // With no community loaded there is no name to show, so the bar falls back to the plain word.
    EXPECT_EQ(navigator->top()->widget()->findChild<TopBar*>()->title()->text(), "Community");
    screens::save(navigator.get(), QStringLiteral("channels-community-error"));
    answer(community("member", Json::array()));
    await(screen->load());
    screens::settle();
    EXPECT_NE(shown(QStringLiteral("community-announcements")), nullptr);
    // The same kind of failure as before, but now a community is loaded. The page has to keep it
    // and leave the error text out.
    server.on("GET", kPath, Reply::json(Json{{"error", "down"}}, 503));
    await(screen->load());
    screens::settle();
    EXPECT_NE(shown(QStringLiteral("community-announcements")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("community-error")), nullptr);
}

TEST_F(CommunityPage, AddingAGroupOffersOnlyTheGroupsThatQualify) {
    answer(community("owner", Json::array()));
    openLoaded();
    clickShown(QStringLiteral("community-add-group"));
    // No chats have been seeded yet, so nothing qualifies and the tap gives a toast instead of the
    // list to pick from.
    EXPECT_EQ(toastText(), "You don't run any group that can go in: make a group first (not an anonymous one).");
    // Cleared so that the text read at the end of the test belongs to the new toast.
    hideToasts();
    // Only 61 qualifies. In 62 the user is a plain member, 63 has anonymous names even though the
    // user is an admin, and 64 is already in community 9.
    seedChats({chatRow(61, "Compost crew", "owner"), chatRow(62, "Read only", "member"),
               chatRow(63, "Masks", "admin", {{"policy", {{"anonymous_names", true}}}}),
               chatRow(64, "Elsewhere", "owner", {{"community_id", 9}})});
    server.on("POST", kPath + QStringLiteral("/groups"),
              Reply::json(Json{{"community", community("owner", Json::array({group(61, "Compost crew", true, 3)}))}}));
    clickShown(QStringLiteral("community-add-group"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("community-pick-61")) != nullptr; }));
    for (int id : {62, 63, 64}) EXPECT_EQ(shown(QStringLiteral("community-pick-%1").arg(id)), nullptr) << id;
    screens::save(navigator.get(), QStringLiteral("channels-community-add"));
    clickShown(QStringLiteral("community-pick-61"));
    // The GET route still answers without groups, so the new row shows that the page used the
    // community in the POST's answer.
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("community-group-61")) != nullptr; }));
    EXPECT_EQ(server.requests("POST", kPath + QStringLiteral("/groups")).first().json(), (Json{{"chat_id", 61}}));
    EXPECT_EQ(toastText(), "Added. Everyone in it is in the community now.");
}

// ---- The new-community page ----

class NewCommunityPage : public CommunityPage {
protected:
    // Shared with the detached coroutine that fills it, so the target stays alive even if that
    // coroutine ends after the test. It is empty until the page hands back an id, and also if the
    // page closes without one.
    std::shared_ptr<std::optional<qint64>> made = std::make_shared<std::optional<qint64>>();
    void openNew() {
        // Run detached because open() finishes only when the page closes, and the test has to fill
        // in the page before that.
        runDetached(keep(NewCommunityScreen::open(navigator->top()->widget(), session()), made), "test");
        ASSERT_TRUE(waitUntil([&] { return topName() == u"NewCommunityScreen"; }));
        screens::settle();
    }
    // A static function taking its arguments by value: they are copied into the coroutine's frame
    // and last until it ends. A lambda's captures would be gone as soon as the calling statement
    // finished.
    static QCoro::Task<void> keep(QCoro::Task<std::optional<qint64>> task, std::shared_ptr<std::optional<qint64>> into) {
        *into = co_await task;
    }
    // Gives a null Json when nothing was posted, which differs from any object a test expects.
    Json sent() const {
        const QList<test::Request> posts = server.requests("POST", "/api/v1/communities");
        return posts.isEmpty() ? Json() : posts.last().json();
    }
};

TEST_F(NewCommunityPage, WithoutGroupsItStillCreatesAndLeavesABlankDescriptionOut) {
    server.on("POST", "/api/v1/communities", Reply::json(Json{{"community", community("owner", Json::array())}}, 201));
    openNew();
    EXPECT_EQ(labelShown(QStringLiteral("community-no-groups")), "None yet: you can add groups later.");
    screens::save(navigator.get(), QStringLiteral("channels-community-new-empty"));
    shown<TextField>(QStringLiteral("community-name"))->setText(QStringLiteral("   "));
    clickShown(QStringLiteral("community-create"));
    EXPECT_EQ(toastText(), "Give it a name.");
    hideToasts();
    // The name is only spaces, so it counts as missing, and the page stops before it asks the
    // server.
    EXPECT_EQ(server.count("POST", "/api/v1/communities"), 0);
    shown<TextField>(QStringLiteral("community-name"))->setText(QStringLiteral(" Allotment club "));
    shown<TextField>(QStringLiteral("community-description"))->setText(QStringLiteral("  "));
    clickShown(QStringLiteral("community-create"));
    ASSERT_TRUE(waitUntil([&] { return made->has_value(); }));
    EXPECT_EQ(**made, kCommunity);
    // The whole body is compared, so a description key, even an empty one, would fail. The list of
    // chats is sent although it is empty, and the name has lost its outer spaces.
    EXPECT_EQ(sent(), (Json{{"name", "Allotment club"}, {"chat_ids", Json::array()}}));
}

TEST_F(NewCommunityPage, TheTickedGroupsGoInTheOrderTheyWereTicked) {
    // Chat 65 carries a null member count and must still be offered, while 62 is left out because
    // the user is only a member there.
    seedChats({chatRow(61, "Compost crew", "owner"), chatRow(65, "Tool share", "admin", {{"member_count", nullptr}}),
               chatRow(62, "Read only", "member")});
    server.on("POST", "/api/v1/communities", Reply::json(Json{{"community", community("owner", Json::array())}}, 201));
    openNew();
    EXPECT_EQ(shown(QStringLiteral("community-group-pick-62")), nullptr);
    ASSERT_NE(shown(QStringLiteral("community-group-pick-65")), nullptr);
    clickShown(QStringLiteral("community-group-pick-65"));
    clickShown(QStringLiteral("community-group-pick-61"));
    clickShown(QStringLiteral("community-group-pick-65"));
    clickShown(QStringLiteral("community-group-pick-65"));
    // Unticking drops a group and ticking it again puts it last: 65 gives {65}, 61 gives {65, 61},
    // the second tap on 65 leaves {61}, and the third gives {61, 65}.
    EXPECT_EQ(qobject_cast<NewCommunityScreen*>(navigator->top()->widget())->chosen(), (QList<qint64>{61, 65}));
    shown<TextField>(QStringLiteral("community-name"))->setText(QStringLiteral("Allotment club"));
    shown<TextField>(QStringLiteral("community-description"))->setText(QStringLiteral(" Plots on Mill Lane "));
    screens::save(navigator.get(), QStringLiteral("channels-community-new-groups"));
    clickShown(QStringLiteral("community-create"));
    ASSERT_TRUE(waitUntil([&] { return made->has_value(); }));
    EXPECT_EQ(sent(), (Json{{"name", "Allotment club"}, {"description", "Plots on Mill Lane"}, {"chat_ids", {61, 65}}}));
}
