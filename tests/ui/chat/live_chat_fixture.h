// Two people, ann and bob, with one chat between them on a devserver hosted in this process, each with a
// session open; `open` shows a side's screen of the chat as a page of its own window.
#pragma once

#include <memory>

#include <QWidget>

#include "core/app/problem_texts.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/message_list_view.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace test {

class LiveChatTest : public DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;
    std::unique_ptr<Navigator> annWindow;
    std::unique_ptr<Navigator> bobWindow;

    // The chat between them: a direct one unless a test asks for another.
    virtual qint64 addChat() {
        return server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
    }

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        buildTheme(false);
        problems::forgetForTests();
        MessageListView::setAnimationsForTest(false);
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        chatId = addChat();
        openSession(ann);
        openSession(bob);
    }
    void TearDown() override {
        hideToasts();
        annWindow.reset();
        bobWindow.reset();
        screens::settle();
        for (Side* side : {&ann, &bob}) closeSide(*side);
        MessageListView::setAnimationsForTest(true);
        DevServerPeopleTest::TearDown();
    }

    ChatScreen* open(Side& side, std::unique_ptr<Navigator>& window) {
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        auto* screen = new ChatScreen(*side.session, chatId);
        window->push(screen, QStringLiteral("chat"));
        window->resize(900, 700);
        window->show();
        settle();
        return screen;
    }
    static void settle() {
        for (int i = 0; i < 3; ++i) {
            screens::settle();
            waitUntil([] { return false; }, 5);
        }
    }
};

}  // namespace test
