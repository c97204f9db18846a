// The channel screens against a scripted server: the channels tab's rows, refreshes and follow-a-link
// dialog, the link dialog, the new channel screen's checks and what it sends, the directory's searches
// and order, and the link card's states. Pictures of every screen and state in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/channels/channel_key.h"
#include "core/channels/channel_lookups.h"
#include "core/channels/channels_model.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/channels/channel_link_card.h"
#include "ui/channels/channels_tab.h"
#include "ui/channels/find_channels.h"
#include "ui/channels/new_channel_screen.h"
#include "ui/kit/choices.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text_field.h"
#include "ui/channels/shown_widgets.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Reply;
using test::waitUntil;

// The code used by the link tests, both in the scripted by-code address and in the links they
// open. It has 12 characters, as do the codes channel() makes for one-digit ids, such as
// "Code1abcdefg".
const QString kCode = QStringLiteral("RotaCode1234");

// Builds a channel as the server would send it: public, followed and with 12 followers unless told
// otherwise. Expected texts such as "12 followers" come from these defaults.
Json channel(qint64 id, const QString& name, Json extra = Json::object()) {
    Json map{{"id", id}, {"kind", "public"}, {"name", name}, {"code", "Code" + std::to_string(id) + "abcdefg"},
             {"followers", 12}, {"following", true}};
    // Assigning by key lets extra replace a default as well as add to it: {"followers", 1260}
    // takes the place of 12, while {"role", "owner"} is new.
    for (auto it = extra.begin(); it != extra.end(); ++it) map[it.key()] = it.value();
    return map;
}

// Signs in against the scripted server and starts with an empty channel list. Tests script their
// answers first, open a screen on the navigator, then read the widgets that show and the requests
// the server counted.
class ChannelScreens : public test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        // Link look-ups outlive a single test, so they are forgotten here and again in TearDown;
        // an answer remembered for kCode would otherwise change what a later test asks the server.
        channel_links::forgetLookups();
        listChannels(Json::array());
    }
    void TearDown() override {
        SignedInTest::TearDown();
        channel_links::forgetLookups();
    }
    // A later call replaces the earlier answer, which is how a test changes the list midway; the
    // model sees it at its next refresh.
    void listChannels(const Json& list) { server.on("GET", "/api/v1/channels", Reply::json(Json{{"channels", list}})); }
    ChannelsModel& model() { return session().channels(); }
    template <class T = QWidget>
    T* shown(const QString& name) const {
        return test::shownIn<T>(navigator.get(), name);
    }
    void clickShown(const QString& name) { test::tapShown(navigator.get(), name); }
    // A null string when the navigator is empty, so it can be compared and polled without a check.
    QString topName() const { return navigator->top() ? navigator->top()->name() : QString(); }
    // Returns the tab for tests that call its methods directly, such as followLink().
    ChannelsTab* showTab() {
        auto* tab = new ChannelsTab(state());
        navigator->push(tab, QStringLiteral("channels"));
        screens::settle();
        return tab;
    }
};

}  // namespace

// ---- The channels tab ----

TEST_F(ChannelScreens, TheTabRefreshesOnCreationAndEveryMinuteAndShowsTheIntroWithoutChannels) {
    // The session's own start-up refresh ends first.
    ASSERT_TRUE(waitUntil([&] { return !model().refreshing(); }));
    screens::settle();
    // Counts are taken relative to this, since the session's own start has already asked for the
    // list.
    const int before = server.count("GET", "/api/v1/channels");
    showTab();
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/api/v1/channels") == before + 1; }));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channels-intro")) != nullptr; }));
    EXPECT_NE(shown(QStringLiteral("channels-intro-find")), nullptr);
    EXPECT_NE(shown(QStringLiteral("channels-intro-link")), nullptr);
    EXPECT_NE(shown(QStringLiteral("channels-add")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-tab-empty"));
    // The test clock is moved instead of waiting. Settling afterwards gives a refresh that came
    // too early the chance to run, so the unchanged count means something.
    ClockTimer::advanceForTest(59s);
    screens::settle();
    EXPECT_EQ(server.count("GET", "/api/v1/channels"), before + 1);
    // 59 s and 1 s make the full minute, and the second request since the tab opened follows.
    ClockTimer::advanceForTest(1s);
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/api/v1/channels") == before + 2; }));
    // The floating button still creates.
    clickShown(QStringLiteral("channels-add"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"NewChannelScreen"; }));
}

TEST_F(ChannelScreens, TheRowsShowRolesMarksUnreadAndLockedChannels) {
    // Four rows for four cases: a followed channel with a post, one that Ann's account runs
    // without following, a muted one, and an encrypted one whose key this device lacks. The first
    // three have posts, so a missing dot on 2 and 3 comes from their state and not from having
    // nothing to read.
    listChannels(Json::array({
        channel(1, "Allotment news", {{"last_post_id", 9}, {"notify", true}, {"verified", true},
                                      {"last_post_at", "2026-12-17T09:30:00Z"}, {"followers", 1260}}),
        channel(2, "My own shop", {{"role", "owner"}, {"following", false}, {"last_post_id", 4},
                                   {"last_post_at", "2026-12-16T18:00:00Z"}, {"followers", 1}}),
        channel(3, "Quiet street", {{"muted", true}, {"last_post_id", 7}, {"adults_only", true}, {"role", "admin"},
                                    {"hidden", true}}),
        channel(4, "", {{"kind", "encrypted"}, {"meta", "c2VhbGVk"}, {"photo", 2}, {"auto_feed", true}}),
    }));
    showTab();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-tile-4")) != nullptr; }));
    // Searches inside one tile, because the object names of the line and the dot are the same in
    // each tile.
    auto lineOf = [&](int id) {
        return shown(QStringLiteral("channel-tile-%1").arg(id))->findChild<QLabel*>(QStringLiteral("channel-tile-line"));
    };
    auto unreadDot = [&](int id) {
        return shown(QStringLiteral("channel-tile-%1").arg(id))->findChild<QWidget*>(QStringLiteral("channel-unread"));
    };
    EXPECT_NE(unreadDot(1), nullptr);
    EXPECT_NE(shown(QStringLiteral("channel-tile-1"))->findChild<QWidget*>(QStringLiteral("channel-tile-bell")), nullptr);
    // Run but not followed: never unread. Muted: never unread.
    EXPECT_EQ(unreadDot(2), nullptr);
    EXPECT_EQ(unreadDot(3), nullptr);
    // full() is the text before it is shortened to fit, so the check does not depend on the
    // window's width. 1260 followers are 1.26 thousand, shown rounded as 1.3K.
    EXPECT_EQ(static_cast<ElidedLabel*>(lineOf(1))->full(), "1.3K followers");
    // One follower takes the singular.
    EXPECT_EQ(static_cast<ElidedLabel*>(lineOf(2))->full(), "You own it · 1 follower");
    // The role comes first, then the default 12 followers, then the note for hidden; adults_only
    // adds nothing to this line.
    EXPECT_EQ(static_cast<ElidedLabel*>(lineOf(3))->full(), "You're an admin · 12 followers · hidden from the list after reports");
    // With no key the name cannot be read, and the hint takes the place of the follower count.
    EXPECT_EQ(static_cast<ElidedLabel*>(lineOf(4))->full(), "Open the channel link on this device to read it");
    // A locked channel keeps its initials; no picture is asked for.
    EXPECT_EQ(server.count("GET", "/api/v1/channels/4/photo"), 0);
    screens::save(navigator.get(), QStringLiteral("channels-tab-list"));
    screens::save(navigator.get(), QStringLiteral("channels-tab-narrow"), {420, 800});
}

TEST_F(ChannelScreens, FollowingAPastedLink) {
    // A new key on each run; the metadata below is sealed with it, so a link must carry this same
    // key to show the name.
    const QByteArray key = ChannelKey::generate();
    // The name appears just inside the sealed part, as it would on the server. Reading "Rota" on
    // screen later therefore proves that the key was used.
    Json locked{{"id", 6}, {"kind", "encrypted"}, {"code", kCode.toStdString()}, {"followers", 40},
                {"meta", ChannelKey::sealJson(key, Json{{"name", "Rota"}, {"description", ""}, {"website", ""}})}};
    // One answer serves both links below; what differs between them is whether the link brings the
    // key.
    server.on("GET", "/api/v1/channels/by-code/" + kCode, Reply::json(Json{{"channel", locked}}));
    ChannelsTab* tab = showTab();

    // Spaces: nothing. Other text: not a channel link.
    runDetached(tab->followLink(), "test");
    // followLink() runs detached because it waits for this dialog. A blank answer ends it quietly,
    // leaving the tab on top.
    answerAsk(QStringLiteral("   "));
    EXPECT_EQ(topName(), u"channels");
    runDetached(tab->followLink(), "test");
    // Waited for here because the picture needs the dialog open before it is answered.
    ASSERT_TRUE(waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-tab-follow-link"));
    answerAsk(QStringLiteral("hello there"));
    EXPECT_EQ(toastText(), "That isn't a channel link.");
    // The text was refused before any request. This has to be checked before the next round, which
    // does ask for the code.
    EXPECT_EQ(server.count("GET", "/api/v1/channels/by-code/" + kCode), 0);

    // A link without its key: the warning, then the channel, locked.
    runDetached(tab->followLink(), "test");
    // The address and code with no key part: the channel can be found but not read.
    answerAsk(server.base() + "/c/" + kCode);
    ASSERT_TRUE(waitUntil([&] { return topName() == u"channel-preview"; }));
    EXPECT_EQ(toastText(), channel_screens::kNoKeyToast);
    auto* line = shown<QLabel>(QStringLiteral("chlink-line"));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), "Encrypted channel · the link has no key");
    // Following is not offered while the key is missing.
    EXPECT_EQ(shown(QStringLiteral("chlink-follow")), nullptr);
    hideToasts();
    screens::save(navigator.get(), QStringLiteral("channels-link-locked"));
    // Closed so that the next wait for "channel-preview" cannot be met by this one.
    clickShown(QStringLiteral("channel-preview-close"));

    // The whole link opens it and offers to follow.
    runDetached(tab->followLink(), "test");
    // The same channel with its key: the name opens, the follower count replaces the warning, and
    // following is offered.
    answerAsk(ChannelLink::build(server.base(), kCode, key));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"channel-preview"; }));
    ASSERT_NE(shown(QStringLiteral("chlink-follow")), nullptr);
    EXPECT_EQ(shown<QLabel>(QStringLiteral("chlink-name"))->text(), "Rota");
    EXPECT_EQ(shown<QLabel>(QStringLiteral("chlink-line"))->text(), "Encrypted channel · 40 followers");
    screens::save(navigator.get(), QStringLiteral("channels-link-open"));
}

TEST_F(ChannelScreens, TheLinkDialogAndItsSharedText) {
    listChannels(Json::array({channel(1, "Alpha", {{"role", "owner"}})}));
    // The model must hold the channel before byId(1) is dereferenced on the next line.
    await(model().refresh(true));
    const ChannelInfo alpha = *model().byId(1);
    runDetached(showChannelLink(navigator->top()->widget(), &model(), alpha), "test");
    ASSERT_TRUE(waitUntil([&] { return topName() == u"channel-link"; }));
    // The plain title, for a link shown on request; after a channel is created the same dialog
    // says "Channel created".
    EXPECT_EQ(shown<QLabel>(QStringLiteral("channel-link-title"))->text(), "Channel link");
    const QString link = model().link(alpha);
    EXPECT_EQ(channelShareText(QStringLiteral("Alpha"), link), "Follow \"Alpha\" on Quilvaret: " + link);
    screens::save(navigator.get(), QStringLiteral("channels-link-dialog"));
    clickShown(QStringLiteral("channel-link-copy"));
    EXPECT_EQ(toastText(), "Link copied");
    // Copying leaves the dialog open; "Done" is what closes it.
    EXPECT_EQ(topName(), u"channel-link");
    clickShown(QStringLiteral("channel-link-done"));
    EXPECT_NE(topName(), u"channel-link");
}

// ---- The new channel screen ----

class NewChannelPage : public ChannelScreens {
protected:
    // Set by open() and null before it. Tests read it while the page is still up, not after the
    // page has returned its result.
    NewChannelScreen* page = nullptr;
    // Shared with the wait for the page's result, which may end after the test.
    std::shared_ptr<std::optional<QVariant>> outcome = std::make_shared<std::optional<QVariant>>();
    // A short name for the shared value. It must stay declared after outcome, because members are
    // initialised in order of declaration and this one dereferences that pointer.
    std::optional<QVariant>& result = *outcome;

    // Call it after the answers and the user are set up. The wait for the page's result runs
    // detached, so the test can go on to fill the page in.
    void open() {
        page = new NewChannelScreen(session());
        runDetached(keep(navigator->pushForResult(page, QStringLiteral("NewChannelScreen")), outcome), "test");
        screens::settle();
    }
    // Owns its copy of the pointer, so a page that ends late writes to memory that still exists.
    // The optional is filled even by an empty QVariant: has_value() says that the page ended, and
    // the value inside says how.
    static QCoro::Task<void> keep(QCoro::Task<QVariant> task, std::shared_ptr<std::optional<QVariant>> into) {
        *into = co_await task;
    }
    // Clears the field and then types, so that what the field does to typed text, such as cutting
    // a country to two capitals, takes part. A failed ASSERT leaves this helper but not the test
    // that called it.
    void setText(const QString& key, const QString& text) {
        auto* field = shown<TextField>(key);
        ASSERT_NE(field, nullptr) << key.toStdString();
        field->line()->clear();
        test::type(field, text);
    }
    // Scripts both the reply to the creation and the list, so that a refresh after the creation
    // finds the new channel instead of an empty list.
    void answerCreate(const Json& made) {
        server.on("POST", "/api/v1/channels", Reply::json(Json{{"channel", made}}));
        listChannels(Json::array({made}));
    }
    // The body of the latest creation request, or a null value when none was sent.
    Json created() {
        const QList<test::Request> posts = server.requests("POST", "/api/v1/channels");
        return posts.isEmpty() ? Json() : posts.last().json();
    }
};

TEST_F(NewChannelPage, UntouchedItOffersAnEncryptedListedChannelWithReactionsNicknamesAndForwarding) {
    open();
    EXPECT_TRUE(page->encrypted());
    EXPECT_TRUE(shown<QAbstractButton>(QStringLiteral("channel-kind-encrypted"))->isChecked());
    EXPECT_FALSE(shown<QAbstractButton>(QStringLiteral("channel-kind-public"))->isChecked());
    // The choices are read from the page as well as from the widgets, because some of them have no
    // widget showing yet.
    EXPECT_EQ(page->interaction(), "reactions");
    EXPECT_EQ(page->commentNames(), "nicknames");
    EXPECT_EQ(page->category(), std::nullopt);
    // The names choice is hidden while comments are off, although the page already holds
    // "nicknames" for it.
    EXPECT_EQ(shown(QStringLiteral("channel-names-nicknames")), nullptr);
    EXPECT_TRUE(shown<SwitchTile>(QStringLiteral("channel-forward"))->isOn());
    EXPECT_FALSE(shown<SwitchTile>(QStringLiteral("channel-adults"))->isOn());
    for (const char* key : {"channel-name", "channel-description", "channel-website"})
        EXPECT_EQ(shown<TextField>(QString::fromLatin1(key))->text(), "") << key;
    // The public part is hidden but starts listed, with an empty country.
    clickShown(QStringLiteral("channel-kind-public"));
    EXPECT_TRUE(shown<SwitchTile>(QStringLiteral("channel-listed"))->isOn());
    EXPECT_EQ(shown<TextField>(QStringLiteral("channel-country"))->text(), "");
}

TEST_F(NewChannelPage, ItRefusesABlankNameAndABadCountryWhateverTheKind) {
    open();
    screens::save(navigator.get(), QStringLiteral("channels-new-encrypted"));
    // Spaces alone count as no name.
    setText(QStringLiteral("channel-name"), QStringLiteral("   "));
    clickShown(QStringLiteral("channel-create"));
    EXPECT_EQ(toastText(), "Give the channel a name.");
    hideToasts();

    clickShown(QStringLiteral("channel-kind-public"));
    setText(QStringLiteral("channel-name"), QStringLiteral("Allotment"));
    // Typing "g1x" leaves "G1": letters are made capital and the third character is dropped, but
    // the digit stays and is caught when the channel is created.
    setText(QStringLiteral("channel-country"), QStringLiteral("g1x"));
    EXPECT_EQ(shown<TextField>(QStringLiteral("channel-country"))->text(), "G1");
    clickShown(QStringLiteral("channel-create"));
    EXPECT_EQ(toastText(), "Country: two letters, like GB or ZA.");
    hideToasts();
    // An encrypted channel does not send a country, yet the value left in the field from the
    // public part is still checked and blocks the creation.
    clickShown(QStringLiteral("channel-kind-encrypted"));
    clickShown(QStringLiteral("channel-create"));
    EXPECT_EQ(toastText(), "Country: two letters, like GB or ZA.");
    // None of the three attempts above reached the server, and the page stayed open for
    // correction.
    EXPECT_EQ(server.count("POST", "/api/v1/channels"), 0);
    EXPECT_EQ(topName(), u"NewChannelScreen");
}

TEST_F(NewChannelPage, APublicChannelSendsItsCategoryCountryAndChoices) {
    // The id 7 appears just in this reply, so finding it in the page's result shows that the
    // result is the server's channel and not what was typed.
    answerCreate(channel(7, "Allotment", {{"role", "owner"}, {"category", "sport"}}));
    open();
    clickShown(QStringLiteral("channel-kind-public"));
    // The surrounding spaces should be gone from the request, which is expected to carry
    // "Allotment".
    setText(QStringLiteral("channel-name"), QStringLiteral("  Allotment "));
    setText(QStringLiteral("channel-country"), QStringLiteral("gb"));
    auto* category = shown<DropDown>(QStringLiteral("channel-category"));
    // Chosen by the stored value that goes to the server, not by the label.
    category->setCurrentIndex(category->findData(QStringLiteral("sport")));
    // The order matters: comments bring up the names choice, it is tapped while it shows, and
    // switching to replies hides it again. The request then shows that a hidden choice keeps its
    // value.
    clickShown(QStringLiteral("channel-interaction-comments"));
    ASSERT_NE(shown(QStringLiteral("channel-names-usernames")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-new-public"));
    clickShown(QStringLiteral("channel-names-usernames"));
    clickShown(QStringLiteral("channel-interaction-replies"));
    EXPECT_EQ(shown(QStringLiteral("channel-names-usernames")), nullptr);
    clickShown(QStringLiteral("channel-create"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    const Json body = created();
    EXPECT_EQ(body["kind"], "public");
    EXPECT_EQ(body["name"], "Allotment");
    EXPECT_EQ(body["country"], "GB");
    EXPECT_EQ(body["category"], "sport");
    EXPECT_EQ(body["listed"], true);
    EXPECT_EQ(body["interaction"], "replies");
    // The last choice of names goes even when comments are off.
    EXPECT_EQ(body["comment_names"], "usernames");
    EXPECT_EQ(body["allow_forward"], true);
    // The switch was left off, and off is sent by leaving the field out, not as false.
    EXPECT_FALSE(body.contains("adults_only"));
    ASSERT_TRUE(result->canConvert<ChannelInfo>());
    EXPECT_EQ(result->value<ChannelInfo>().id(), 7);
}

TEST_F(NewChannelPage, AnEncryptedChannelSendsOnlySealedMetadata) {
    answerCreate(channel(8, "", {{"kind", "encrypted"}, {"role", "owner"}, {"meta", "x"}}));
    open();
    // Country and category are filled in while the page is set to public. Their absence from the
    // request is then due to the kind, and not to empty fields.
    clickShown(QStringLiteral("channel-kind-public"));
    setText(QStringLiteral("channel-country"), QStringLiteral("za"));
    auto* category = shown<DropDown>(QStringLiteral("channel-category"));
    category->setCurrentIndex(category->findData(QStringLiteral("news")));
    clickShown(QStringLiteral("channel-kind-encrypted"));
    setText(QStringLiteral("channel-name"), QStringLiteral("Secret rota"));
    shown<SwitchTile>(QStringLiteral("channel-adults"))->setOn(true);
    clickShown(QStringLiteral("channel-create"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    const Json body = created();
    EXPECT_EQ(body["kind"], "encrypted");
    for (const char* key : {"name", "category", "country", "listed", "description", "website"})
        EXPECT_FALSE(body.contains(key)) << key;
    // The name travels inside this sealed string; the loop above makes sure it is not sent in the
    // open as well.
    EXPECT_TRUE(body["meta"].is_string());
    EXPECT_EQ(body["comment_names"], "nicknames");
    // The adults mark is sent beside the sealed part, where the server can read it.
    EXPECT_EQ(body["adults_only"], true);
    // The key must be stored under 8, the id from the reply, since the channel had no id when its
    // metadata was sealed.
    ASSERT_TRUE(model().keyOf(8).has_value());
    // Opening the sent metadata with the stored key proves that the two belong together; with any
    // other key the owner could not read the channel's own name.
    const std::optional<Json> meta = ChannelKey::openJson(*model().keyOf(8), json::optString(body, "meta"));
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["name"], "Secret rota");
}

TEST_F(NewChannelPage, AnUnder18NeverSeesTheAdultsSwitch) {
    // Set before open(), because the page decides while it is built whether to have the switch.
    session().setUser(Json{{"id", 1}, {"has_password", true}, {"under_18", true}});
    answerCreate(channel(9, "Homework club", {{"role", "owner"}}));
    open();
    // Searches the whole page and not just what shows: the switch must not exist, hidden or
    // otherwise.
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("channel-adults")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-new-under18"));
    setText(QStringLiteral("channel-name"), QStringLiteral("Homework club"));
    clickShown(QStringLiteral("channel-create"));
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(created().contains("adults_only"));
}

// ---- The directory ----

class DirectoryPage : public ChannelScreens {
protected:
    // With a status other than 200 the list is ignored and an error body is sent. Each call
    // replaces the answer for the searches that follow.
    void answer(const Json& list, int status = 200) {
        server.on("GET", "/api/v1/channels/directory",
                  status == 200 ? Reply::json(Json{{"channels", list}}) : Reply::json(Json{{"error", "down"}}, status));
    }
    // The searches in the order they arrived. Index 0 is the one the screen makes on opening, so
    // the first search a test causes is at index 1.
    QList<test::Request> asked() const { return server.requests("GET", "/api/v1/channels/directory"); }
    // Opening already searches, so answer() must come before it.
    FindChannelsScreen* open() {
        auto* screen = new FindChannelsScreen(model());
        navigator->push(screen, QStringLiteral("FindChannelsScreen"));
        screens::settle();
        return screen;
    }
};

TEST_F(DirectoryPage, ResultsComeOfficialFirstThenByFollowersThenByName) {
    // Sent in the order 3, 1, 2 so that the screen has to sort. The official channel leads with
    // just 10 followers. The other two tie at 500 and go by name without regard to case: "alpha"
    // comes before "Beta", where a plain comparison would put the capital first.
    answer(Json::array({
        channel(3, "Beta", {{"followers", 500}, {"following", false}, {"category", "tech"}}),
        channel(1, "Zed council", {{"followers", 10}, {"official", true}, {"category", "cooking"}, {"following", false}}),
        channel(2, "alpha", {{"followers", 500}, {"following", true}, {"adults_only", true}, {"auto_feed", true},
                             {"category", "news"}}),
    }));
    FindChannelsScreen* screen = open();
    ASSERT_TRUE(waitUntil([&] { return screen->results().has_value(); }));
    ASSERT_EQ(asked().size(), 1);
    // The first search carries neither words nor a category.
    EXPECT_EQ(asked()[0].query, "");
    QList<qint64> order;
    for (const ChannelInfo& found : *screen->results()) order << found.id();
    EXPECT_EQ(order, (QList<qint64>{1, 2, 3}));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("find-channel-3")) != nullptr; }));
    auto lineOf = [&](int id) {
        return static_cast<ElidedLabel*>(shown(QStringLiteral("find-channel-%1").arg(id))
                                             ->findChild<QLabel*>(QStringLiteral("find-channel-line")))->full();
    };
    // A category outside the directory's adds nothing.
    EXPECT_EQ(lineOf(1), "Official · 10 followers");
    EXPECT_EQ(lineOf(2), "News · 500 followers");
    // The mark depends on following: channel 2 is followed and 3 is not.
    EXPECT_NE(shown(QStringLiteral("find-channel-2"))->findChild<QWidget*>(QStringLiteral("find-channel-following")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("find-channel-3"))->findChild<QWidget*>(QStringLiteral("find-channel-following")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-directory-results"));
    // A tap opens the channel.
    clickShown(QStringLiteral("find-channel-3"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"channel-preview"; }));
    EXPECT_NE(shown(QStringLiteral("chlink-follow")), nullptr);
}

TEST_F(DirectoryPage, TypingWaitsForAPauseAndChipsSearchAtOnce) {
    answer(Json::array());
    open();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("find-empty")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("channels-directory-empty"));
    auto* field = shown<TextField>(QStringLiteral("find-search"));
    // The second letter comes 200 ms after the first and restarts the pause. At 399 ms more, 599
    // ms have passed since "a" but not yet 400 since "b", so the one request is still the opening
    // search. The last millisecond completes the 400 and a single search for "ab" goes out.
    test::type(field, QStringLiteral("a"));
    ClockTimer::advanceForTest(200ms);
    test::type(field, QStringLiteral("b"));
    ClockTimer::advanceForTest(399ms);
    screens::settle();
    EXPECT_EQ(asked().size(), 1);
    ClockTimer::advanceForTest(1ms);
    ASSERT_TRUE(waitUntil([&] { return asked().size() == 2; }));
    EXPECT_EQ(asked()[1].query, "q=ab");
    // The clock is not moved here, so this search cannot come from the typing timer. It keeps the
    // words already typed.
    clickShown(QStringLiteral("find-cat-sport"));
    ASSERT_TRUE(waitUntil([&] { return asked().size() == 3; }));
    EXPECT_EQ(asked()[2].query, "q=ab&category=sport");
    screens::save(navigator.get(), QStringLiteral("channels-directory-category"));
    // Spaces send no words; "All" no category.
    field->line()->setText(QStringLiteral("   "));
    clickShown(QStringLiteral("find-cat-all"));
    // A lower bound together with the last query, so the check also holds if the change of text
    // leads to a search of its own.
    ASSERT_TRUE(waitUntil([&] { return asked().size() >= 4; }));
    EXPECT_EQ(asked().last().query, "");
}

TEST_F(DirectoryPage, AFailureShowsItsTextUntilASearchSucceeds) {
    answer(Json::array({channel(1, "Allotment news", {{"following", false}})}));
    FindChannelsScreen* screen = open();
    ASSERT_TRUE(waitUntil([&] { return screen->results().has_value(); }));
    // From here on searches fail; the list passed is not used with this status.
    answer(Json(), 503);
    // A failed typed search keeps the earlier results behind its text.
    test::type(shown<TextField>(QStringLiteral("find-search")), QStringLiteral("x"));
    // The full pause after the letter, which sends the typed search into the failure.
    ClockTimer::advanceForTest(400ms);
    ASSERT_TRUE(waitUntil([&] { return screen->error().has_value() && shown(QStringLiteral("find-error")) != nullptr; }));
    // The screen still holds the earlier result, but the error text is shown in place of the list.
    EXPECT_EQ(screen->results()->size(), 1);
    EXPECT_EQ(shown(QStringLiteral("find-list")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-directory-error"));
    answer(Json::array({channel(1, "Allotment news", {{"following", false}})}));
    // The new search clears the error and brings the list back.
    clickShown(QStringLiteral("find-cat-all"));
    ASSERT_TRUE(waitUntil([&] { return !screen->error().has_value() && shown(QStringLiteral("find-list")) != nullptr; }));
}

TEST_F(DirectoryPage, AChipClearsTheResultsAndTheLastSearchStartedIsTheOneShown) {
    answer(Json::array({channel(1, "Allotment news", {{"following", false}})}));
    FindChannelsScreen* screen = open();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("find-list")) != nullptr; }));
    // The answer to the chip's search is held back: the spinner shows in place of the old results.
    server.on("GET", "/api/v1/channels/directory", Reply::hang());
    // Typing starts the 400 ms pause and the chip searches before it is over, already with the
    // typed word, while the timer goes on running.
    test::type(shown<TextField>(QStringLiteral("find-search")), QStringLiteral("rota"));
    clickShown(QStringLiteral("find-cat-tech"));
    ASSERT_TRUE(waitUntil([&] { return asked().size() == 2; }));
    EXPECT_EQ(asked()[1].query, "q=rota&category=tech");
    // A chip drops the old results at once, unlike a failed typed search, which keeps them.
    EXPECT_FALSE(screen->results().has_value());
    EXPECT_NE(shown(QStringLiteral("find-progress")), nullptr);
    screens::save(navigator.get(), QStringLiteral("channels-directory-searching"));
    // The typing timer still runs its own search, which is now the newest.
    answer(Json::array({channel(2, "Rota tech", {{"following", false}, {"category", "tech"}})}));
    // The chip did not stop the timer, so a third search goes out. It gets an answer while the
    // chip's search is still hanging, and its result is the one shown.
    ClockTimer::advanceForTest(400ms);
    ASSERT_TRUE(waitUntil([&] { return asked().size() == 3; }));
    ASSERT_TRUE(waitUntil([&] { return screen->results().has_value(); }));
    ASSERT_EQ(screen->results()->size(), 1);
    EXPECT_EQ(screen->results()->first().id(), 2);
    // Three searches: the one on opening, the chip's and the typed one.
    EXPECT_EQ(screen->requests(), 3);
}

// ---- The link card ----

TEST_F(ChannelScreens, ALinkCardFallsBackToThePreviewOrNothingAndOpensAFollowedCodeAtOnce) {
    // The look-up fails, so a card has just the message's own preview to fall back on, if there is
    // one.
    server.on("GET", "/api/v1/channels/by-code/" + kCode, Reply::json(Json{{"error", "gone"}}, 404));
    const Json preview{{"u", "https://example.org/c/" + kCode.toStdString()}, {"t", "Rota channel"},
                       {"d", "The night shift's rota"}, {"s", "example.org"}};
    // Two cards for the same code that differ in the preview alone, so any difference in height
    // comes from it.
    auto* withPreview = new ChannelLinkCard(model(), ChannelLink(kCode, std::nullopt), preview);
    auto* bare = new ChannelLinkCard(model(), ChannelLink(kCode, std::nullopt), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return withPreview->failed() && bare->failed(); }));
    // With nothing to show the card shrinks to a single pixel; the one with a preview keeps a real
    // height.
    EXPECT_EQ(bare->heightForWidth(300), 1);
    EXPECT_GT(withPreview->heightForWidth(300), 40);
    std::unique_ptr<QWidget> failedPage(screens::page({withPreview, bare}, 340));
    screens::save(failedPage.get(), QStringLiteral("channels-link-card-fallback"), {360, 220});

    // The code given here replaces the one channel() would make, so the followed channel now
    // matches the link.
    listChannels(Json::array({channel(5, "Allotment news", {{"code", kCode.toStdString()}, {"verified", true}})}));
    await(model().refresh(true));
    // The failed cards may have asked already, so the count is compared with this and not with
    // zero.
    const int before = server.count("GET", "/api/v1/channels/by-code/" + kCode);
    auto* followed = new ChannelLinkCard(model(), ChannelLink(kCode, std::nullopt), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return followed->info().has_value(); }));
    // The model already has a channel with this code, so the card is filled from it without a
    // request, even though the server would still answer 404.
    EXPECT_EQ(server.count("GET", "/api/v1/channels/by-code/" + kCode), before);
    EXPECT_NE(followed->findChild<QWidget*>(QStringLiteral("chlink-open")), nullptr);
    // The default 12 followers; being verified adds nothing to this line.
    EXPECT_EQ(followed->findChild<QLabel*>(QStringLiteral("chlink-line"))->text(), "Public channel · 12 followers");
    std::unique_ptr<QWidget> followedPage(screens::page({followed}, 340));
    screens::save(followedPage.get(), QStringLiteral("channels-link-card-open"), {360, 120});
}
