// The profile and username screens against the local server: a rename that the other members see and a
// chat left behind under the old name, a photo at the size limit, and deleting the account.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/chat/models.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/accounts.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/change_username.h"
#include "ui/accounts/left_behind.h"
#include "ui/accounts/profile_screen.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"

namespace {

using test::await;

// Stands in for the file dialog and finishes at once with the given file. The parameter is taken
// by value, so the coroutine holds its own copy.
QCoro::Task<std::optional<PickedFile>> pickedNow(std::optional<PickedFile> file) { co_return file; }

// Each test starts its own server process and registers Alice on it, so names and chats never
// carry over between tests. Bob's device stays empty unless a test needs a second live session.
class ProfileWithDevServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A child process takes its environment when it starts, so the variable is set just around
        // the constructor and then removed from the rest of the test run.
        qputenv("QUILVARET_DEV_PUZZLE_BITS", "0");
        server = std::make_unique<test::DevServerProcess>();
        qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
        ASSERT_TRUE(server->started()) << server->error().toStdString();
        alice = std::make_unique<test::Device>(server->base());
        await(alice->state->registerAccount("18+", "Alice", "", "", "long enough", "alice.ui"));
        // session() dereferences this pointer without a check, so a failed registration has to
        // stop the test here.
        ASSERT_NE(alice->state->session(), nullptr);
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, "home");
        navigator->resize(1280, 800);
        navigator->show();
    }
    // The pages go before the state they were built on, and both devices go before the server,
    // which is destroyed later as a member. Resetting Bob does nothing in a test that never made
    // him.
    void TearDown() override {
        navigator.reset();
        hideToasts();
        bob.reset();
        alice.reset();
    }
    // Valid while Alice is signed in. Deleting the account leaves the session null, so anything
    // needed after that must be read beforehand.
    Session& session() { return *alice->state->session(); }
    // Finds hidden widgets too, so a result means that the widget exists, not that it is on
    // screen.
    template <class T = QWidget>
    T* find(const QString& name) {
        return navigator->findChild<T*>(name);
    }
    void click(const QString& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
    }
    // The question opens some time after the click that causes it, so this waits for it before
    // typing the answer.
    void answerAsk(const QString& text) {
        ASSERT_TRUE(test::waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
        test::answerAskIn(test::openAsk(navigator.get()), text);
    }
    // Posts straight to the server, so the session's own chat list doesn't have the new chat until
    // refreshChats() runs. Returns the id from the answer.
    qint64 startChat(const Json& body) {
        Json copy = body;
        const Json answer = await(session().api().post("/chats", copy));
        return answer["chat"]["id"].get<qint64>();
    }

    test::ScreenTime time;
    std::unique_ptr<test::DevServerProcess> server;
    std::unique_ptr<test::Device> alice;
    std::unique_ptr<test::Device> bob;
    std::unique_ptr<Navigator> navigator;
};

TEST_F(ProfileWithDevServer, ARenameReachesTheOthersAndALeftChatKeepsTheOldName) {
    const Account bobAccount = test::signUp(server->base(), "bob.ui", "Bob");
    test::signUp(server->base(), "carol.ui", "Carol");
    const qint64 group = startChat(Json{{"type", "group"}, {"title", "Team"}, {"usernames", {"bob.ui"}}});
    const qint64 direct = startChat(Json{{"type", "direct"}, {"usernames", {"carol.ui"}}});
    await(session().refreshChats());
    bob = std::make_unique<test::Device>(server->base());
    await(bob->state->activate(bobAccount));
    Session& bobSession = *bob->state->session();
    await(bobSession.refreshChats());
    // Bob must know the group before the rename; otherwise the check below could pass on a first
    // load and say nothing about the change reaching him.
    ASSERT_TRUE(bobSession.chatById(group).has_value());

    auto* screen = new ChangeUsernameScreen(*alice->state);
    // The pointer turns null when the route is destroyed, which is how the test sees that the page
    // has closed. The value has to be caught from the signal, as the route can't be asked
    // afterwards.
    QPointer<Route> route = navigator->push(screen, "change-username");
    QVariant result;
    QObject::connect(route, &Route::finished, [&](const QVariant& value) { result = value; });
    // The @ and the capitals are there on purpose: the name that comes out must be alice.new.
    find<TextField>("new-username")->setText("@Alice.New");
    await(screen->checkName());
    ASSERT_TRUE(screen->acceptable());
    click("username-next");
    // A ticked chat stays behind under the old name. The group is left unticked, so it moves to
    // the new one.
    find<CheckRow>("keep-" + QString::number(direct))->click();
    click("keep-next");
    ASSERT_TRUE(test::waitUntil([&] { return screen->step() == 2; }));
    find<TextField>("rename-password")->setText("long enough");
    click("rename-confirm");
    ASSERT_TRUE(test::waitUntil([&] { return route.isNull(); }, 15000));
    EXPECT_EQ(result, QVariant(QStringLiteral("alice.new")));
    EXPECT_EQ(session().account().username(), "alice.new");
    ASSERT_TRUE(test::waitUntil([&] { return alice->state->activeAccount()->username() == "alice.new"; }));

    // Bob's session hears of it and shows the new name in the group.
    const auto aliceInGroup = [&]() -> QString {
        // Members are matched by display name, which the rename leaves alone. A missing chat or
        // member gives an empty string, so the wait below goes on and doesn't crash.
        const std::optional<ChatInfo> chat = bobSession.chatById(group);
        if (!chat) return {};
        for (const Member& member : chat->members())
            if (member.displayName() == QStringLiteral("Alice")) return member.username().value_or(QString());
        return {};
    };
    await(bobSession.pull());
    EXPECT_TRUE(test::waitUntil([&] { return aliceInGroup() == "alice.new"; }, 15000)) << aliceInGroup().toStdString();

    // Alice keeps the chat with Carol read-only under her old name; Carol still sees that name.
    await(session().refreshChats());
    const QList<ChatInfo> left = leftBehindChats(session());
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(json::optInt(left[0].row(), "id"), direct);
    EXPECT_EQ(beforeName(session(), left), "Before @alice.ui");
    // The test never mutes this chat, so the rename itself must have done it.
    EXPECT_TRUE(left[0].muted());
}

TEST_F(ProfileWithDevServer, APhotoAtTheLimitGoesUpAndDeletingErasesThisDevice) {
    QTemporaryDir files;
    // Writes a file of exactly the given size, named after it, so the two picks use different
    // files. The content is filler, as the test is about size.
    const auto write = [&](qint64 size) {
        const QString path = files.filePath(QString::number(size) + ".png");
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(size, '\x7f'));
        return PickedFile{path, QStringLiteral("me.png"), size};
    };
    const auto original = ProfileScreen::pickImage;
    std::optional<PickedFile> picked;
    // Puts the real picker back on every way out, including an assertion that returns early. It is
    // declared after the picked file and so runs first, before the variable its replacement refers
    // to is gone.
    struct Restore {
        decltype(ProfileScreen::pickImage) saved;
        ~Restore() { ProfileScreen::pickImage = saved; }
    } restore{original};
    // The file is read at the moment of the click, so changing the variable between clicks changes
    // what gets picked.
    ProfileScreen::pickImage = [&picked](QWidget*) { return pickedNow(picked); };

    navigator->push(new ProfileScreen(*alice->state), "profile");
    // One byte over the limit must be refused, and exactly the limit must go through further down.
    picked = write(ProfileScreen::kMaxPhotoBytes + 1);
    click("pick-photo");
    ASSERT_TRUE(test::waitUntil([&] { return currentPopup() && currentPopup()->text() == "Pick a photo under 2 MB."; }));
    hideToasts();
    picked = write(ProfileScreen::kMaxPhotoBytes);
    click("pick-photo");
    ASSERT_TRUE(test::waitUntil([&] { return currentPopup() && currentPopup()->text() == "Photo saved"; }, 15000));
    // The version falls back to 0 when the user has no avatar value, so at least 1 shows that the
    // upload reached the session's user.
    const qint64 version = session().user()->value("avatar", 0);
    EXPECT_GE(version, 1);
    const QByteArray stored =
        await(session().api().download("/users/" + QString::number(session().account().userId()) + "/avatar"));
    EXPECT_EQ(stored.size(), ProfileScreen::kMaxPhotoBytes);

    const QString accountId = session().account().id();
    // Read now, because the session no longer exists by the time the key is looked up.
    const QString keyName = session().keyName();
    click("delete-account");
    // Deletion asks twice, first for the password and then for the typed word, so the order of
    // these answers matters.
    answerAsk("long enough");
    answerAsk("DELETE");
    ASSERT_TRUE(test::waitUntil([&] { return find("delete-grace-ok") != nullptr; }, 15000));
    click("delete-grace-ok");
    ASSERT_TRUE(test::waitUntil([&] { return alice->state->accounts().isEmpty(); }, 15000));
    EXPECT_EQ(alice->state->session(), nullptr);
    // The welcome screen says the account is being deleted, not that it was signed out from elsewhere.
    ASSERT_TRUE(alice->state->signedOutNote().has_value());
    // The deletion date depends on the day of the run, so just the start of the note is compared.
    EXPECT_TRUE(alice->state->signedOutNote()->startsWith("@alice.ui is set to be deleted on "))
        << alice->state->signedOutNote()->toStdString();
    // Signing out isn't enough: the key saved under the session's name must also be gone from the
    // secure store.
    EXPECT_FALSE(await(alice->secure->read(keyName)).has_value());
    (void)accountId;
}

}  // namespace
