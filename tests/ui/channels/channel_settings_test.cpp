// The channel info screen against a scripted server: what each role sees, what a save sends, the
// country check, the picture's size limit, the admins, deletion, and the verified-tick request from its
// status answer to the code. Pictures of every state in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "core/channels/channel_lookups.h"
#include "core/base/console.h"
#include "core/channels/channels_model.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/channels/channel_link_card.h"
#include "ui/channels/channel_settings.h"
#include "ui/channels/verify_tick.h"
#include "ui/kit/drop_down.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/channels/shown_widgets.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// The same 7 is written out in kPath, so the two have to change together or the scripted routes
// stop matching the channel on screen.
constexpr qint64 kId = 7;
const QString kPath = QStringLiteral("/api/v1/channels/7");

// Builds the channel as the server would list it. Keys in extra replace the base ones, so {"name",
// nullptr} turns the name into null, and new keys are added. The base has no role, which is how a
// test gets a plain follower.
Json channel(Json extra = Json::object()) {
    Json map{{"id", kId}, {"kind", "public"}, {"name", "Allotment news"}, {"code", "Code7abcdefghij"},
             {"followers", 1250}, {"following", true}};
    for (auto it = extra.begin(); it != extra.end(); ++it) map[it.key()] = it.value();
    return map;
}

// Fixture that lists one channel and opens its screen on the navigator. Routes have to be scripted
// before open(), because the screen starts loading as it appears. A test may script a route again
// later to change the next answer.
class ChannelSettingsPage : public test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        // Lookups are dropped before each test and again after it, so an answer kept by one test
        // can't stand in for a request in another.
        channel_links::forgetLookups();
        // Default answer for the owner's admin list. A test that needs a different one scripts the
        // same route again before open(), as the 503 test does.
        server.on("GET", kPath + QStringLiteral("/admins"), Reply::json(Json{{"admins", {"alice", "bob"}}}));
        // The answer holds an empty channel, so tests judge a save by the body that was sent,
        // through lastPatch(), and not by what came back.
        server.on("PATCH", kPath, Reply::json(Json{{"channel", Json::object()}}));
    }
    void TearDown() override {
        SignedInTest::TearDown();
        channel_links::forgetLookups();
    }
    ChannelsModel& model() { return session().channels(); }
    // Replaces the whole channel list with this one map and waits for the refresh, so the model
    // already holds the channel when the call returns.
    void list(const Json& map) {
        server.on("GET", "/api/v1/channels", Reply::json(Json{{"channels", Json::array({map})}}));
        await(model().refresh(true));
    }
    // Lists first and builds the screen second, because byId() is dereferenced without a check.
    // The map must therefore keep the id kId.
    ChannelSettingsScreen* open(const Json& map) {
        list(map);
        page = new ChannelSettingsScreen(model(), *model().byId(kId));
        // The preview test waits for this same route name when the app pushes the screen by
        // itself.
        navigator->push(page, QStringLiteral("ChannelSettingsScreen"));
        screens::settle();
        return page;
    }
    // Searches from the navigator and not from page, so dialogs and forms opened above the screen
    // are found too. Without a type it looks for a plain QWidget, which is enough to check that
    // something is there or, with nullptr, that it isn't.
    template <class T = QWidget>
    T* shown(const QString& name) const {
        return test::shownIn<T>(navigator.get(), name);
    }
    void clickShown(const QString& name) { test::tapShown(navigator.get(), name); }
    // The ASSERT leaves this helper alone. The calling test carries on with a failure recorded,
    // and the key in the message tells which field was missing.
    void setText(const QString& key, const QString& text) {
        auto* field = shown<TextField>(key);
        ASSERT_NE(field, nullptr) << key.toStdString();
        field->setText(text);
    }
    // A missing label gives an empty string, so a comparison fails with a readable message instead
    // of crashing on a null pointer.
    QString labelShown(const QString& key) const {
        auto* label = shown<QLabel>(key);
        return label ? label->text() : QString();
    }
    QString topName() const { return navigator->top() ? navigator->top()->name() : QString(); }
    // The body of the newest PATCH, or a null Json when none was sent, which equals none of the
    // expected objects.
    Json lastPatch() const {
        const QList<test::Request> patches = server.requests("PATCH", kPath);
        return patches.isEmpty() ? Json() : patches.last().json();
    }
    // patches is the total since the test began, not the number for this save. The owner test
    // passes 0 for its unchanged save and then 1 for the next. The toast is awaited first, so the
    // count is read once the save has finished.
    void saveAndWait(int patches) {
        clickShown(QStringLiteral("channel-settings-save"));
        ASSERT_TRUE(waitUntil([&] { return toastText() == u"Saved"; }));
        EXPECT_EQ(server.count("PATCH", kPath), patches);
        // Clears "Saved" so that the next wait for the same words can't be met by the old toast.
        hideToasts();
    }
    // Scrolls the page's list to its end, for a picture of its lower part.
    void scrollToEnd() {
        auto* scroll = shown<QScrollArea>(QStringLiteral("channel-settings-list"));
        ASSERT_NE(scroll, nullptr);
        // The maximum depends on what the list holds now, so call this again after rows have been
        // added.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        screens::settle();
    }

    // Null until open() runs. The preview test uses list() instead and never sets it.
    ChannelSettingsScreen* page = nullptr;
};

}  // namespace

// ---- Roles ----

TEST_F(ChannelSettingsPage, AFollowerReadsTheDetailsAndSharesTheLink) {
    // No role is given, so this is the follower's view: the details appear as labels and the link
    // can be shared, but there is nothing to edit.
    open(channel({{"description", "Plots, seeds and the rota."}, {"website", "allotments.example.org"},
                  {"category", "music"}, {"country", "GB"}}));
    EXPECT_EQ(shown(QStringLiteral("channel-settings-save")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-photo")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-name")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-listed")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-interaction-comments")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-add-admin")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-delete")), nullptr);
    // The base map has 1250 followers. 1250 / 1000 is 1.25, shown with one decimal as 1.3K.
    EXPECT_EQ(labelShown(QStringLiteral("channel-settings-kind")), "Public channel · 1.3K followers");
    EXPECT_EQ(labelShown(QStringLiteral("channel-settings-title")), "Allotment news");
    EXPECT_EQ(labelShown(QStringLiteral("channel-settings-about")), "Plots, seeds and the rota.");
    EXPECT_EQ(labelShown(QStringLiteral("channel-settings-site")), "allotments.example.org");
    EXPECT_EQ(labelShown(QStringLiteral("channel-settings-category-line")), "Music · GB");
    // A channel's name is free text. A QLabel left on its default format would guess whether it is
    // rich text and could render markup found in the name.
    EXPECT_EQ(shown<QLabel>(QStringLiteral("channel-settings-title"))->textFormat(), Qt::PlainText);
    auto* link = shown<Tile>(QStringLiteral("channel-settings-link"));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->line(), "Anyone can follow with it.");
    // The admin list belongs to the owner's view, so a follower's screen must not even ask for it.
    EXPECT_EQ(server.count("GET", kPath + QStringLiteral("/admins")), 0);
    screens::save(navigator.get(), QStringLiteral("channels-settings-follower"));
    clickShown(QStringLiteral("channel-settings-link"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"channel-link"; }));
    // The end of the link is the code from the base map.
    EXPECT_TRUE(labelShown(QStringLiteral("channel-link-text")).endsWith(QStringLiteral("/c/Code7abcdefghij")));
}

TEST_F(ChannelSettingsPage, ACategoryOutsideTheTableShowsItsKey) {
    // The key has no display name, so it is shown as it stands. There is no country either, so the
    // line has no " · " part.
    open(channel({{"category", "fun"}}));
    EXPECT_EQ(labelShown(QStringLiteral("channel-settings-category-line")), "fun");
    // Empty details leave no blank row behind: the widgets aren't there at all.
    EXPECT_EQ(shown(QStringLiteral("channel-settings-about")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-site")), nullptr);
}

TEST_F(ChannelSettingsPage, AnAdminChangesTheDetailsAndSendsNoneOfTheOwnersSettings) {
    // The interaction is set to comments on purpose. Its choices still stay away, so it is the
    // role that hides them and not a missing value.
    open(channel({{"role", "admin"}, {"interaction", "comments"}, {"description", "Old"}}));
    EXPECT_EQ(shown(QStringLiteral("channel-settings-listed")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-interaction-comments")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-adults")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-add-admin")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-tick")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-delete")), nullptr);
    EXPECT_NE(shown(QStringLiteral("channel-settings-photo")), nullptr);
    EXPECT_NE(shown(QStringLiteral("channel-settings-category")), nullptr);
    EXPECT_EQ(server.count("GET", kPath + QStringLiteral("/admins")), 0);
    screens::save(navigator.get(), QStringLiteral("channels-settings-admin"));
    // The spaces around the words are there to be trimmed: "  New words " goes out as "New words".
    setText(QStringLiteral("channel-settings-description"), QStringLiteral("  New words "));
    saveAndWait(1);
    // The whole body is compared, so an owner's setting or an unchanged field slipping into an
    // admin's save fails here.
    EXPECT_EQ(lastPatch(), (Json{{"description", "New words"}}));
}

TEST_F(ChannelSettingsPage, TheOwnerSendsOnlyWhatChangedInTheFixedOrder) {
    // listed starts as false, so the single click further down has to send true.
    open(channel({{"role", "owner"}, {"category", "news"}, {"listed", false}}));
    ASSERT_TRUE(waitUntil([&] { return page->admins().has_value(); }));
    EXPECT_EQ(*page->admins(), (QStringList{"alice", "bob"}));
    // The list can be in the page before its rows are drawn, so the row gets a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-admin-bob")) != nullptr; }));
    EXPECT_EQ(shown<DropDown>(QStringLiteral("channel-settings-category"))->currentData().toString(), "news");
    screens::save(navigator.get(), QStringLiteral("channels-settings-owner"));

    // Nothing changed: no request, and still "Saved".
    saveAndWait(0);

    // Public comments show the commenter-name choice at once; another interaction hides it, and the
    // commenter-name change still goes out.
    EXPECT_EQ(shown(QStringLiteral("channel-settings-names-usernames")), nullptr);
    clickShown(QStringLiteral("channel-settings-interaction-comments"));
    ASSERT_NE(shown(QStringLiteral("channel-settings-names-usernames")), nullptr);
    scrollToEnd();
    screens::save(navigator.get(), QStringLiteral("channels-settings-owner-comments"));
    clickShown(QStringLiteral("channel-settings-names-usernames"));
    // The map names no interaction and the expected body has none, so going to comments and back
    // to reactions counts as no change.
    clickShown(QStringLiteral("channel-settings-interaction-reactions"));
    EXPECT_EQ(shown(QStringLiteral("channel-settings-names-usernames")), nullptr);
    clickShown(QStringLiteral("channel-settings-listed"));
    // The map doesn't mention forwarding, yet one click sends false: a missing allow_forward is
    // read as on.
    clickShown(QStringLiteral("channel-settings-forward"));
    auto* category = shown<DropDown>(QStringLiteral("channel-settings-category"));
    // The entry is found by its key, the value that is sent, and not by the label on screen.
    category->setCurrentIndex(category->findData(QStringLiteral("music")));
    setText(QStringLiteral("channel-settings-name"), QStringLiteral(" Allotment weekly "));
    // Typed in rather than set, to check that the field itself turns "gb" into "GB" before any
    // save.
    test::type(shown<TextField>(QStringLiteral("channel-settings-country")), QStringLiteral("gb"));
    EXPECT_EQ(shown<TextField>(QStringLiteral("channel-settings-country"))->text(), "GB");
    saveAndWait(1);
    // The dumped texts are compared, so the keys have to come out in the order written here. It
    // isn't the order of the clicks: the name was changed after the category and still comes
    // before it.
    EXPECT_EQ(lastPatch().dump(), Json({{"listed", true},
                                        {"comment_names", "usernames"},
                                        {"allow_forward", false},
                                        {"name", "Allotment weekly"},
                                        {"category", "music"},
                                        {"country", "GB"}})
                                      .dump());
    // The model was refreshed after the change.
    EXPECT_GE(server.count("GET", "/api/v1/channels"), 2);
}

TEST_F(ChannelSettingsPage, ABadCountryNeverReachesTheServerAndAnEmptiedOneSendsNothing) {
    open(channel({{"role", "owner"}, {"country", "ZA"}}));
    // One value for each way to fail: too short, a digit in second place, a digit in first place.
    for (const QString& typed : {QStringLiteral("G"), QStringLiteral("G1"), QStringLiteral("1g")}) {
        setText(QStringLiteral("channel-settings-country"), typed);
        clickShown(QStringLiteral("channel-settings-save"));
        // Read without waiting, because the check stops the save on the spot and no answer from
        // the server is involved.
        EXPECT_EQ(toastText(), "Country: two letters, like GB or ZA.") << typed.toStdString();
        hideToasts();
    }
    EXPECT_EQ(server.count("PATCH", kPath), 0);
    // The stored country is ZA, but clearing the field isn't sent as a removal. The save still
    // ends with "Saved" and the PATCH count stays at 0.
    setText(QStringLiteral("channel-settings-country"), QString());
    saveAndWait(0);
}

TEST_F(ChannelSettingsPage, AnEncryptedChannelHasNoPublicPartsAndNeedsItsKeyForTheName) {
    // The name is null and meta comes in its place. The test never gives the device a key, which
    // the last step relies on.
    open(channel({{"kind", "encrypted"}, {"role", "owner"}, {"name", nullptr}, {"meta", "c2VhbGVk"}}));
    EXPECT_EQ(shown(QStringLiteral("channel-settings-category")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-country")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-listed")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("channel-settings-tick")), nullptr);
    EXPECT_EQ(labelShown(QStringLiteral("channel-settings-kind")), "Encrypted channel · 1.3K followers");
    // The warning differs from the public channel's "Anyone can follow with it.", because here the
    // link itself lets people read.
    EXPECT_EQ(shown<Tile>(QStringLiteral("channel-settings-link"))->line(),
              "Carries the key: only share it with people who may read the channel.");
    screens::save(navigator.get(), QStringLiteral("channels-settings-encrypted"));
    // Owner-only settings need no key.
    clickShown(QStringLiteral("channel-settings-forward"));
    saveAndWait(1);
    EXPECT_EQ(lastPatch(), (Json{{"allow_forward", false}}));
    // A new name has to be sealed.
    setText(QStringLiteral("channel-settings-name"), QStringLiteral("Night shift"));
    clickShown(QStringLiteral("channel-settings-save"));
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"This device doesn't have the channel key."; }));
    // Still the one PATCH from the forwarding change: without the key the new name isn't sent in
    // any form.
    EXPECT_EQ(server.count("PATCH", kPath), 1);
}

TEST_F(ChannelSettingsPage, AnUnder18OwnerHasNoAdultsSwitchAndAHiddenChannelSaysWhy) {
    // The user is set before open(), so the screen is built for someone under 18.
    session().setUser(Json{{"id", 1}, {"has_password", true}, {"under_18", true}});
    // adults_only is already true here, so the missing switch comes from the owner's age and not
    // from an unset value.
    open(channel({{"role", "owner"}, {"hidden", true}, {"listed", true}, {"adults_only", true}}));
    EXPECT_EQ(shown(QStringLiteral("channel-adults")), nullptr);
    auto* listed = shown<SwitchTile>(QStringLiteral("channel-settings-listed"));
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->line(), "Hidden from the list after reports - ask us to review it via Settings > Help.");
    // The switch keeps showing the owner's own choice even while the channel is hidden, so it can
    // still be turned off.
    EXPECT_TRUE(listed->isOn());
    screens::save(navigator.get(), QStringLiteral("channels-settings-hidden"));
    clickShown(QStringLiteral("channel-settings-listed"));
    saveAndWait(1);
    // adults_only isn't in the body: a setting the owner can't see is left as it was.
    EXPECT_EQ(lastPatch(), (Json{{"listed", false}}));
}

TEST_F(ChannelSettingsPage, APictureOver2MBIsRefusedAndOneOfExactly2MBGoesUp) {
    server.on("POST", kPath + QStringLiteral("/photo"), Reply::json(Json{{"channel", Json::object()}}));
    open(channel({{"role", "admin"}}));
    // Lives until the test ends, so the file is still there while the detached upload reads it.
    QTemporaryDir folder;
    // Writes a file of exactly the given size and returns its path. The QFile closes as the lambda
    // ends, so the bytes are on disk before the path is used.
    const auto write = [&](const QString& name, qsizetype size) {
        QFile file(folder.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'p'));
        return file.fileName();
    };
    // One byte over the limit, the smallest size that must be refused.
    await(page->takePhoto(write(QStringLiteral("big.png"), ChannelSettingsScreen::kMaxPhoto + 1)));
    EXPECT_EQ(toastText(), "Pick a picture under 2 MB.");
    hideToasts();
    EXPECT_EQ(server.count("POST", kPath + QStringLiteral("/photo")), 0);
    // Exactly the limit, so the limit itself is allowed. The task runs detached and the test waits
    // for the request to arrive, not for the task to end.
    runDetached(page->takePhoto(write(QStringLiteral("plot.png"), ChannelSettingsScreen::kMaxPhoto)), "test");
    ASSERT_TRUE(waitUntil([&] { return server.count("POST", kPath + QStringLiteral("/photo")) == 1; }));
    const QList<test::Part> parts = server.requests("POST", kPath + QStringLiteral("/photo")).first().parts();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].name, "photo");
    EXPECT_EQ(parts[0].filename, "plot.png");
    // The full size shows that the picture went up uncut and wasn't scaled down first.
    EXPECT_EQ(parts[0].data.size(), ChannelSettingsScreen::kMaxPhoto);
}

TEST_F(ChannelSettingsPage, TheOwnerAddsAndRemovesAdmins) {
    // Each change is answered with the full new list. The GET route keeps answering alice and bob,
    // so carol appearing and bob going can't come from loading the list again.
    server.on("POST", kPath + QStringLiteral("/admins"), Reply::json(Json{{"admins", {"alice", "bob", "carol"}}}));
    server.on("DELETE", kPath + QStringLiteral("/admins/bob"), Reply::json(Json{{"admins", {"alice", "carol"}}}));
    open(channel({{"role", "owner"}}));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-admin-bob")) != nullptr; }));
    clickShown(QStringLiteral("channel-settings-add-admin"));
    ASSERT_TRUE(waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
    EXPECT_EQ(test::openAsk(navigator.get())->findChild<QLineEdit*>()->placeholderText(),
              "Their username (they must follow the channel)");
    // Spaces and the leading @ are dropped: "  @carol " is sent as "carol".
    answerAsk(QStringLiteral("  @carol "));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("channel-admin-carol")) != nullptr; }));
    EXPECT_EQ(server.requests("POST", kPath + QStringLiteral("/admins")).first().json(), (Json{{"username", "carol"}}));
    scrollToEnd();
    screens::save(navigator.get(), QStringLiteral("channels-settings-admins"));
    QWidget* bob = shown(QStringLiteral("channel-admin-bob"));
    ASSERT_NE(bob, nullptr);
    // The button is looked up inside bob's row, since its name doesn't say whose row it belongs
    // to.
    bob->findChild<QAbstractButton*>(QStringLiteral("channel-admin-remove"))->click();
    ASSERT_TRUE(waitUntil([&] { return page->admins() == QStringList({"alice", "carol"}); }));
    EXPECT_EQ(shown(QStringLiteral("channel-admin-bob")), nullptr);
}

TEST_F(ChannelSettingsPage, AFailedAdminLoadLeavesTheProgressBar) {
    // Takes the place of the answer from SetUp, so it has to come before open().
    server.on("GET", kPath + QStringLiteral("/admins"), Reply::json(Json{{"error", "down"}}, 503));
    open(channel({{"role", "owner"}}));
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", kPath + QStringLiteral("/admins")) == 1; }));
    screens::settle();
    // No value means the list was never loaded, which is different from a loaded list with no
    // admins in it.
    EXPECT_FALSE(page->admins().has_value());
    EXPECT_NE(shown(QStringLiteral("channel-settings-admins-loading")), nullptr);
    scrollToEnd();
    screens::save(navigator.get(), QStringLiteral("channels-settings-admins-loading"));
}

TEST_F(ChannelSettingsPage, DeletingAsksThenClosesTheScreen) {
    server.on("DELETE", kPath, Reply::json(Json::object()));
    open(channel({{"role", "owner"}}));
    scrollToEnd();
    clickShown(QStringLiteral("channel-settings-delete"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm-yes")) != nullptr; }));
    EXPECT_EQ(labelShown(QStringLiteral("dialog-title")), "Delete Allotment news?");
    screens::save(navigator.get(), QStringLiteral("channels-settings-delete"));
    clickShown(QStringLiteral("confirm-no"));
    // Saying no closes the question without a request, so the count of 1 below belongs to the
    // second try.
    EXPECT_EQ(server.count("DELETE", kPath), 0);
    // The list has to be empty before the yes. Otherwise a refresh after the deletion would bring
    // channel 7 back and the last check would fail.
    server.on("GET", "/api/v1/channels", Reply::json(Json{{"channels", Json::array()}}));
    clickShown(QStringLiteral("channel-settings-delete"));
    clickShown(QStringLiteral("confirm-yes"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"home"; }));
    EXPECT_EQ(server.count("DELETE", kPath), 1);
    EXPECT_FALSE(model().byId(kId).has_value());
}

TEST_F(ChannelSettingsPage, TheChannelPreviewOpensTheInfoScreen) {
    // Lists the channel without opening its screen, because here the app has to push the screen
    // itself from the preview.
    list(channel({{"role", "owner"}}));
    // Runs detached so the test can go on and press the info button while the preview is open.
    runDetached(channel_screens::openChannel(navigator->top()->widget(), &model(), *model().byId(kId)), "test");
    ASSERT_TRUE(waitUntil([&] { return topName() == u"channel-preview"; }));
    clickShown(QStringLiteral("channel-preview-info"));
    ASSERT_TRUE(waitUntil([&] { return topName() == u"ChannelSettingsScreen"; }));
    EXPECT_NE(shown(QStringLiteral("channel-settings-save")), nullptr);
}

// ---- The verified tick ----

class VerifyTick : public ChannelSettingsPage {
protected:
    // Can be called again in the middle of a test: the next press on the tick asks the server
    // afresh and gets the new answer.
    void status(const Json& answer) { server.on("GET", kPath + QStringLiteral("/verification"), Reply::json(answer)); }
    // Call status() first, because pressing the tick is what asks for it. The website given here
    // is what the form starts with and what the email address is checked against.
    void ask() {
        open(channel({{"role", "owner"}, {"website", "https://www.acme.com/shop"}}));
        scrollToEnd();
        clickShown(QStringLiteral("channel-settings-tick"));
    }
};

TEST_F(VerifyTick, AVerifiedChannelOrARequestWithUsEndsWithAToast) {
    status(Json{{"verified", true}, {"request", nullptr}});
    ask();
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"This channel already has the tick."; }));
    hideToasts();
    // email_confirmed decides between the two pending cases: true ends with this toast, while
    // false, as in the next test, asks for the code.
    status(Json{{"verified", false}, {"request", {{"status", "pending"}, {"email_confirmed", true}, {"email", "a@acme.com"}}}});
    clickShown(QStringLiteral("channel-settings-tick"));
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"Your request is with us. We'll check the company soon."; }));
    EXPECT_EQ(shown(QStringLiteral("tick-form")), nullptr);
}

TEST_F(VerifyTick, APendingRequestWithoutAnAddressAsksForTheCodeFromOurEmail) {
    // The request has no email key, so the prompt falls back to "our email". When the address is
    // known, as in the form test, the prompt names it.
    status(Json{{"verified", false}, {"request", {{"status", "pending"}, {"email_confirmed", false}}}});
    server.on("POST", kPath + QStringLiteral("/verification/confirm"), Reply::json(Json{{"verified", false}}));
    ask();
    ASSERT_TRUE(waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
    EXPECT_EQ(test::openAsk(navigator.get())->findChild<QLineEdit*>()->placeholderText(), "6 digits from our email");
    screens::save(navigator.get(), QStringLiteral("channels-verify-pending"));
    // The spaces are trimmed, so "123456" is sent.
    answerAsk(QStringLiteral(" 123456 "));
    ASSERT_TRUE(waitUntil([&] { return toastText() == u"Email checked. We'll look at the company and let you know."; }));
    EXPECT_EQ(server.requests("POST", kPath + QStringLiteral("/verification/confirm")).first().json(),
              (Json{{"code", "123456"}}));
}

TEST_F(VerifyTick, TheFormShowsItsProblemThenSendsAndAsksForTheEmailedCode) {
    status(Json{{"verified", false}, {"request", nullptr}});
    server.on("POST", kPath + QStringLiteral("/verification"), Reply::json(Json{{"email_sent", true}}));
    server.on("POST", kPath + QStringLiteral("/verification/confirm"), Reply::json(Json{{"verified", false}}));
    ask();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("tick-send")) != nullptr; }));
    EXPECT_EQ(shown<TextField>(QStringLiteral("tick-website"))->text(), "https://www.acme.com/shop");
    // The channel has no country of its own, so GB is the form's starting value here.
    EXPECT_EQ(shown<TextField>(QStringLiteral("tick-country"))->text(), "GB");
    screens::save(navigator.get(), QStringLiteral("channels-verify-form"));
    setText(QStringLiteral("tick-company"), QStringLiteral("Acme Tools Ltd"));
    setText(QStringLiteral("tick-number"), QStringLiteral("01234567"));
    setText(QStringLiteral("tick-email"), QStringLiteral("hello@acme-tools.com"));
    clickShown(QStringLiteral("tick-send"));
    // The problem is found in the form itself, so it shows without a wait and, as the count below
    // confirms, without a request.
    EXPECT_EQ(labelShown(QStringLiteral("tick-problem")),
              "Use an email address at acme.com, so we know it's the company's own.");
    screens::save(navigator.get(), QStringLiteral("channels-verify-problem"));
    EXPECT_EQ(server.count("POST", kPath + QStringLiteral("/verification")), 0);
    // A subdomain in mixed case passes, so the domain is compared without regard to case. The
    // address is sent trimmed but with its capitals kept.
    setText(QStringLiteral("tick-email"), QStringLiteral(" Sales@Shop.Acme.com "));
    shown<TextField>(QStringLiteral("tick-country"))->setText(QStringLiteral("gb"));
    clickShown(QStringLiteral("tick-send"));
    ASSERT_TRUE(waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
    EXPECT_EQ(server.requests("POST", kPath + QStringLiteral("/verification")).first().json().dump(),
              Json({{"company_name", "Acme Tools Ltd"},
                    {"company_number", "01234567"},
                    {"company_country", "GB"},
                    {"website", "https://www.acme.com/shop"},
                    {"email", "Sales@Shop.Acme.com"}})
                  .dump());
    EXPECT_EQ(test::openAsk(navigator.get())->findChild<QLineEdit*>()->placeholderText(),
              "6 digits, emailed to Sales@Shop.Acme.com");
    screens::save(navigator.get(), QStringLiteral("channels-verify-code"));
    // No value stands for closing the question without an answer. The request has already been
    // sent, but no code goes to be confirmed.
    answerAsk(std::nullopt);
    EXPECT_EQ(server.count("POST", kPath + QStringLiteral("/verification/confirm")), 0);
}

TEST_F(VerifyTick, ARequestWhoseCodeWasNotEmailedEndsWithAToastAndCancelSendsNothing) {
    status(Json{{"verified", false}, {"request", nullptr}});
    // With no email sent there is no code to ask for, so the flow ends after the form.
    server.on("POST", kPath + QStringLiteral("/verification"), Reply::json(Json{{"email_sent", false}}));
    ask();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("tick-cancel")) != nullptr; }));
    clickShown(QStringLiteral("tick-cancel"));
    EXPECT_EQ(server.count("POST", kPath + QStringLiteral("/verification")), 0);
    // Cancelling leaves the tick usable: a second press asks for the status again and opens the
    // form once more.
    clickShown(QStringLiteral("channel-settings-tick"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("tick-send")) != nullptr; }));
    setText(QStringLiteral("tick-company"), QStringLiteral("Acme Tools Ltd"));
    setText(QStringLiteral("tick-number"), QStringLiteral("01234567"));
    // An address at exactly the website's domain, the plain case next to the subdomain in the test
    // above.
    setText(QStringLiteral("tick-email"), QStringLiteral("hello@acme.com"));
    clickShown(QStringLiteral("tick-send"));
    ASSERT_TRUE(waitUntil([&] {
        return toastText() == u"Request sent. We couldn't email the code just now, so we'll check it by hand.";
    }));
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_FALSE(currentPopup()->important()) << "the request went; it is no problem to keep on screen";
    screens::save(navigator.get(), QStringLiteral("channels-verify-sent"));
}
