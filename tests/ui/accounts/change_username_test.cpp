/*
 * Checks changing a username, from the profile row that says whether a change is allowed to the
 * three-step screen behind it: pick a name, choose which chats come along, confirm. Names are
 * checked by the fake server after a pause on the hand-driven clock, so tests must advance that
 * clock before expecting a request. The chats left unticked go to the server for warnings before
 * the last step, and the confirmed change posts the name, the dropped chats and a proof. Most
 * tests drive the screen through open(), typeName() and toStep(), which build on one another.
 */
#include <gtest/gtest.h>

#include <QUrlQuery>

#include "core/accounts/username_change.h"
#include "ui/accounts/change_username.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/choices.h"
#include "ui/kit/controls.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/theme/app_colors.h"

namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::await;

// One address answers three questions: with no name, whether a change is allowed; with a name,
// whether it is free; with drop_chats, what leaving those chats behind would mean.
const QString kCheck = QStringLiteral("/api/v1/me/username/check");
const QString kChange = QStringLiteral("/api/v1/me/username");

// Gives the first match with percent-encoding undone, so a key can be written as drop_chats[0]
// however it was sent. A missing key and an empty value both come back empty.
QString queryValue(const test::Request& request, const QString& key) {
    for (const auto& [name, value] : QUrlQuery(request.query).queryItems(QUrl::FullyDecoded))
        if (name == key) return value;
    return {};
}

class ChangeUsernameTest : public test::SignedInTest {
protected:
    void SetUp() override {
        // The base set-up runs first, since the seeding and the server replies below rely on what
        // it prepares.
        test::SignedInTest::SetUp();
        seedChats({test::directChat(10, "zoe", "Zoe"), test::directChat(11, "bob"), test::groupChat(20, "book club"),
                   test::groupChat(21, "Allotment"),
                   // Never offered: notes to self, a request, a hidden chat, a copy, one left behind, a gone person.
                   Json{{"id", 30}, {"type", "direct"}, {"solo", true}, {"title", "Notes"}},
                   Json{{"id", 31}, {"type", "direct"}, {"request", true}, {"from", {{"username", "stranger"}}}},
                   Json{{"id", 32}, {"type", "group"}, {"title", "Secret"}, {"local", {{"vault", true}}}},
                   Json{{"id", 33}, {"type", "group"}, {"title", "Old copy"}, {"copy_of", 20}},
                   Json{{"id", 34}, {"type", "group"}, {"title", "Before"}, {"left_behind", true}},
                   Json{{"id", 35}, {"type", "direct"}, {"member_count", 1}}});
        await(session().setChatLocal(32, Json{{"vault", true}}));
        // drop_chats is looked at before the name, so a request for warnings gets warnings
        // whatever name it carries. The names are matched in lower case, which works for typed
        // capitals because the screen lowers them before asking.
        server.on("GET", kCheck, [](const test::Request& request) {
            const QString name = queryValue(request, "username");
            if (request.query.contains("drop_chats")) return Reply::json(Json{{"warnings", Json::object()}});
            if (name.isEmpty()) return Reply::json(Json{{"can_change", true}});
            if (name == "taken")
                return Reply::json(Json{{"available", false}, {"message", "That username is taken."},
                                        {"suggestions", {"taken_2", "taken.x"}}});
            if (name == "broken") return Reply::json(Json{{"message", "The check is down."}}, 503);
            return Reply::json(Json{{"available", true}});
        });
    }

    ChangeUsernameScreen* open() {
        screen = new ChangeUsernameScreen(state());
        route = navigator->push(screen, "change-username");
        // Keeps the value the route finishes with, so a test can tell a completed change from a
        // page that was simply closed.
        QObject::connect(route, &Route::finished, [this](const QVariant& value) { result = value; });
        screens::settle();
        return screen;
    }
    TextField* field(const QString& name) { return find<TextField>(name); }
    // Counts by the exact name sent, so a request for a half-typed name is not mixed up with one
    // for the full name.
    int checks(const QString& name) {
        int count = 0;
        for (const test::Request& request : server.requests("GET", kCheck))
            if (queryValue(request, "username") == name) ++count;
        return count;
    }
    // Types a name, lets the 400 ms pass and waits for the check's answer.
    void typeName(const QString& text) {
        // Setting new text hides the previous status, so the wait below cannot be satisfied by the
        // answer to an earlier name.
        field("new-username")->setText(text);
        ClockTimer::advanceForTest(400ms);
        ASSERT_TRUE(test::waitUntil([&] { return find("new-username-status")->isVisible(); }));
    }
    // Expects a freshly opened screen, since it begins by typing a name. Everyone stays ticked on
    // the way, so step 2 is reached with nobody left behind.
    void toStep(int step) {
        typeName("kiwi");
        if (step >= 1) click("username-next");
        if (step >= 2) {
            click("keep-next");
            ASSERT_TRUE(test::waitUntil([&] { return screen->step() == 2; }));
        }
        screens::settle();
    }
    QString title() { return screen->findChild<TopBar*>()->title()->text(); }

    // These become null when the screen or route is deleted, which is how the tests see that the
    // page has closed.
    QPointer<ChangeUsernameScreen> screen;
    QPointer<Route> route;
    QVariant result;
};

TEST_F(ChangeUsernameTest, TheRowSaysWhetherAndWhenTheNameCanChange) {
    struct Case {
        Reply reply;
        QString line;
        bool open;
    };
    // An answer without can_change counts as allowed, and a date that can't be read falls back to
    // "a later date". A 404 has wording of its own, while a 500 shows the server's message.
    const QList<Case> cases{
        {Reply::json(Json{{"can_change", true}}), "Change username (once every 30 days)", true},
        {Reply::json(Json::object()), "Change username (once every 30 days)", true},
        {Reply::json(Json{{"can_change", false}, {"next_change_at", "2027-01-05T12:00:00Z"}}),
         "You can change it again on 5 January 2027", false},
        {Reply::json(Json{{"can_change", false}, {"next_change_at", "soon"}}), "You can change it again on a later date",
         false},
        {Reply::json(Json{{"message", "Not here."}}, 404), "Usernames can't be changed yet, so nobody can take yours.", false},
        {Reply::json(Json{{"message", "Try later."}}, 500), "Try later.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // The reply has to be in place before the row is built, because the row asks by itself and
        // nothing here triggers it.
        server.on("GET", kCheck, c.reply);
        auto* row = new ChangeUsernameTile(state());
        navigator->push(screens::page({row}), "profile");
        EXPECT_EQ(row->tile()->title(), "Username: @alice");
        ASSERT_TRUE(test::waitUntil([&] { return row->tile()->line() != "Checking…"; }));
        EXPECT_EQ(row->tile()->line(), c.line);
        EXPECT_EQ(row->tile()->isEnabled(), c.open);
        navigator->pop();
    }
    // With a server that never answers, the row must stay on its waiting text and not be
    // clickable.
    server.on("GET", kCheck, Reply::hang());
    auto* row = new ChangeUsernameTile(state());
    navigator->push(screens::page({row}), "profile");
    screens::settle();
    EXPECT_EQ(row->tile()->line(), "Checking…");
    EXPECT_FALSE(row->tile()->isEnabled());
}

TEST_F(ChangeUsernameTest, TheNameIsCheckedAfterAPauseInLowerCaseWithoutTheAt) {
    open();
    EXPECT_EQ(title(), "Change username");
    EXPECT_EQ(labelText("new-username-status"), "");
    field("new-username")->setText(" @@Ki");
    ClockTimer::advanceForTest(200ms);
    field("new-username")->setText(" @@Kiwi ");
    // By now 599 ms have passed since the first text but only 399 since the second, so nothing may
    // have been sent. One more millisecond completes the 400.
    ClockTimer::advanceForTest(399ms);
    EXPECT_EQ(server.count("GET", kCheck), 0) << "the pause starts again with every keystroke";
    ClockTimer::advanceForTest(1ms);
    // The spaces go, the letters are lowered and just one leading @ is taken off: " @@Kiwi " is
    // sent as "@kiwi".
    ASSERT_TRUE(test::waitUntil([&] { return checks("@kiwi") == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return find("new-username-status")->isVisible(); }));
    EXPECT_EQ(checks("@ki"), 0);
    EXPECT_EQ(screen->newName(), "@kiwi");
    EXPECT_EQ(field("new-username")->text(), " @@Kiwi ") << "the field keeps what was typed";
    EXPECT_EQ(labelText("new-username-status"), "That one is free.");
    EXPECT_TRUE(find<QAbstractButton>("username-next")->isEnabled());

    // Emptying the field drops the check and starts none.
    field("new-username")->setText("");
    ClockTimer::advanceForTest(1s);
    screens::settle();
    EXPECT_FALSE(find("new-username-status")->isVisible());
    EXPECT_FALSE(find<QAbstractButton>("username-next")->isEnabled());
    EXPECT_EQ(server.count("GET", kCheck), 1);
}

TEST_F(ChangeUsernameTest, ATakenNameOffersChipsAndAFailedCheckShowsItsTextInRed) {
    open();
    typeName("Taken");
    EXPECT_EQ(labelText("new-username-status"), "That username is taken.");
    EXPECT_FALSE(find<QAbstractButton>("username-next")->isEnabled());
    auto* chip = find<Chip>("suggestion-taken_2");
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->text(), "@taken_2");
    screens::save(navigator.get(), "accounts-username-name-taken");
    // Picking a suggestion acts like typing it: the name lands in the field without its @, the old
    // status disappears and the usual 400 ms pass before it is checked.
    chip->click();
    EXPECT_EQ(field("new-username")->text(), "taken_2");
    EXPECT_FALSE(find("new-username-status")->isVisible());
    ClockTimer::advanceForTest(400ms);
    ASSERT_TRUE(test::waitUntil([&] { return checks("taken_2") == 1; }));
    ASSERT_TRUE(test::waitUntil([&] { return labelText("new-username-status") == "That one is free."; }));

    typeName("broken");
    EXPECT_EQ(labelText("new-username-status"), "The check is down.");
    EXPECT_EQ(find<QLabel>("new-username-status")->palette().color(QPalette::WindowText), AppColors::danger());
    EXPECT_FALSE(find<QAbstractButton>("username-next")->isEnabled());
}

TEST_F(ChangeUsernameTest, OnlyTheNewestCheckCounts) {
    // The two answers differ so that a mix-up would show: "first" is free but comes 300 ms late,
    // "second" is refused at once. The refusal has no message, so the screen uses its own wording.
    server.on("GET", kCheck, [](const test::Request& request) {
        Reply reply = Reply::json(Json{{"available", queryValue(request, "username") == "first"}});
        if (queryValue(request, "username") == "first") reply.delayMs = 300;
        return reply;
    });
    open();
    field("new-username")->setText("first");
    ClockTimer::advanceForTest(400ms);
    // The first request must have reached the server before the second name is typed, otherwise no
    // older answer would be on its way.
    ASSERT_TRUE(test::waitUntil([&] { return checks("first") == 1; }));
    field("new-username")->setText("second");
    ClockTimer::advanceForTest(400ms);
    ASSERT_TRUE(test::waitUntil([&] { return labelText("new-username-status") == "That username can't be used."; }));
    QTest::qWait(400);  // the older answer arrives and is dropped
    EXPECT_EQ(labelText("new-username-status"), "That username can't be used.");
    EXPECT_EQ(screen->newName(), "second");
}

TEST_F(ChangeUsernameTest, EveryoneIsTickedAndOnlyOrdinaryChatsAreOffered) {
    open();
    toStep(1);
    EXPECT_EQ(title(), "Who comes with you?");
    QStringList names;
    for (const ChatInfo& chat : screen->candidates()) names << chat.name();
    // Sorted by shown name without regard to case, or "Zoe" would come before "book club". Bob has
    // no display name, so he appears as "@bob", and the @ sorts ahead of the letters.
    EXPECT_EQ(names, (QStringList{"@bob", "Allotment", "book club", "Zoe"}));
    for (const QString id : {"10", "11", "20", "21"}) {
        auto* box = find<CheckRow>("keep-" + id);
        ASSERT_NE(box, nullptr) << id.toStdString();
        EXPECT_TRUE(box->isChecked());
    }
    for (const QString id : {"30", "31", "32", "33", "34", "35"}) EXPECT_EQ(find("keep-" + id), nullptr) << id.toStdString();
    screens::save(navigator.get(), "accounts-username-keep");

    // Keep all: nothing is left behind, and no warnings are asked for.
    click("keep-all");
    click("keep-next");
    ASSERT_TRUE(test::waitUntil([&] { return screen->step() == 2; }));
    // Leaving nobody behind needs no warnings, so the single request is still the one for the
    // name.
    EXPECT_EQ(server.requests("GET", kCheck).size(), 1);  // the name and nothing else
    EXPECT_EQ(labelText("rename-summary"), "Coming with you: 2 people and 2 groups. Nobody is left behind.");
    EXPECT_EQ(labelText("rename-becomes"), "@alice becomes @kiwi");
    screens::save(navigator.get(), "accounts-username-confirm");

    // Back keeps the ticks; keep none asks about every candidate, in order.
    screen->goBack();
    EXPECT_EQ(screen->step(), 1);
    click("keep-none");
    EXPECT_FALSE(find<CheckRow>("keep-10")->isChecked());
    click("keep-next");
    ASSERT_TRUE(test::waitUntil([&] { return screen->step() == 2; }));
    const test::Request asked = server.requests("GET", kCheck).last();
    // The dropped chats follow the order on screen, not their numbers: @bob is 11 and comes first
    // at index 0, Zoe is 10 and comes last at index 3.
    EXPECT_EQ(queryValue(asked, "drop_chats[0]"), "11");
    EXPECT_EQ(queryValue(asked, "drop_chats[3]"), "10");
    EXPECT_EQ(labelText("rename-summary"),
              "Coming with you: 0 people and 0 groups. Left behind: 4 chats, told nothing.");
    screen->goBack();
    // Starting from nobody, this ticks Bob and the book club again. One person and one group come
    // along, which leaves Allotment and Zoe as the 2 chats behind.
    find<CheckRow>("keep-11")->click();
    find<CheckRow>("keep-20")->click();
    click("keep-next");
    ASSERT_TRUE(test::waitUntil([&] { return screen->step() == 2 && labelText("rename-summary").contains("1 person"); }));
    EXPECT_EQ(labelText("rename-summary"), "Coming with you: 1 person and 1 group. Left behind: 2 chats, told nothing.");
    // Each step back undoes one step, from 2 to 1 to 0, and going back from the first closes the
    // page. No change was made, so the route ends without a value.
    screen->goBack();
    screen->goBack();
    EXPECT_EQ(screen->step(), 0);
    screen->goBack();
    ASSERT_TRUE(test::waitUntil([&] { return screen.isNull(); }));
    EXPECT_FALSE(result.isValid());
}

TEST_F(ChangeUsernameTest, PeopleInKeptGroupsHoldTheChangeUntilTheUserDecides) {
    int asked = 0;
    server.on("GET", kCheck, [&](const test::Request& request) {
        if (!request.query.contains("drop_chats")) return Reply::json(Json{{"available", true}});
        ++asked;
        // A second dropped chat, with its brackets encoded or not, means the groups were unticked
        // too, so the group warning is left out. With one dropped chat it is included, along with
        // a stray 7 that the screen has to skip: the count below is still 2 people.
        if (request.query.contains("drop_chats%5B1%5D") || request.query.contains("drop_chats[1]"))
            return Reply::json(Json{{"warnings", {{"safe_people", {"bob"}}}}});
        return Reply::json(Json{{"warnings",
                                 {{"in_kept_groups", {Json{{"chat_ids", {20, 21}}, {"username", "zoe"}}, 7,
                                                      Json{{"chat_ids", {20}}, {"username", "max"}}}},
                                  {"safe_people", {"bob"}}}}});
    });
    open();
    typeName("kiwi");
    click("username-next");
    // Unticks Zoe alone, so one chat is dropped and the server answers with the group warning.
    find<CheckRow>("keep-10")->click();
    click("keep-next");
    ASSERT_TRUE(test::waitUntil([&] { return find("rename-warn-groups") != nullptr; }));
    screens::settle();
    QStringList texts;
    for (const QLabel* label : find("rename-warn-groups")->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("2 people you're leaving behind are in groups you're keeping. They'll see your new name "
                               "there."));
    EXPECT_TRUE(texts.contains("@zoe, @max"));
    EXPECT_NE(find("rename-warn-safe-bob"), nullptr);
    EXPECT_FALSE(find<QAbstractButton>("rename-confirm")->isEnabled());
    screens::save(navigator.get(), "accounts-username-confirm-warnings");

    // "Keep them anyway" lets the change go ahead.
    click("keep-anyway");
    screens::settle();
    EXPECT_EQ(find("rename-warn-groups"), nullptr);
    EXPECT_TRUE(find<QAbstractButton>("rename-confirm")->isEnabled());

    // "Untick those groups" leaves them behind too and asks again.
    screen->goBack();
    // Passing through the step again sends a second request and brings the warning back, although
    // it was set aside before.
    click("keep-next");
    ASSERT_TRUE(test::waitUntil([&] { return find("untick-groups") != nullptr; }));
    click("untick-groups");
    ASSERT_TRUE(test::waitUntil([&] { return asked == 3 && !screen->busy(); }));
    // Zoe was already left behind as 10. The groups named in the warning, 20 and 21, are added to
    // her, which leaves Bob as the one person coming along.
    EXPECT_EQ(screen->leaveBehind(), (QList<qint64>{10, 20, 21}));
    screens::settle();
    EXPECT_EQ(find("rename-warn-groups"), nullptr);
    EXPECT_TRUE(find<QAbstractButton>("rename-confirm")->isEnabled());
    EXPECT_EQ(labelText("rename-summary"),
              "Coming with you: 1 person and 0 groups. Left behind: 3 chats, told nothing.");

    // Removing a safe person deletes each of their entries and asks for fresh warnings.
    server.on("GET", "/api/v1/trusted-contacts",
              Reply::json(Json{{"my_contacts", {Json{{"id", 5}, {"username", "bob"}}, Json{{"id", 6}, {"username", "eve"}},
                                                Json{{"id", 9}, {"username", "bob"}}}}}));
    server.on("DELETE", "/api/v1/trusted-contacts/5", Reply::json(Json::object()));
    server.on("DELETE", "/api/v1/trusted-contacts/9", Reply::json(Json::object()));
    click("rename-remove-safe-bob");
    ASSERT_TRUE(test::waitUntil([&] { return asked == 4 && !screen->busy(); }));
    EXPECT_EQ(server.count("DELETE", "/api/v1/trusted-contacts/5"), 1);
    EXPECT_EQ(server.count("DELETE", "/api/v1/trusted-contacts/9"), 1);
    EXPECT_EQ(server.count("DELETE", "/api/v1/trusted-contacts/6"), 0);
    EXPECT_EQ(toastText(), "@bob is no longer one of your safe people");
}

TEST_F(ChangeUsernameTest, TheServersRefusalsGoWhereTheyBelong) {
    open();
    toStep(2);
    EXPECT_EQ(title(), "Before you go");
    click("rename-confirm");
    // An empty password is caught on the screen itself, so no request to change the name goes out.
    EXPECT_EQ(field("rename-password")->noteText(), "Type your password.");
    EXPECT_EQ(server.count("POST", kChange), 0);
    screens::save(navigator.get(), "accounts-username-confirm-no-password-typed");

    server.on("POST", kChange, Reply::json(Json{{"message", "Wrong."}, {"errors", {{"password", {"Wrong password."}}}}}, 422));
    field("rename-password")->setText("not it");
    click("rename-confirm");
    ASSERT_TRUE(test::waitUntil([&] { return field("rename-password")->noteText() == "Wrong password."; }));
    // The whole body is compared: with everyone kept, drop_chats is still sent, as an empty list.
    EXPECT_EQ(server.requests("POST", kChange).last().json(),
              (Json{{"username", "kiwi"}, {"drop_chats", Json::array()}, {"password", "not it"}}));

    // This error is a plain string where the one before was a list, and both forms must be read.
    // It concerns the words, which have no field on this page, so it is shown as a toast and the
    // step stays.
    server.on("POST", kChange, Reply::json(Json{{"message", "Nope."}, {"errors", {{"recovery_key", "Wrong words."}}}}, 422));
    click("rename-confirm");
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "Wrong words."; }));
    EXPECT_EQ(screen->step(), 2);

    // A refusal of the name itself belongs to the first step, so the screen returns there and
    // shows the server's text as the name's status.
    server.on("POST", kChange,
              Reply::json(Json{{"message", "Taken."}, {"errors", {{"username", {"Someone just took it."}}}}}, 422));
    click("rename-confirm");
    ASSERT_TRUE(test::waitUntil([&] { return screen->step() == 0; }));
    screens::settle();
    EXPECT_EQ(labelText("new-username-status"), "Someone just took it.");
    EXPECT_FALSE(find<QAbstractButton>("username-next")->isEnabled());
    screens::save(navigator.get(), "accounts-username-name-refused");
}

TEST_F(ChangeUsernameTest, WithoutAPasswordTheWordsAreAskedAndCancellingChangesNothing) {
    // The record must say so before the last step is reached, as it decides between the password
    // field and the note about the words.
    session().setUser(Json{{"id", 1}, {"has_password", false}});
    open();
    toStep(2);
    EXPECT_TRUE(find("rename-pin-note")->isVisible());
    EXPECT_EQ(labelText("rename-pin-note"), "You'll confirm with your 12 recovery words.");
    EXPECT_FALSE(find("rename-password")->isVisible());
    screens::save(navigator.get(), "accounts-username-confirm-words");
    click("rename-confirm");
    // Passing no text cancels the dialog, after which nothing may be posted and the user stays on
    // the confirming step.
    answerAsk(std::nullopt);
    EXPECT_EQ(server.count("POST", kChange), 0);
    EXPECT_EQ(screen->step(), 2);
}

TEST_F(ChangeUsernameTest, AChangeClosesThePageAndTheRowTellsAndReloads) {
    server.on("GET", "/api/v1/chats", Reply::json(Json{{"people", Json::array()}, {"groups", Json::array()}}));
    server.on("POST", kChange, Reply::json(Json{{"username", "kiwi"}, {"left_behind", {11}}}));
    // The row's first check is answered so it can be clicked. The later one hangs on purpose,
    // which holds the row at "Checking…" long enough to see that it asks again after the change.
    int rowChecks = 0;
    server.on("GET", kCheck, [&](const test::Request& request) {
        if (request.query.contains("drop_chats")) return Reply::json(Json{{"warnings", Json::object()}});
        if (queryValue(request, "username").isEmpty()) {
            ++rowChecks;
            return rowChecks == 1 ? Reply::json(Json{{"can_change", true}}) : Reply::hang();
        }
        return Reply::json(Json{{"available", true}});
    });
    auto* row = new ChangeUsernameTile(state());
    navigator->push(screens::page({row}), "profile");
    ASSERT_TRUE(test::waitUntil([&] { return row->tile()->isEnabled(); }));
    screens::save(navigator.get(), "accounts-username-row");
    row->tile()->click();
    ASSERT_TRUE(test::waitUntil([&] { return find<ChangeUsernameScreen>("change-username-screen") != nullptr; }));
    // The row opened this screen, not open(), so the pointer is looked up here for the helpers
    // that use it.
    screen = find<ChangeUsernameScreen>("change-username-screen");
    screens::save(navigator.get(), "accounts-username-name");
    typeName("Kiwi");
    screens::save(navigator.get(), "accounts-username-name-free");
    click("username-next");
    find<CheckRow>("keep-11")->click();
    click("keep-next");
    ASSERT_TRUE(test::waitUntil([&] { return screen->step() == 2; }));
    field("rename-password")->setText("long enough");
    // Submitting from the password field must send the change just as the confirm button does.
    emit field("rename-password")->submitted();
    ASSERT_TRUE(test::waitUntil([&] { return screen.isNull(); }));
    // "Kiwi" was typed but the lower-case form is posted, and the unticked chat with Bob is the
    // one entry in drop_chats.
    EXPECT_EQ(server.requests("POST", kChange).last().json(),
              (Json{{"username", "kiwi"}, {"drop_chats", {11}}, {"password", "long enough"}}));
    EXPECT_EQ(session().account().username(), "kiwi");
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "You're now @kiwi"; }));
    EXPECT_EQ(row->tile()->line(), "Checking…");
    EXPECT_EQ(row->tile()->title(), "Username: @kiwi");
    ASSERT_TRUE(test::waitUntil([&] { return rowChecks == 2; }));
}

}  // namespace
