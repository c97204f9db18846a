// The desktop's notification service on a private session bus, against a notification server of the
// tests' own: replacing by id, buttons and inline reply by the server's capabilities, escaped bodies,
// sound and urgency hints, removing, clicks routed back, and a missing server said once. Skipped unless
// run through run-with-session-bus.sh (ctest's notifications_bus).
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QTest>

#include "core/notify/notifier.h"
#include "platform/desktop_notifications.h"
#include "support/await.h"
#include "support/notification_server.h"

namespace {

using test::await;
using test::NotificationServer;

const QStringList kFull{"actions", "body", "body-markup", "inline-reply"};

class DesktopNotificationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NotificationServer::privateBus()) GTEST_SKIP() << "needs a private session bus (run-with-session-bus.sh)";
    }
    void TearDown() override { Notifier::resetForTests(); }

    // The server with these capabilities, and the program's service started against it.
    void serve(const QStringList& capabilities) {
        server = std::make_unique<NotificationServer>(capabilities);
        ASSERT_TRUE(server->registered());
        Notifier::resetForTests(std::make_shared<DesktopNotifications>());
        await(Notifier::init(true));
        ASSERT_TRUE(Notifier::initialised());
    }
    // Waits until the server has taken this many notifications.
    void waitForNotified(qsizetype count) {
        QTRY_COMPARE_WITH_TIMEOUT(server->notified.size(), count, 5000);
    }

    std::unique_ptr<NotificationServer> server;
};

TEST_F(DesktopNotificationsTest, OneChatIsOneNotificationAndItsClicksComeBack) {
    serve(kFull);
    await(Notifier::message(42, "Ann", "first", {}));
    await(Notifier::message(42, "Ann", "<b>second</b> & more", {}));
    ASSERT_EQ(server->notified.size(), 2);
    const auto& first = server->notified[0];
    const auto& second = server->notified[1];
    EXPECT_EQ(first.appName, "Quilvaret");
    EXPECT_EQ(first.replacesId, 0u);
    EXPECT_EQ(second.replacesId, first.id) << "the newest line replaces the chat's notification";
    EXPECT_EQ(second.summary, "Ann");
    EXPECT_EQ(second.body, "&lt;b&gt;second&lt;/b&gt; &amp; more") << "shown as typed, never as markup";
    EXPECT_EQ(NotificationServer::keysOf(second), (QStringList{"default", "inline-reply", "read|42", "mute|42"}));
    EXPECT_EQ(second.hints.value("x-kde-reply-placeholder-text").toString(), "Reply");
    EXPECT_EQ(second.hints.value("category").toString(), "im.received");
    EXPECT_EQ(second.hints.value("urgency").toInt(), 1);
    EXPECT_EQ(second.timeout, -1);

    QList<std::pair<qint64, std::optional<QString>>> acted;
    QList<qint64> opened;
    Notifier::setActionHandler([&](qint64 chatId, std::optional<QString> text) { acted.append({chatId, text}); });
    Notifier::onOpenChat = [&](qint64 chatId) { opened << chatId; };
    server->reply(second.id, "  see you there ");
    QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 1, 5000);
    EXPECT_EQ(acted[0], (std::pair<qint64, std::optional<QString>>{42, QString("see you there")}));
    server->invoke(second.id, "read|42");
    QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 2, 5000);
    EXPECT_EQ(acted[1].second, std::nullopt);
    server->invoke(second.id, "default");
    QTRY_COMPARE_WITH_TIMEOUT(opened.size(), 1, 5000);
    EXPECT_EQ(opened[0], 42);

    // Clicks on notifications that are not ours, keys the notification never offered, and signals sent by
    // anyone but the server change nothing.
    server->invoke(second.id + 100, "read|42");
    server->invoke(second.id, "read|43");
    QDBusMessage forged = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "ActionInvoked");
    forged << second.id << QStringLiteral("default");
    QDBusConnection::sessionBus().send(forged);
    server->invoke(second.id, "mute|42");  // a marker: it arrives after the ones above
    Notifier::setRequestHandler([&](QString action, qint64 chatId) { acted.append({chatId, action}); });
    QTRY_COMPARE_WITH_TIMEOUT(acted.size(), 3, 5000);
    EXPECT_EQ(acted[2], (std::pair<qint64, std::optional<QString>>{42, QString("mute")}));
    EXPECT_EQ(opened.size(), 1);

    // Opening the chat takes its notification away.
    await(Notifier::clearChat(42));
    EXPECT_EQ(server->closed, QList<uint>{second.id});
    await(Notifier::message(42, "Ann", "third", {}));
    EXPECT_EQ(server->notified.last().replacesId, 0u) << "a closed notification is not replaced";
}

// Lines that come faster than the service answers: the newest replaces the shown one, the ones between are
// passed over, and a chat opened meanwhile takes its notification away once the service has it.
TEST_F(DesktopNotificationsTest, LinesStartedTogetherStillReplaceEachOther) {
    serve(kFull);
    QCoro::Task<void> one = Notifier::message(42, "Ann", "one", {});
    QCoro::Task<void> two = Notifier::message(42, "Ann", "two", {});
    QCoro::Task<void> three = Notifier::message(42, "Ann", "three", {});
    await(std::move(one));
    await(std::move(two));
    await(std::move(three));
    ASSERT_EQ(server->notified.size(), 2);
    EXPECT_EQ(server->notified[1].body, "three");
    EXPECT_EQ(server->notified[1].replacesId, server->notified[0].id);

    QCoro::Task<void> four = Notifier::message(7, "Bea", "four", {});
    QCoro::Task<void> cleared = Notifier::clearChat(7);
    await(std::move(four));
    await(std::move(cleared));
    ASSERT_EQ(server->notified.size(), 3);
    EXPECT_EQ(server->closed, QList<uint>{server->notified[2].id});
}

TEST_F(DesktopNotificationsTest, ButtonsFollowWhatTheServerCanDo) {
    struct Case {
        const char* name;
        QStringList capabilities;
        QStringList keys;
    };
    const Case cases[] = {
        {"no actions", {"body"}, {}},
        {"actions without inline reply", {"actions", "body"}, {"default", "read|7", "mute|7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.capabilities);
        await(Notifier::message(7, "Ann", "<i>hi</i>", {}));
        ASSERT_EQ(server->notified.size(), 1);
        EXPECT_EQ(NotificationServer::keysOf(server->notified[0]), c.keys);
        EXPECT_EQ(server->notified[0].body, "<i>hi</i>") << "a server without markup shows the text as it is";
        EXPECT_FALSE(server->notified[0].hints.contains("x-kde-reply-placeholder-text"));
        server.reset();
    }
}

TEST_F(DesktopNotificationsTest, SoundsCallsAndRemoving) {
    serve(kFull);
    struct Case {
        QString tone;
        bool suppress;
        QString sound;
    };
    const Case cases[] = {{"soft", false, "message-new-email"}, {"none", true, ""}, {"whistle", false, ""}};
    qint64 chat = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tone.toStdString());
        Notifier::MessageOptions options;
        options.tone = c.tone;
        await(Notifier::message(chat++, "Ann", "hi", options));
        const QVariantMap& hints = server->notified.last().hints;
        EXPECT_EQ(hints.value("suppress-sound").toBool(), c.suppress);
        EXPECT_EQ(hints.value("sound-name").toString(), c.sound);
    }

    await(Notifier::call(1, "Ann", false));
    const auto call = server->notified.last();
    EXPECT_EQ(call.body, "Incoming voice call");
    EXPECT_EQ(call.timeout, 45000);
    EXPECT_EQ(call.hints.value("urgency").toInt(), 2);
    EXPECT_TRUE(call.hints.value("suppress-sound").toBool());
    EXPECT_EQ(NotificationServer::keysOf(call), (QStringList{"default", "answer|1", "decline|1"}));
    QList<std::pair<QString, qint64>> callActions;
    Notifier::onCallAction = [&](QString action, qint64 chatId) { callActions.append({action, chatId}); };
    server->invoke(call.id, "answer|1");
    QTRY_COMPARE_WITH_TIMEOUT(callActions.size(), 1, 5000);

    // The ringing stops: only the call's notification goes.
    await(Notifier::cancelCallToast());
    EXPECT_EQ(server->closed, QList<uint>{call.id});
    await(Notifier::alert("Quilvaret", "help", std::nullopt, 7304));
    EXPECT_EQ(server->notified.last().hints.value("urgency").toInt(), 2);
    await(Notifier::note(2, "Blocked @ann"));
    EXPECT_EQ(NotificationServer::keysOf(server->notified.last()), QStringList{}) << "no payload, no click";

    // Everything of ours: the three chats, the alert (the note replaced chat 2's notification).
    await(Notifier::cancelAll());
    EXPECT_EQ(server->closed.size(), 5);
}

TEST_F(DesktopNotificationsTest, WithoutAServerTheProgramSaysSoOnceAndGoesOn) {
    Notifier::resetForTests(std::make_shared<DesktopNotifications>());
    testing::internal::CaptureStderr();
    await(Notifier::init(true));
    await(Notifier::init(true));
    await(Notifier::message(42, "Ann", "hello", {}));
    const QString said = QString::fromStdString(testing::internal::GetCapturedStderr());
    EXPECT_EQ(said.count("notifications unavailable: "), 1) << said.toStdString();
    EXPECT_FALSE(Notifier::initialised());

    // A server that comes later is found by the next init.
    server = std::make_unique<NotificationServer>(kFull);
    ASSERT_TRUE(server->registered());
    await(Notifier::init(true));
    EXPECT_TRUE(Notifier::initialised());
    await(Notifier::message(42, "Ann", "hello", {}));
    EXPECT_EQ(server->notified.size(), 1);
}

}  // namespace
