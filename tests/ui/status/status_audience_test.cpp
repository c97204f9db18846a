// "Who sees my status" over three people on a devserver hosted in this process: the three modes and
// their ticks, the summary tile, the server's answer arriving after the user changed something, and a
// post limited on the screen to Bob reaching Bob and not Cy.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>

#include "core/session/session.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "ui/kit/navigator.h"
#include "ui/kit/tiles.h"
#include "ui/screens.h"
#include "ui/status/status_audience.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::Side;
using test::waitUntil;

// Ann has a direct chat with Bob and one with Cy, and they have none with each other. Ann is the
// one whose audience is edited; the other two show who receives the post.
class StatusAudienceTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    Side cy;
    // Kept because a post names its receivers by chat id, not by user id.
    qint64 bobChat = 0;
    std::unique_ptr<Navigator> window;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        buildTheme(false);
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cy, QStringLiteral("cy"));
        bobChat = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
        server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {cy.userId});
        // The sessions open after the chats were added on the server, so the chats are there when
        // a session first asks.
        for (Side* side : {&ann, &bob, &cy}) openSession(*side);
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        window->resize(1280, 800);
        window->show();
    }
    void TearDown() override {
        // The window goes first because its screens were built on the sessions. Settling then lets
        // pending deletions run before the sessions close, and the server goes last.
        window.reset();
        screens::settle();
        for (Side* side : {&ann, &bob, &cy}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }
    template <class T>
    T* find(const QString& key) const {
        return window->findChild<T*>(key);
    }
    // Null both when nothing is on the navigator and when another page is on top, so the tests
    // also use it to tell that the audience screen has closed.
    StatusAudienceScreen* top() const {
        return window->top() ? qobject_cast<StatusAudienceScreen*>(window->top()->widget()) : nullptr;
    }
    // The condition is never true, so waitUntil runs for its full time and serves as a short
    // pause. Three rounds give work that is queued by earlier work a chance to finish too.
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            screens::settle();
            waitUntil([] { return false; }, 5);
        }
    }
};

}  // namespace

TEST_F(StatusAudienceTest, TheScreenKeepsTicksPerModeAndLimitsAPostToTheTickedPerson) {
    auto* tile = new StatusAudienceTile(*ann.session);
    window->push(screens::page({tile}), QStringLiteral("settings"));
    settle();
    EXPECT_EQ(tile->line(), QStringLiteral("My contacts"));
    screens::save(window.get(), QStringLiteral("status-tools-audience-tile"));
    tile->click();
    settle();
    StatusAudienceScreen* screen = top();
    ASSERT_NE(screen, nullptr);
    ASSERT_TRUE(waitUntil([&] { return screen->people().size() == 2; }));
    EXPECT_EQ(screen->mode(), QStringLiteral("contacts"));
    // Under "contacts" there is nobody to pick, so no row for a person is built.
    EXPECT_EQ(find<QWidget>(QStringLiteral("status-who-person-%1").arg(bob.userId)), nullptr);
    screens::save(window.get(), QStringLiteral("status-tools-audience-contacts"));

    // Bob ticked under "except"; "only" has its own ticks; back under "except" Bob is still ticked.
    find<QAbstractButton>(QStringLiteral("status-who-except"))->click();
    settle();
    const QString bobKey = QStringLiteral("status-who-person-%1").arg(bob.userId);
    const QString cyKey = QStringLiteral("status-who-person-%1").arg(cy.userId);
    ASSERT_NE(find<QAbstractButton>(bobKey), nullptr);
    find<QAbstractButton>(bobKey)->click();
    settle();
    EXPECT_TRUE(find<QAbstractButton>(bobKey)->isChecked());
    screens::save(window.get(), QStringLiteral("status-tools-audience-except"));
    find<QAbstractButton>(QStringLiteral("status-who-only"))->click();
    settle();
    EXPECT_FALSE(find<QAbstractButton>(bobKey)->isChecked());
    find<QAbstractButton>(bobKey)->click();
    settle();
    find<QAbstractButton>(QStringLiteral("status-who-except"))->click();
    settle();
    EXPECT_TRUE(find<QAbstractButton>(bobKey)->isChecked());
    EXPECT_FALSE(find<QAbstractButton>(cyKey)->isChecked());
    find<QAbstractButton>(QStringLiteral("status-who-only"))->click();
    settle();
    screens::save(window.get(), QStringLiteral("status-tools-audience-only"));

    find<QAbstractButton>(QStringLiteral("status-who-done"))->click();
    ASSERT_TRUE(waitUntil([&] { return top() == nullptr; }));
    EXPECT_EQ(ann.session->statusMode(), QStringLiteral("only"));
    // Both lists are saved, although the mode uses just one of them: Bob is in the include list
    // from "only" and in the exclude list from "except". That is how the ticks of the unused mode
    // survive.
    EXPECT_EQ(ann.session->statusInclude(), QSet<qint64>{bob.userId});
    EXPECT_EQ(ann.session->statusExclude(), QSet<qint64>{bob.userId});
    settle();
    EXPECT_EQ(tile->line(), QStringLiteral("Only share with 1 person"));

    // The next post reaches Bob and not Cy.
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("for bob"), 4, std::nullopt)), 1);
    // The post is addressed to Bob's chat alone, so Cy is left out when it is sent and not hidden
    // from afterwards.
    EXPECT_EQ(ann.session->statuses().front()["to"], Json::array({bobChat}));
    await(bob.session->pull());
    await(cy.session->pull());
    ASSERT_EQ(bob.session->statuses().size(), 1);
    EXPECT_EQ(bob.session->statuses().front()["b"], "for bob");
    EXPECT_TRUE(cy.session->statuses().isEmpty());

    // Leaving by the back arrow keeps what was saved.
    tile->click();
    settle();
    ASSERT_NE(top(), nullptr);
    find<QAbstractButton>(QStringLiteral("status-who-contacts"))->click();
    // Closing the route directly skips the Done button, so the "contacts" just chosen is dropped
    // and the saved "only" remains.
    Navigator::closeRouteOf(top(), QVariant());
    settle();
    EXPECT_EQ(ann.session->statusMode(), QStringLiteral("only"));
}

TEST_F(StatusAudienceTest, SummariesNobodyToTickAndAChoiceMadeBeforeTheServerAnswers) {
    await(ann.session->setStatusAudience(QStringLiteral("except"), {}, {}));
    EXPECT_EQ(statusAudienceLabel(*ann.session), QStringLiteral("My contacts except 0"));
    // The people for "only" go in the third argument. The second holds those left out under
    // "except".
    await(ann.session->setStatusAudience(QStringLiteral("only"), {}, {bob.userId, cy.userId}));
    EXPECT_EQ(statusAudienceLabel(*ann.session), QStringLiteral("Only share with 2 people"));
    await(ann.session->setStatusAudience(QStringLiteral("contacts"), {}, {}));

    // The screen opens, the user picks a mode at once, and the server's answer does not undo it.
    QCoro::Task<void> showing = showStatusAudience(window.get(), *ann.session);
    // The task has started but is not awaited, since it ends when the screen closes. No event loop
    // has run in between, so the choice below is made before an answer can be handled.
    StatusAudienceScreen* screen = top();
    ASSERT_NE(screen, nullptr);
    screen->choose(QStringLiteral("except"));
    settle();
    // Another pause with a condition that never holds, long enough for the server's answer to come
    // in and be tried against the user's choice.
    waitUntil([] { return false; }, 300);
    EXPECT_EQ(screen->mode(), QStringLiteral("except"));
    Navigator::closeRouteOf(screen, QVariant());
    await(std::move(showing));

    // Someone with no one-to-one chats has nobody to tick.
    Side dee;
    // Dee is local to this test and TearDown closes just the three people of the fixture, so she
    // is closed at the end here. The window is reset before that, as it has shown a screen built
    // on her session.
    addPerson(dee, QStringLiteral("dee"));
    openSession(dee);
    showing = showStatusAudience(window.get(), *dee.session);
    settle();
    ASSERT_NE(top(), nullptr);
    top()->choose(QStringLiteral("except"));
    settle();
    auto* nobody = find<QLabel>(QStringLiteral("status-who-nobody"));
    ASSERT_NE(nobody, nullptr);
    EXPECT_EQ(nobody->text(), QStringLiteral("No 1:1 chats yet"));
    screens::save(window.get(), QStringLiteral("status-tools-audience-nobody"));
    Navigator::closeRouteOf(top(), QVariant());
    await(std::move(showing));
    window.reset();
    screens::settle();
    closeSide(dee);
}
