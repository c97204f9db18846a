// A reply typed into a desktop notification, end to end: Ann writes twice, Bob's notification server on a
// private session bus shows one notification with the newest line, Bob types his reply into it, and the
// reply reaches Ann's chat through the local server; the chat is marked read and the notification goes.
// Skipped unless run through run-with-session-bus.sh (ctest's notifications_bus_integration).
#include <gtest/gtest.h>

#include <QTest>

#include "core/base/console.h"
#include "core/notify/chat_notification.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "platform/desktop_notifications.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/notification_server.h"

namespace {

using test::await;
using test::NotificationServer;
using test::Side;

// What the home shell does with a reply or a mark-as-read from a notification.
QCoro::Task<void> replyFromNotification(Session* session, qint64 chatId, std::optional<QString> text) {
    if (text) co_await session->sendText(chatId, *text);
    co_await session->markRead(chatId);
    co_await Notifier::cancel(chatId);
}

class NotificationReplyDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    qint64 chatId = 0;

    void SetUp() override {
        if (!NotificationServer::privateBus()) GTEST_SKIP() << "needs a private session bus (run-with-session-bus.sh)";
        DevServerPeopleTest::SetUp();
        chatId = annAndBobInADirectChat(ann, bob);
    }
    void TearDown() override {
        if (!NotificationServer::privateBus()) return;
        Notifier::resetForTests();
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }
};

TEST_F(NotificationReplyDevServerTest, AReplyTypedIntoTheNotificationReachesTheChat) {
    NotificationServer desktop({"actions", "body", "inline-reply"});
    ASSERT_TRUE(desktop.registered());
    Notifier::resetForTests(std::make_shared<DesktopNotifications>());
    await(Notifier::init(true));
    ASSERT_TRUE(Notifier::initialised());

    // Bob's window is away: each line of his session becomes a notification.
    Session* bobSession = bob.session.get();
    QObject::connect(bobSession, &Session::banner, bobSession, [bobSession](qint64 chat, const QString& line) {
        runDetached(chat_notification::show(bobSession->chatById(chat), chat, line, false), nullptr);
    });
    Notifier::setActionHandler([bobSession](qint64 chat, std::optional<QString> text) {
        runDetached(replyFromNotification(bobSession, chat, std::move(text)), "notification action");
    });

    await(ann.session->sendText(chatId, QStringLiteral("Lunch?")));
    await(ann.session->sendText(chatId, QStringLiteral("At noon?")));
    await(bob.session->pull());
    QTRY_VERIFY_WITH_TIMEOUT(!desktop.notified.isEmpty() && desktop.notified.last().body == "At noon?", 10000);
    const uint shownId = desktop.notified.last().id;
    for (const auto& notify : desktop.notified) EXPECT_EQ(notify.id, shownId) << "one notification for the chat";
    EXPECT_TRUE(NotificationServer::keysOf(desktop.notified.last()).contains("inline-reply"));

    desktop.reply(shownId, QStringLiteral("On my way"));
    QTRY_VERIFY_WITH_TIMEOUT(desktop.closed.contains(shownId), 10000);
    await(ann.session->pull());
    EXPECT_TRUE(ann.bodies(chatId).contains(QStringLiteral("On my way")));
    EXPECT_EQ(bob.session->chatById(chatId)->unread(), 0);
}

}  // namespace
