// A reply typed into a notification while no program window took it, end to end on the local server: the
// background entry keeps it for the account whose notification it was, the program starts on another
// account whose home shell leaves it alone, and the right account's home shell sends it once, to the right
// chat. The web push pieces stay off on this desktop.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "core/app/app_state.h"
#include "core/notify/notifier.h"
#include "core/notify/notify_port_io.h"
#include "core/notify/push.h"
#include "core/notify/web_push.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/notifications.h"
#include "ui/kit/navigator.h"
#include "ui/notify/web_push_ui.h"
#include "ui/screens.h"
#include "ui/shell/home_shell.h"
#include "ui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Side;

class KeptActionsDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    Side cat;
    qint64 bobChat = 0;
    qint64 catChat = 0;
    QTemporaryDir programDir;
    std::shared_ptr<MemoryKeyValue> program = std::make_shared<MemoryKeyValue>();
    std::shared_ptr<test::RecordingNotifications> desktop = std::make_shared<test::RecordingNotifications>();
    std::unique_ptr<AppState> state;
    std::unique_ptr<Navigator> navigator;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        buildTheme(false);
        notify_port::setFolder(programDir.filePath("run"));
        Notifier::resetForTests(desktop);
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cat, QStringLiteral("cat"));
        bobChat = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
        catChat = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {cat.userId}).id;
        openSession(ann);
        // Bob and Cat are two accounts of one program on one device: its secure store holds both keys.
        QList<Account> accounts;
        for (Side* side : {&cat, &bob}) {
            const QString key = QStringLiteral("keys:") + accountOf(*side).id();
            program->values()[key] = side->secure->values().value(key);
            closeSide(*side);
            accounts << accountOf(*side);
        }
        program->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson(accounts)));
    }
    void TearDown() override {
        navigator.reset();
        if (state) state->dispose();
        state.reset();
        closeSide(ann);
        notify_port::stopListening();
        notify_port::setFolder({});
        Notifier::resetForTests();
        DevServerPeopleTest::TearDown();
    }

    void startProgram() {
        state = std::make_unique<AppState>(program, programDir.path(), base());
        state->openStore = [this](QString dbName) -> QCoro::Task<std::unique_ptr<LocalStore>> {
            co_return co_await LocalStore::open(*program, programDir.path(), dbName);
        };
        await(state->load());
        ASSERT_NE(state->session(), nullptr);
    }
    // The window comes up on the active account's home shell.
    void showHome() {
        navigator = std::make_unique<Navigator>();
        navigator->push(new HomeShell(*state), QStringLiteral("home"));
        navigator->resize(1280, 800);
        navigator->show();
        screens::settle();
    }
    int annHas(qint64 chatId, const QString& body) {
        await(ann.session->pull());
        return static_cast<int>(ann.bodies(chatId).count(body));
    }
    Json kept() {
        const QString text = program->values().value("notify.pending");
        return text.isEmpty() ? Json::array() : json::parse(text.toUtf8()).value_or(Json());
    }
};

TEST_F(KeptActionsDevServerTest, AReplyTakenWithoutTheWindowIsSentOnceToItsAccountsChat) {
    const Account bobAccount = accountOf(bob);
    const Account catAccount = accountOf(cat);
    // No program runs: Bob's notification's reply is kept for Bob's account, and its notification says so.
    program->values()["active"] = bobAccount.id();
    await(notify_port::actionInBackground(program, QStringLiteral("reply"), QString::number(bobChat),
                                          QStringLiteral("On my way"), 300ms));
    ASSERT_EQ(kept().size(), 1u);
    EXPECT_EQ(kept()[0]["acc"], bobAccount.id().toStdString());
    // An action kept without an account could be either account's chat.
    Json list = kept();
    list.push_back(Json{{"a", "reply"}, {"p", std::to_string(catChat)}, {"t", "Whose?"}, {"acc", nullptr}});
    program->values()["notify.pending"] = QString::fromUtf8(json::dump(list));

    // The program starts on Cat's account: Bob's reply waits, the one without an account is dropped.
    program->values()["active"] = catAccount.id();
    startProgram();
    showHome();
    ASSERT_TRUE(test::waitUntil([&] { return kept().size() == 1; }));
    EXPECT_EQ(kept()[0]["acc"], bobAccount.id().toStdString());

    // Bob's account comes up: its home shell sends the reply into Bob's chat with Ann.
    navigator.reset();
    await(state->activate(bobAccount));
    ASSERT_EQ(state->session()->account().id(), bobAccount.id());
    showHome();
    bool sent = false;
    for (int round = 0; round < 60 && !sent; ++round) {
        sent = annHas(bobChat, QStringLiteral("On my way")) == 1;
        if (!sent) test::waitUntil([] { return false; }, 250);
    }
    ASSERT_TRUE(sent);
    EXPECT_FALSE(program->values().contains("notify.pending"));

    // Shown again, nothing goes twice; Cat's chat got nothing.
    navigator.reset();
    showHome();
    test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(annHas(bobChat, QStringLiteral("On my way")), 1);
    EXPECT_EQ(annHas(catChat, QStringLiteral("Whose?")), 0);
}

TEST_F(KeptActionsDevServerTest, WebPushStaysOffAndItsPiecesTakeNoSpace) {
    program->values()["active"] = accountOf(cat).id();
    startProgram();
    Session& session = *state->session();
    WebPushSync& sync = webPushFor(session);
    EXPECT_EQ(&webPushFor(session), &sync);
    EXPECT_FALSE(WebPush::supported());
    EXPECT_FALSE(webCallNote());
    EXPECT_EQ(sync.state(), WebPushState::unsupported);
    EXPECT_FALSE(sync.showInstall());
    EXPECT_FALSE(await(sync.install()));
    EXPECT_EQ(program->values().value("web_install_hint"), "done");
    disposeWebPushFor(session);
    WebPushSync& fresh = webPushFor(session);
    await(fresh.start());
    EXPECT_TRUE(fresh.installHintDone());

    // Nothing arrives on the push streams here, but a wake-up that did would pull.
    bool pushed = false;
    QObject::connect(&PushWake::instance(), &PushWake::wakes, &session, [&] { pushed = true; });
    PushWake::done();
    EXPECT_FALSE(pushed);

    QWidget page;
    auto* column = new QVBoxLayout(&page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* card = new WebFirstRunCard(session);
    auto* tile = new WebPushTile;
    auto* label = new QLabel(QStringLiteral("Chats"));
    column->addWidget(card);
    column->addWidget(tile);
    column->addWidget(label);
    column->addStretch();
    page.resize(400, 300);
    page.show();
    screens::settle();
    EXPECT_FALSE(card->isVisible());
    EXPECT_FALSE(tile->isVisible());
    EXPECT_EQ(label->y(), 0) << "the hidden pieces take no space";
}

}  // namespace
