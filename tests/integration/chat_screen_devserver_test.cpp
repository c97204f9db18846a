// The chat screen over real sessions on the local server hosted in-process: what the other person sends
// shows in the open chat without reopening it, the chat is read, and the sender learns it was read.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/base/json.h"
#include "core/session/session.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_model.h"

namespace {

using test::await;
using test::Side;

class ChatScreenDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
    }
    void TearDown() override {
        delete screen.data();
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }
    void pull(Side& side) { await(side.session->pull()); }

    QPointer<ChatScreen> screen;
};

}  // namespace

TEST_F(ChatScreenDevServerTest, AMessageArrivesInTheOpenChatWhichIsReadAndTheSenderSeesRead) {
    const qint64 chatId = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
    openSession(ann);
    openSession(bob);
    await(bob.session->sendText(chatId, QStringLiteral("first")));
    pull(ann);
    ASSERT_EQ(ann.session->chatById(chatId)->unread(), 1);

    screen = new ChatScreen(*ann.session, chatId);
    screen->resize(900, 700);
    screen->show();
    ASSERT_TRUE(test::waitUntil([&] { return screen->messages().size() == 1; }));
    EXPECT_EQ(screen->firstUnread(), json::string(ann.rowWithBody(chatId, QStringLiteral("first")), "id"));
    ASSERT_TRUE(test::waitUntil([&] { return ann.session->chatById(chatId)->unread() == 0; }));

    await(bob.session->sendText(chatId, QStringLiteral("are you there?")));
    pull(ann);
    // The session's change reloads the open screen: no reopening.
    ASSERT_TRUE(test::waitUntil([&] { return screen->messages().size() == 2; }));
    EXPECT_EQ(screen->messages().last().body(), "are you there?");
    EXPECT_GE(screen->listModel()->rowOf(json::string(screen->messages().last().row(), "id")), 0);
    EXPECT_EQ(ann.session->chatById(chatId)->unread(), 0);
    const QString id = json::string(ann.rowWithBody(chatId, QStringLiteral("are you there?")), "id");
    ASSERT_TRUE(test::waitUntil([&] { return json::flag(ann.row(id), "read_sent"); }));

    pull(bob);
    EXPECT_EQ(bob.row(id)["status"], 3);  // read
}
