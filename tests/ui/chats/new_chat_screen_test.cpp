// The new-chat screen over a scripted server: the debounced username look-up, contact links and PINs, the
// group, notes and family choices, the privacy questions, and a direct chat made on the local server.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QTest>
#include <QUrlQuery>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "support/devserver_process.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/chats/chats_fixture.h"
#include "ui/chats/customise_flow.h"
#include "ui/chats/new_chat_screen.h"
#include "ui/kit/choices.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"

using namespace std::chrono_literals;

namespace {

using test::await;

// Each test drives the real screen by object name and then compares what the scripted server
// recorded. Typing delays are moved on with ClockTimer::advanceForTest, while replies arrive
// through the event loop, so tests wait on a condition before they read the outcome.
class NewChatScreenTest : public test::ChatsFixture {
protected:
    void SetUp() override {
        ChatsFixture::SetUp();
        // The reply depends on the name alone: "alice" is the account itself, "nobody" gets a 404
        // with a message, "shy.one" needs a PIN, and any other name is found as "Blue Fox". New
        // tests can therefore use names such as "kim" or "mum" without scripting anything more.
        server.on("GET", "/api/v1/users/lookup", [this](const test::Request& request) {
            const QString name = QUrlQuery(request.query).queryItemValue(QStringLiteral("username"));
            looked << name;
            if (name == QLatin1String("alice"))
                return test::Reply::json(Json{{"user", {{"username", "alice"}}}, {"you", true}, {"needs_pin", false}});
            if (name == QLatin1String("nobody"))
                return test::Reply::json(Json{{"message", "No user has that username."}}, 404);
            return test::Reply::json(Json{{"user", {{"username", name.toStdString()}, {"display_name", "Blue Fox"}}},
                                          {"you", false},
                                          {"needs_pin", name == QLatin1String("shy.one")}});
        });
        // Whatever is posted, the answer is chat 42. The body is kept first, so tests check what
        // the screen sent rather than what the server made of it.
        server.on("POST", "/api/v1/chats", [this](const test::Request& request) {
            created << request.json();
            return test::Reply::json(Json{{"chat", {{"id", 42}, {"type", "direct"}}}}, 201);
        });
        server.on("GET", "/api/v1/chats/42", test::Reply::json(Json{{"chat", {{"id", 42}, {"type", "direct"}}}}));
        // The username and token exist only in this reply. When they turn up in a posted chat, the
        // link must have been resolved.
        server.on("GET", "/api/v1/contact-links/AbCdEfGh123",
                  test::Reply::json(Json{{"username", "linked.one"}, {"display_name", "Linda"}, {"link_token", "tok-1"}}));
    }

    // Puts a plain home page beneath the screen, so that closing it has somewhere to return to,
    // and starts a fresh Outcome for this opening.
    NewChatScreen* openScreen(const QString& start = {}) {
        auto* home = new QWidget;
        showOnNavigator(home, {480, 860});
        outcome = std::make_shared<Outcome>();
        screen = new NewChatScreen(session(), start);
        // The lambda captures nothing and takes all it needs as parameters. Parameters are copied
        // into the coroutine's frame, while captures would live in a temporary lambda that is gone
        // after this statement, long before the screen closes and the coroutine resumes.
        QCoro::Task<void> run = [](Navigator* navigator, NewChatScreen* page,
                                   std::shared_ptr<Outcome> out) -> QCoro::Task<void> {
            const QVariant value = co_await navigator->pushForResult(page, QStringLiteral("new-chat"));
            // An invalid value means the screen closed without a chat. Result then stays empty
            // while finished still turns true, which lets a test tell "closed with nothing" from
            // "still open".
            if (value.isValid()) out->result = value.toLongLong();
            out->finished = true;
        }(navigator.get(), screen, outcome);
        runDetached(std::move(run), "test");
        screens::settle();
        return screen;
    }
    // Searches below the screen only, and gives null when the name is absent or belongs to a
    // widget of another type.
    template <class T = QWidget>
    T* find(const char* name) const {
        return screen->findChild<T*>(QLatin1String(name));
    }
    // isVisibleTo asks whether the widget would show whenever the screen does, so the answer
    // doesn't depend on the window itself. A missing widget counts as not showing.
    bool showing(const char* name) const {
        QWidget* widget = find(name);
        return widget && widget->isVisibleTo(screen);
    }
    // Replaces the whole text in one step, as a paste would. Settling handles pending events but
    // does not move the test clock, so a delayed look-up needs advanceForTest as well.
    void typeWho(const QString& text) {
        find<TextField>("who")->line()->setText(text);
        screens::settle();
    }
    // ASSERT_NE returns from this helper only. A missing button is reported by name and the test
    // that called it carries on with its next line.
    void click(const char* name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name;
        button->click();
        screens::settle();
    }
    // Looks from the navigator down, not from the screen, and gives null when no questions are
    // open. Tests wait on both states.
    CustomiseFlow* flow() const { return navigator ? navigator->findChild<CustomiseFlow*>() : nullptr; }

    // One entry for each look-up request, in order and as the server received the name, so the
    // size also shows when a request was saved.
    QStringList looked;
    QList<Json> created;
    NewChatScreen* screen = nullptr;
    // Outlives the test: the page stack closes the screen only when the fixture goes.
    struct Outcome {
        std::optional<qint64> result;
        bool finished = false;
    };
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
};

TEST_F(NewChatScreenTest, TheUsernameIsLookedUpHalfASecondAfterTheLastKeyCleanedAndOnlyFromThreeCharacters) {
    openScreen();
    typeWho(QStringLiteral("ab"));
    // 600 ms is past the half second, so the empty list is due to the length of "ab" and not to
    // the delay still running.
    ClockTimer::advanceForTest(600ms);
    screens::settle();
    EXPECT_TRUE(looked.isEmpty());

    typeWho(QStringLiteral("@Blue.Fo"));
    // By the check below, 300 + 499 = 799 ms have passed since the first text but only 499 ms
    // since the second. Had the second text not restarted the delay, a look-up would already be in
    // the list.
    ClockTimer::advanceForTest(300ms);
    typeWho(QStringLiteral("@Blue.Fox"));
    ClockTimer::advanceForTest(499ms);
    screens::settle();
    EXPECT_TRUE(looked.isEmpty());
    // This brings the wait since the last change to exactly 500 ms.
    ClockTimer::advanceForTest(1ms);
    ASSERT_TRUE(test::waitUntil([&] { return screen->resolved().has_value(); }, 3000));
    // Comparing the whole list proves three things at once: there was one request, none went out
    // for "@Blue.Fo", and the name lost its "@" and its capitals before it was sent.
    EXPECT_EQ(looked, QStringList{QStringLiteral("blue.fox")});
    EXPECT_EQ(*screen->resolved(), QStringLiteral("Blue Fox (@blue.fox)"));
    EXPECT_EQ(find<TextField>("who")->noteText(), QStringLiteral("Blue Fox (@blue.fox)"));

    // A pasted contact link is not looked up while typing.
    typeWho(QStringLiteral("http://x.example/u/AbCdEfGh123"));
    ClockTimer::advanceForTest(600ms);
    screens::settle();
    // The one entry is still blue.fox from above.
    EXPECT_EQ(looked.size(), 1);
    // Characters outside usernames and links never get in.
    typeWho(QStringLiteral("bad name!"));
    // The space and the "!" are dropped while the letters around them stay, so the text closes up
    // to "badname".
    EXPECT_EQ(find<TextField>("who")->text(), QStringLiteral("badname"));
}

TEST_F(NewChatScreenTest, LookUpFailuresShowUnderTheFieldAndOneselfStartsNothing) {
    openScreen();
    typeWho(QStringLiteral("nobody"));
    ClockTimer::advanceForTest(500ms);
    // Both conditions matter: the error is read only once the check has ended, not while a request
    // is still out.
    ASSERT_TRUE(test::waitUntil([&] { return !screen->checking() && !screen->error().isEmpty(); }, 3000));
    EXPECT_EQ(screen->error(), QStringLiteral("No user has that username."));

    typeWho(QStringLiteral("alice"));
    // A change of text clears the old error at once. The wait after the click relies on this,
    // since a leftover message would satisfy it straight away.
    EXPECT_TRUE(screen->error().isEmpty());
    // The clock is not moved on here, so starting the chat has to find out who "alice" is without
    // waiting for the typing delay.
    click("quick");
    ASSERT_TRUE(test::waitUntil([&] { return !screen->error().isEmpty(); }, 3000));
    EXPECT_EQ(screen->error(), QStringLiteral("That's you. Try \"Just me\" for notes to yourself."));
    EXPECT_EQ(find<TextField>("who")->noteText(), screen->error());
    // The refusal comes before the POST, and the screen stays open for another name.
    EXPECT_TRUE(created.isEmpty());
    EXPECT_FALSE(outcome->finished);
}

TEST_F(NewChatScreenTest, AContactLinkIsResolvedOnStartAndItsTokenGoesWithTheChat) {
    openScreen();
    typeWho(QStringLiteral("http://x.example/u/AbCdEfGh123"));
    // The link was only typed so far; pressing start is what resolves it.
    click("quick");
    ASSERT_TRUE(test::waitUntil([&] { return outcome->finished; }, 5000));
    EXPECT_EQ(outcome->result, 42);
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(created[0].at("type"), "direct");
    // "linked.one" comes from the link's reply, as the typed text holds no username.
    EXPECT_EQ(created[0].at("usernames"), Json::array({"linked.one"}));
    EXPECT_EQ(created[0].at("link_token"), "tok-1");
    EXPECT_EQ(created[0].at("preset"), "standard");
    EXPECT_EQ(created[0].at("locked"), false);
    // With no name given the key is left out altogether, not sent as an empty string.
    EXPECT_FALSE(created[0].contains("title"));
    // The link has its own endpoint, so the username look-up is not used even on start.
    EXPECT_TRUE(looked.isEmpty());
}

TEST_F(NewChatScreenTest, APersonWhoNeedsAPinBringsThePinFieldWhichStaysAndIsSent) {
    openScreen();
    // The field is absent or hidden until a look-up says that a PIN is needed.
    EXPECT_FALSE(showing("contact-pin"));
    typeWho(QStringLiteral("shy.one"));
    ClockTimer::advanceForTest(500ms);
    ASSERT_TRUE(test::waitUntil([&] { return screen->needsPin(); }, 3000));
    screens::settle();
    EXPECT_TRUE(showing("contact-pin"));
    EXPECT_TRUE(showing("pin-notice"));
    // The clock stands still after this change, so no reply about "other" has come. The PIN field
    // must not vanish just because the name was edited.
    typeWho(QStringLiteral("other"));
    EXPECT_TRUE(showing("contact-pin"));
    typeWho(QStringLiteral("shy.one"));
    // The letter is filtered out, so "12a34" is sent as "1234".
    find<TextField>("contact-pin")->line()->setText(QStringLiteral("12a34"));
    click("quick");
    ASSERT_TRUE(test::waitUntil([&] { return outcome->finished; }, 5000));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(created[0].at("contact_pin"), "1234");
    EXPECT_EQ(created[0].at("usernames"), Json::array({"shy.one"}));
}

TEST_F(NewChatScreenTest, AGroupKeepsEachPersonOnceAndAddsTheTypedOneOnCreate) {
    openScreen();
    click("kind-group");
    EXPECT_EQ(screen->mode(), NewChatScreen::Mode::Group);
    // The group form replaces the choice of kinds, and the button for adding people appears with
    // it.
    EXPECT_FALSE(showing("kind-solo"));
    EXPECT_TRUE(showing("add-person"));
    typeWho(QStringLiteral("@Kim"));
    // Awaiting addPerson directly, in place of a click, means its look-up is over before the next
    // line runs.
    await(screen->addPerson());
    typeWho(QStringLiteral("kim"));
    await(screen->addPerson());
    EXPECT_EQ(screen->added(), QStringList{QStringLiteral("kim")});
    EXPECT_TRUE(find<TextField>("who")->text().isEmpty());
    // The second "kim" equals the cleaned "@Kim" already in the list, so it is dropped without
    // another request. The field is emptied all the same.
    EXPECT_EQ(looked.size(), 1);

    // Back keeps the people; the group comes back with them.
    click("back");
    EXPECT_EQ(screen->mode(), NewChatScreen::Mode::Person);
    // In group mode, back leads to the person form and does not close the screen.
    EXPECT_FALSE(outcome->finished);
    click("kind-group");
    EXPECT_EQ(screen->added(), QStringList{QStringLiteral("kim")});
    // The spaces around the name are trimmed, so the title sent is "Hikers".
    find<TextField>("name")->line()->setText(QStringLiteral("  Hikers "));
    // "lee" is typed but never added. Start takes the name still in the field and puts it after
    // those in the list, giving kim, lee.
    typeWho(QStringLiteral("lee"));
    screens::save(navigator.get(), QStringLiteral("chats-new-group-people"), {480, 860});
    click("quick");
    ASSERT_TRUE(test::waitUntil([&] { return outcome->finished; }, 5000));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(created[0].at("type"), "group");
    EXPECT_EQ(created[0].at("usernames"), Json::array({"kim", "lee"}));
    EXPECT_EQ(created[0].at("title"), "Hikers");
}

TEST_F(NewChatScreenTest, GroupWithoutPeopleAndPersonWithoutNameAreRefused) {
    openScreen();
    // First refusal: a direct chat with an empty field. The second, below, is a group with nobody
    // added and nothing typed.
    click("quick");
    screens::settle();
    click("kind-group");
    click("quick");
    screens::settle();
    EXPECT_TRUE(created.isEmpty());
    EXPECT_FALSE(outcome->finished);
}

TEST_F(NewChatScreenTest, JustMeMakesAGroupOfNobodyTitledNotes) {
    openScreen();
    click("kind-solo");
    // There is nobody to name and nothing to customise, so only the "create" button remains, and
    // the "quick" button of the other kinds is not used here.
    EXPECT_FALSE(showing("who"));
    EXPECT_FALSE(showing("customise"));
    EXPECT_TRUE(showing("create"));
    screens::save(navigator.get(), QStringLiteral("chats-new-solo"), {480, 860});
    click("create");
    ASSERT_TRUE(test::waitUntil([&] { return outcome->finished; }, 5000));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(created[0].at("type"), "group");
    // The key must be present with an empty list; a null or a missing key would fail here.
    EXPECT_EQ(created[0].at("usernames"), Json::array());
    EXPECT_EQ(created[0].at("title"), "Notes");
}

TEST_F(NewChatScreenTest, AFamilyGroupHasTheStandardPresetItsSettingsAndTheLocalMark) {
    // The account's default is set to something other than "standard" before the screen opens.
    // Otherwise the preset checked below could simply be the default.
    await(session().setDefaultPreset(QStringLiteral("private")));
    openScreen();
    click("kind-family");
    EXPECT_TRUE(showing("family-notice"));
    typeWho(QStringLiteral("mum"));
    screens::save(navigator.get(), QStringLiteral("chats-new-family"), {480, 860});
    click("quick");
    ASSERT_TRUE(test::waitUntil([&] { return outcome->finished; }, 5000));
    ASSERT_EQ(created.size(), 1);
    EXPECT_EQ(created[0].at("preset"), "standard");
    EXPECT_EQ(created[0].at("title"), "Family");
    // The whole object is compared, so one setting too many fails as surely as one missing.
    EXPECT_EQ(created[0].at("settings"),
              (Json{{"show_online", true}, {"show_last_seen", true}, {"history_for_new_members", true}}));
    // The family mark is not among the posted settings. It is kept in this device's store, under
    // "local" in the chat's record.
    const std::optional<Json> record = await(session().store().chat(42));
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(json::flag(record->value("local", Json::object()), "family"));
}

TEST_F(NewChatScreenTest, ThePrivacyQuestionsOverrideTheSettingsAndBackOnTheFirstCreatesNothing) {
    openScreen();
    typeWho(QStringLiteral("kim"));
    click("customise");
    ASSERT_TRUE(test::waitUntil([&] { return flow() != nullptr; }, 3000));
    EXPECT_EQ(flow()->count(), 7);
    // Back on the first question gives up the questions only. The new-chat screen stays open with
    // nothing posted.
    flow()->back();
    ASSERT_TRUE(test::waitUntil([&] { return flow() == nullptr; }, 3000));
    screens::settle();
    EXPECT_TRUE(created.isEmpty());
    EXPECT_FALSE(outcome->finished);

    // The family kind brings show_online and history_for_new_members as true, and the answers are
    // laid over those. As a group it is asked nine questions, where a direct chat has seven.
    click("kind-family");
    click("customise");
    ASSERT_TRUE(test::waitUntil([&] { return flow() != nullptr; }, 3000));
    CustomiseFlow* questions = flow();
    EXPECT_EQ(questions->count(), 9);
    questions->pick(0);  // read ticks
    questions->pick(2);  // nobody sees online
    // Returns to the online question, so the next pick replaces the earlier "nobody" answer. That
    // is why show_online is true in the posted settings.
    questions->back();
    questions->pick(0);  // online after all
    while (questions->index() < questions->count() - 1) questions->pick(0);
    // The loop above stops at index 8, the last of nine questions, because answering that one
    // finishes the flow. The second option here is the one that locks the chat.
    questions->pick(1);  // only me
    ASSERT_TRUE(test::waitUntil([&] { return outcome->finished; }, 5000));
    ASSERT_EQ(created.size(), 1);
    const Json& settings = created[0].at("settings");
    EXPECT_EQ(settings.at("show_online"), true);
    EXPECT_EQ(settings.at("history_for_new_members"), true);
    EXPECT_EQ(settings.at("tick_level"), 3);
    // at() needs the key to exist, so the setting is sent explicitly as null and not left out.
    EXPECT_TRUE(settings.at("disappearing_seconds").is_null());
    // The lock travels as the chat's own "locked" field; the key "__locked" must not leak into the
    // settings.
    EXPECT_FALSE(settings.contains("__locked"));
    EXPECT_EQ(created[0].at("locked"), true);
}

TEST(CustomiseFlowTest, QuestionsForAChatAndAGroup) {
    // There is no fixture here, so the theme is built by hand before the first widget.
    buildTheme(false);
    const QList<CustomiseFlow::Question> direct = CustomiseFlow::questionsFor(false);
    const QList<CustomiseFlow::Question> group = CustomiseFlow::questionsFor(true);
    ASSERT_EQ(direct.size(), 7);
    ASSERT_EQ(group.size(), 9);
    EXPECT_EQ(direct[0].options.size(), 4);
    EXPECT_EQ(group[0].options[1].label, QStringLiteral("Read counts"));
    EXPECT_EQ(direct[3].note, QStringLiteral("Recording happens on the recorder's device, never on our server."));

    CustomiseFlow flow(false);
    EXPECT_EQ(flow.findChild<TextLabel*>("customise-question")->text(), direct[0].title);
    // Six answers move from index 0 to index 6, the last of seven questions, without finishing.
    for (int i = 0; i < 6; ++i) flow.pick(0);
    EXPECT_EQ(flow.index(), 6);
    std::optional<CustomiseAnswer> answer;
    // Connected before the last pick, because the answer is checked right after that call with no
    // waiting in between.
    QObject::connect(&flow, &CustomiseFlow::finished, [&](std::optional<CustomiseAnswer> got) { answer = got; });
    flow.pick(0);  // me and admins
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->locked);
    // Seven answers give nine keys, so questions and settings do not match one to one.
    EXPECT_EQ(answer->settings.size(), 9u);
}

// Saves the screen in its main states. Each wait makes sure that the state has arrived before its
// picture is taken.
TEST_F(NewChatScreenTest, Pictures) {
    openScreen();
    typeWho(QStringLiteral("blue.fox"));
    ClockTimer::advanceForTest(500ms);
    ASSERT_TRUE(test::waitUntil([&] { return screen->resolved().has_value(); }, 3000));
    screens::save(navigator.get(), QStringLiteral("chats-new-person-found"), {480, 860});
    typeWho(QStringLiteral("shy.one"));
    ClockTimer::advanceForTest(500ms);
    ASSERT_TRUE(test::waitUntil([&] { return screen->needsPin(); }, 3000));
    click("add-thread-name");
    screens::save(navigator.get(), QStringLiteral("chats-new-person-pin"), {480, 860});
    typeWho(QStringLiteral("nobody"));
    ClockTimer::advanceForTest(500ms);
    ASSERT_TRUE(test::waitUntil([&] { return !screen->error().isEmpty(); }, 3000));
    screens::save(navigator.get(), QStringLiteral("chats-new-person-error"), {480, 860});

    auto* group = new CustomiseFlow(true);
    navigator->push(group, QStringLiteral("customise"));
    screens::save(navigator.get(), QStringLiteral("chats-new-customise-first"), {480, 860});
    // Five answers bring up the question at index 5 for the second picture.
    for (int i = 0; i < 5; ++i) group->pick(0);
    screens::save(navigator.get(), QStringLiteral("chats-new-customise-note"), {480, 860});
}

// On the local server: Ann starts a chat with Bob from the screen, and the chat reaches Bob as a request.
TEST(NewChatWithDevServer, ADirectChatFromTheScreenReachesTheOtherAsARequest) {
    test::ScreenTime time;
    // A child process takes its environment when it starts, so the variable is set just around the
    // server's construction and removed again to keep it from later tests.
    qputenv("QUILVARET_DEV_PUZZLE_BITS", "10");
    test::DevServerProcess server({.strangerRequests = true});
    qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    test::Device ann(server.base());
    await(ann.state->registerAccount("18+", "", "", "", "long enough", "ann.new"));
    test::Device bob(server.base());
    await(bob.state->registerAccount("18+", "", "", "", "long enough", "bob.new"));

    // The coroutine writes to these two through pointers. They are declared before the navigator
    // and so destroyed after it, which keeps them valid while its pages close, even when an
    // assertion ends the test early.
    std::optional<qint64> made;
    bool done = false;
    Navigator navigator;
    navigator.push(new QWidget, QStringLiteral("home"));
    navigator.resize(480, 860);
    navigator.show();
    QCoro::Task<void> run = [](Navigator* on, Session* session, std::optional<qint64>* out,
                               bool* over) -> QCoro::Task<void> {
        *out = co_await NewChatScreen::open(on->top()->widget(), *session);
        *over = true;
    }(&navigator, ann.state->session(), &made, &done);
    runDetached(std::move(run), "test");
    screens::settle();
    auto* screen = navigator.findChild<NewChatScreen*>();
    ASSERT_NE(screen, nullptr);
    // Registered as "bob.new"; the "@" and capitals check that the name is cleaned on this path
    // too.
    screen->findChild<TextField*>("who")->line()->setText(QStringLiteral("@Bob.New"));
    screen->findChild<QAbstractButton*>("quick")->click();
    // The look-up, the request's puzzle, the chat and its group keys: a few seconds alone, several times that
    // beside a full run.
    ASSERT_TRUE(test::waitUntil([&] { return done; }, 60000));
    ASSERT_TRUE(made.has_value());
    // Ann's session already knows the chat when open() returns, without a refresh.
    ASSERT_TRUE(ann.state->session()->chatById(*made).has_value());

    Session& bobSession = *bob.state->session();
    // Bob's session is refreshed by hand, so the check does not depend on when news of the chat
    // would reach him.
    await(bobSession.refreshChats());
    const std::optional<ChatInfo> chat = bobSession.chatById(*made);
    ASSERT_TRUE(chat.has_value());
    EXPECT_EQ(chat->type(), QStringLiteral("direct"));
    EXPECT_TRUE(chat->isRequest());
    // The same chat is a request on Bob's side only; for Ann, who started it, it is an ordinary
    // one.
    EXPECT_FALSE(ann.state->session()->chatById(*made)->isRequest());
}

}  // namespace
