// The notification service over a recording desktop service: one notification per chat with the newest
// line, what private, app-locked, request, preview-off and other-account notifications show, sounds,
// the call, alert, notice and block-note notifications, removing them, and the routing of clicks.
#include <gtest/gtest.h>

#include "core/calls/tones.h"
#include "core/notify/chat_notification.h"
#include "core/notify/notifier.h"
#include "support/await.h"
#include "support/notifications.h"

namespace {

using test::await;

// Each test gets a fresh recording service, and the notifier's static state is reset on both sides
// of it, so handlers, stacked lines and the preview setting do not carry over.
class NotifierTest : public ::testing::Test {
protected:
    // Only hands the service over; init is left to start(), because some tests check what happens
    // before it or need no service at all.
    void SetUp() override { Notifier::resetForTests(service); }
    void TearDown() override { Notifier::resetForTests(); }

    void start() { await(Notifier::init(true)); }
    // Flattens the buttons to their labels, in order, so a whole row can be compared with one
    // list. An empty list means no buttons.
    static QStringList labels(const Notification& shown) {
        QStringList out;
        for (const NotificationButton& button : shown.details.buttons) out << button.label;
        return out;
    }
    static QStringList arguments(const Notification& shown) {
        QStringList out;
        for (const NotificationButton& button : shown.details.buttons) out << button.argument;
        return out;
    }

    std::shared_ptr<test::RecordingNotifications> service = std::make_shared<test::RecordingNotifications>();
};

TEST_F(NotifierTest, TwoMessagesOfOneChatShowOneNotificationWithTheNewestLine) {
    // Before the service is set up nothing is shown and nothing is said.
    testing::internal::CaptureStderr();
    await(Notifier::message(42, "Ann", "too early", {}));
    EXPECT_TRUE(testing::internal::GetCapturedStderr().empty());
    EXPECT_TRUE(service->shown.isEmpty());

    start();
    // Setting up removes everything once, so notifications left from an earlier run do not stay on
    // the desktop.
    EXPECT_EQ(service->removeAlls, 1) << "the program starts with none of its notifications showing";
    await(Notifier::message(42, "Ann", "first", {}));
    await(Notifier::message(42, "Ann", "second", {}));
    // The recorder logs both calls here, while showing, checked below, holds one entry: the second
    // notification has the same id, 42, and replaces the first.
    ASSERT_EQ(service->shown.size(), 2);
    const Notification& last = service->shown.last();
    EXPECT_EQ(last.id, 42);
    EXPECT_EQ(last.title, "Ann");
    EXPECT_EQ(last.body, "second");
    EXPECT_EQ(last.details.lines, QStringList{"second"});
    // The second message starts the lines afresh instead of stacking on the first, so the count
    // stays at 1.
    EXPECT_EQ(last.details.count, 1);
    EXPECT_EQ(last.payload, "42");
    EXPECT_EQ(service->showing.size(), 1);
    EXPECT_EQ(labels(last), (QStringList{"Send", "Mark as read", "Mute"}));
    // A button's argument is the action, a bar and the chat id; the click handling splits it again
    // at the bar. "Send" belongs to the reply box and carries the reply action.
    EXPECT_EQ(arguments(last), (QStringList{"reply|42", "read|42", "mute|42"}));
    EXPECT_EQ(last.details.replyPlaceholder, "Reply");

    // Another id given by the caller.
    Notifier::MessageOptions other;
    // The caller's id decides which notification is replaced, but the payload still names chat 42,
    // so a click opens the right chat.
    other.id = 9000;
    await(Notifier::message(42, "Ann", "elsewhere", other));
    EXPECT_EQ(service->shown.last().id, 9000);
    EXPECT_EQ(service->shown.last().payload, "42");
}

TEST_F(NotifierTest, PrivacyDecidesTitleBodyAndButtons) {
    start();
    // The flags and the account are what goes in; title, body, payload, buttons and replyBox are
    // what must come out.
    struct Case {
        const char* name;
        bool isPrivate, appLocked, request, preview;
        std::optional<QString> account;
        QString title, body, payload;
        QStringList buttons;
        bool replyBox;
    };
    const QStringList all{"Send", "Mark as read", "Mute"};
    // A private notification hides both name and text and has no buttons. Privacy that comes from
    // the app lock alone gives back "Mark as read" and "Mute", except for a request. Turning the
    // preview off hides the text but leaves the name and all the buttons. Another account's
    // notification has no buttons, and its payload carries the account.
    const Case cases[] = {
        {"plain", false, false, false, true, {}, "Ann", "hello", "42", all, true},
        {"private", true, false, false, true, {}, "Quilvaret", "New message", "42", {}, false},
        {"private by the app lock", true, true, false, true, {}, "Quilvaret", "New message", "42",
         {"Mark as read", "Mute"}, false},
        {"app-locked request", true, true, true, true, {}, "Quilvaret", "New message", "42", {}, false},
        {"preview off", false, false, false, false, {}, "Ann", "New message", "42", all, true},
        {"request", false, false, true, true, {}, "Ann", "hello", "42", {"Block", "Report"}, false},
        {"another account", false, false, false, true, "acc", "Ann", "hello", "a:acc:42", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preview is a setting of the notifier, not part of the options, so it is set for
        // every case; otherwise the cases after "preview off" would run with it still off.
        Notifier::setPreview(c.preview);
        Notifier::MessageOptions options;
        options.isPrivate = c.isPrivate;
        options.appLocked = c.appLocked;
        options.request = c.request;
        options.account = c.account;
        await(Notifier::message(42, "Ann", "hello", options));
        const Notification& shown = service->shown.last();
        EXPECT_EQ(shown.title, c.title);
        EXPECT_EQ(shown.body, c.body);
        EXPECT_EQ(shown.payload, c.payload);
        EXPECT_EQ(labels(shown), c.buttons);
        // The reply box has to go together with the "Send" button: either both are there or
        // neither is.
        EXPECT_EQ(shown.details.replyPlaceholder.has_value(), c.replyBox);
        // A hidden text is not kept among the lines either.
        EXPECT_EQ(shown.details.lines.isEmpty(), c.body == "New message");
    }
}

TEST_F(NotifierTest, TonesGiveSoundsAndCategories) {
    // This test never calls start(): the details are worked out from the options alone, without
    // the desktop service.
    struct Case {
        QString tone;
        bool silent;
        std::optional<QString> sound;
        QString category;
    };
    // Each known tone has a category of its own. An unknown one, like "whistle", falls back to the
    // default category with no sound name, and is not silent.
    const Case cases[] = {
        {"default", false, {}, "messages"},
        {"none", true, {}, "messages_quiet"},
        {"soft", false, "message-new-email", "messages_tone_soft"},
        {"chime", false, "message-new-instant", "messages_tone_chime"},
        {"whistle", false, {}, "messages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tone.toStdString());
        Notifier::DetailsOptions options;
        options.tone = c.tone;
        const NotificationDetails details = Notifier::detailsFor("1", options);
        EXPECT_EQ(details.silent, c.silent);
        EXPECT_EQ(details.soundName, c.sound);
        EXPECT_EQ(details.category.id, c.category);
        EXPECT_TRUE(details.buttons.isEmpty()) << "no buttons unless asked";
    }
    Notifier::DetailsOptions soft;
    soft.tone = "soft";
    EXPECT_EQ(Notifier::detailsFor("1", soft).category.name, "Messages with the Soft sound");

    // The chat's tone from its local map.
    const Json pop{{"tone", "pop"}, {"quiet", true}};
    // An unknown tone counts as none chosen, so the quiet flag decides and the result is "none".
    // With "pop", a known tone, the choice wins although the chat is quiet.
    const Json odd{{"tone", "whistle"}, {"quiet", true}};
    EXPECT_EQ(Tones::of(&pop), "pop");
    EXPECT_EQ(Tones::of(&odd), "none");
    EXPECT_EQ(Tones::of(nullptr), "default");
    // The default tone has no sound file of its own, hence no value rather than an empty path.
    EXPECT_EQ(Tones::asset("default"), std::nullopt);
    EXPECT_EQ(Tones::asset("bell"), "sounds/tone_bell.wav");
    EXPECT_EQ(Tones::label("none"), "No sound");
}

TEST_F(NotifierTest, StackedLinesKeepTheLastSix) {
    // Passing true adds to the chat's earlier lines. Eight lines go in and the oldest two fall
    // out, which leaves 3 to 8.
    for (int i = 1; i <= 8; ++i) Notifier::stackLines(5, QString::number(i), true);
    // An empty line is counted but not kept: the count goes from 8 to 9 while the six lines stay
    // the same. So the count can be larger than the number of lines.
    const auto [lines, count] = Notifier::stackLines(5, QString(), true);
    EXPECT_EQ(lines, (QStringList{"3", "4", "5", "6", "7", "8"}));
    EXPECT_EQ(count, 9);
    // Passing false starts over: the older lines go and the count returns to 1.
    const auto [fresh, one] = Notifier::stackLines(5, "new", false);
    EXPECT_EQ(fresh, QStringList{"new"});
    EXPECT_EQ(one, 1);
}

TEST_F(NotifierTest, CallAlertNoticeAndNote) {
    start();
    await(Notifier::message(15, "Ann", "hello", {}));
    await(Notifier::call(15, "Ann", true));
    // A copy, not a reference: later notifications are appended to the same list, which may move
    // its elements.
    const Notification call = service->shown.last();
    EXPECT_EQ(call.id, Notifier::kCallId);
    EXPECT_EQ(call.body, "Incoming video call");
    // The call has a fixed notification id of its own, so the chat travels in the payload and in
    // the button arguments instead.
    EXPECT_EQ(call.payload, "15");
    EXPECT_EQ(labels(call), (QStringList{"Answer with video", "Decline"}));
    EXPECT_EQ(arguments(call), (QStringList{"answer|15", "decline|15"}));
    EXPECT_TRUE(call.details.call);
    // The call's notification times out after 45 seconds.
    EXPECT_EQ(call.details.timeoutMs, 45000);

    // Stopping the ringing takes only the call's notification away.
    await(Notifier::cancelCallToast());
    EXPECT_EQ(service->removed, QList<qint64>{Notifier::kCallId});
    // Chat 15's own message notification stays, although the call came from the same chat.
    EXPECT_TRUE(service->showing.contains(15));

    // Without an account the payload is plain "alert"; with one it becomes "a:acc:alert", so a
    // click can tell which account it concerns.
    await(Notifier::alert("Quilvaret", "help", std::nullopt, 7304));
    EXPECT_EQ(service->shown.last().payload, "alert");
    EXPECT_EQ(service->shown.last().details.category.id, "alerts");
    await(Notifier::alert("Quilvaret · Work", "help", QString("acc"), 7304));
    EXPECT_EQ(service->shown.last().payload, "a:acc:alert");
    // 800001 is the notification's id and 77 the chat; only the chat goes into the payload, as
    // "a:acc:77".
    await(Notifier::event(800001, "Quilvaret", "joined", QString("acc"), 77));
    EXPECT_EQ(service->shown.last().payload, "a:acc:77");
    EXPECT_EQ(service->shown.last().details.category.id, "notices");

    await(Notifier::note(15, "Blocked @ann"));
    const Notification note = service->shown.last();
    EXPECT_EQ(note.body,
              "They can't message you or find you. Unblock them in Settings > Privacy > Who can reach you.");
    // With no payload a click on the note has no chat to open.
    EXPECT_EQ(note.payload, std::nullopt);
    EXPECT_TRUE(note.details.silent);
    EXPECT_TRUE(note.details.buttons.isEmpty());

    await(Notifier::clearChat(15));
    EXPECT_EQ(service->removed.last(), 15);
    // The empty line is the first one counted. Had the stack from "hello" survived, the count
    // would be 2.
    EXPECT_EQ(Notifier::stackLines(15, QString(), true).second, 1) << "the chat's lines were forgotten";
    const int before = Notifier::cancelAllCount();
    await(Notifier::cancelAll());
    EXPECT_EQ(Notifier::cancelAllCount(), before + 1);
    // One removal comes from start() and one from cancelAll().
    EXPECT_EQ(service->removeAlls, 2);
    EXPECT_EQ(Notifier::payloadFor(std::nullopt), "alert");
    // A default QDateTime is invalid, so nothing can be scheduled and the answer is false.
    EXPECT_FALSE(await(Notifier::scheduleAt(0x40000001, QDateTime(), "t", "b", "1")));
}

TEST_F(NotifierTest, AMissingServiceIsSaidOnceAndALaterInitTriesAgain) {
    // With a reason set here, the recording service fails to start and gives this text back.
    service->missing = "no such name";
    testing::internal::CaptureStderr();
    start();
    start();
    await(Notifier::message(42, "Ann", "hello", {}));
    const std::string said = testing::internal::GetCapturedStderr();
    // Two failed starts and one message leave a single line on stderr, so a desktop without the
    // service does not fill the log.
    EXPECT_EQ(said, "notifications unavailable: no such name\n");
    EXPECT_FALSE(Notifier::initialised());
    EXPECT_TRUE(service->shown.isEmpty());

    // Takes the failure away. The next start must try again, so an earlier failure may not be
    // remembered as final.
    service->missing.reset();
    start();
    EXPECT_TRUE(Notifier::initialised());
    // Two failed attempts and the successful one make 3. The further start() below finds the
    // notifier set up and does not reach the service.
    EXPECT_EQ(service->starts, 3);
    start();
    EXPECT_EQ(service->starts, 3) << "set up once";
}

TEST_F(NotifierTest, ClicksReachTheirHandlers) {
    start();
    QList<std::pair<qint64, std::optional<QString>>> acted;
    QList<std::pair<QString, qint64>> requested;
    QList<qint64> opened;
    QList<std::pair<QString, std::optional<qint64>>> accounts;
    QList<std::pair<QString, qint64>> calls;
    int alerts = 0;

    // Before the home shell is there, replies and requests wait for it; opening clicks are dropped.
    service->click("reply|42", "  hi  ");
    // Nothing is registered yet, so this must be held until the request handler is set.
    service->click("mute|43");
    service->click("42");
    Notifier::setActionHandler([&](qint64 chatId, std::optional<QString> text) { acted.append({chatId, text}); });
    Notifier::setRequestHandler([&](QString action, qint64 chatId) { requested.append({action, chatId}); });
    // Registering the handler is enough to deliver what waited; no new click is needed. The reply
    // also arrives without the spaces around it.
    EXPECT_EQ(acted, (QList<std::pair<qint64, std::optional<QString>>>{{42, QString("hi")}}));
    EXPECT_EQ(requested, (QList<std::pair<QString, qint64>>{{"mute", 43}}));

    // These callbacks are set only now, after the early click on "42", so that click must not turn
    // up in opened.
    Notifier::onOpenChat = [&](qint64 chatId) { opened << chatId; };
    Notifier::onOpenAccountChat = [&](QString account, std::optional<qint64> chatId) {
        accounts.append({account, chatId});
    };
    Notifier::onAlert = [&] { ++alerts; };
    Notifier::onCallAction = [&](QString action, qint64 chatId) { calls.append({action, chatId}); };
    service->click("reply|42", "   ");      // nothing typed
    // A read uses the same handler as a reply but without text, which is how the handler tells
    // them apart.
    service->click("read|42");
    service->click("block|x");              // not a chat
    service->click("answer|15");
    service->click("decline|x");
    service->click("42");
    service->click("alert");
    service->click("a:acc1:alert");
    service->click("a:acc1:77");
    // The account between the colons is empty, so the click is dropped instead of opening chat 77
    // for no account.
    service->click("a::77");
    service->click("|5");
    service->click("");
    // The same routing entered directly, with the action and the chat id already apart instead of
    // joined by a bar.
    Notifier::respond(QString("report"), QString("44"), std::nullopt);
    // The two are the early reply "hi" and the read; the blank reply adds nothing and does not
    // count as a read.
    EXPECT_EQ(acted.size(), 2);
    EXPECT_EQ(acted.last(), (std::pair<qint64, std::optional<QString>>{42, std::nullopt}));
    EXPECT_EQ(requested.last(), (std::pair<QString, qint64>{"report", 44}));
    EXPECT_EQ(calls, (QList<std::pair<QString, qint64>>{{"answer", 15}}));
    // Exactly one entry, from the click made after the callback was set; the clicks with no valid
    // chat add none.
    EXPECT_EQ(opened, QList<qint64>{42});
    EXPECT_EQ(alerts, 1);
    // An alert for another account has no chat, so it comes without a number, while "a:acc1:77"
    // gives both parts.
    EXPECT_EQ(accounts, (QList<std::pair<QString, std::optional<qint64>>>{{"acc1", std::nullopt}, {"acc1", 77}}));
}

// What the home shell asks of a notification for the active account's chat line.
TEST(ChatNotificationTest, TheAppLockAndTheChatDecidePrivacy) {
    // Quiet and without a tone, so the same chat also serves for the tone check at the end.
    const ChatInfo plain(Json{{"id", 1}, {"type", "group"}, {"title", "Climbers"}, {"local", {{"quiet", true}}}});
    const ChatInfo locked(Json{{"id", 2}, {"local", {{"lock", true}}}});
    const ChatInfo hidden(Json{{"id", 3}, {"local", {{"vault", true}}}});
    const ChatInfo request(Json{{"id", 4}, {"request", true}, {"from", {{"username", "cal"}}}});
    struct Case {
        const char* name;
        std::optional<ChatInfo> chat;
        bool appLock, isPrivate, appLocked, request;
    };
    // The app lock makes every chat here private, but appLocked is set only when the lock is the
    // sole reason. A chat that is locked or hidden itself, or is unknown, leaves it false and so
    // does not get the "Mark as read" and "Mute" buttons back.
    const Case cases[] = {
        {"plain", plain, false, false, false, false},
        {"app lock", plain, true, true, true, false},
        {"locked here", locked, false, true, false, false},
        {"locked here under the app lock", locked, true, true, false, false},
        {"hidden under the app lock", hidden, true, true, false, false},
        {"unknown under the app lock", std::nullopt, true, true, false, false},
        {"request", request, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Notifier::MessageOptions options = chat_notification::optionsFor(c.chat, c.appLock);
        EXPECT_EQ(options.isPrivate, c.isPrivate);
        EXPECT_EQ(options.appLocked, c.appLocked);
        EXPECT_EQ(options.request, c.request);
    }
    // The chat's quiet flag becomes the tone "none", which detailsFor turns into a silent
    // notification.
    EXPECT_EQ(chat_notification::optionsFor(plain, false).tone, "none");
    EXPECT_EQ(chat_notification::titleOf(plain), "Climbers");
    // Without chat data there is no title to show, so a neutral text stands in its place.
    EXPECT_EQ(chat_notification::titleOf(std::nullopt), "New message");
}

}  // namespace
