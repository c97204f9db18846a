// The broadcast and the new-chat screen with people on the local server hosted in-process: a broadcast
// reaches every ticked chat as an ordinary message, one after the other in the order of ticking, and a send
// that fails outright stops it; a direct chat started from the new-chat screen reaches the other person as a
// message request before anything is written in it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/net/api.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "ui/chats/chat_menu.h"
#include "ui/chats/new_chat_screen.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::Side;

QCoro::Task<void> runBroadcast(QPointer<QWidget> pane, QPointer<Session> session, std::shared_ptr<bool> done) {
    co_await broadcast(pane, session);
    *done = true;
}

class ChatRowMenuDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann, bob, carol, dave;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        ClockTimer::useManualTimeForTest(true);
        buildTheme(false);
        for (auto [side, name] : {std::pair{&ann, "ann"}, {&bob, "bob"}, {&carol, "carol"}, {&dave, "dave"}}) {
            addPerson(*side, QLatin1String(name));
            openSession(*side);
        }
        navigator.push(home, QStringLiteral("home"));
        navigator.resize(480, 800);
        navigator.show();
        screens::settle();
    }
    void TearDown() override {
        hideToasts();
        for (Side* side : {&ann, &bob, &carol, &dave}) closeSide(*side);
        ClockTimer::useManualTimeForTest(false);
        DevServerPeopleTest::TearDown();
    }

    qint64 newChat(Side& from, const char* type, const QString& with, const char* title = "") {
        Json body{{"type", type}, {"usernames", Json::array({with.toStdString()})}};
        if (*title) body["title"] = title;
        const Json answer = await(from.session->api().post(QStringLiteral("/chats"), body));
        await(from.session->refreshChats());
        return answer.at("chat").at("id").get<qint64>();
    }
    QStringList received(Side& side, qint64 chatId) {
        await(side.session->pull());
        return side.bodies(chatId);
    }
    // Ticks the chats in this order, types the text and sends; waits until the broadcast is over.
    void broadcastTo(const QList<qint64>& chats, const QString& text) {
        auto done = std::make_shared<bool>(false);
        runDetached(runBroadcast(pane, QPointer<Session>(ann.session.get()), done), "test");
        screens::settle();
        auto* dialog = navigator.findChild<BroadcastDialog*>();
        ASSERT_NE(dialog, nullptr);
        for (const qint64 chatId : chats) {
            const QModelIndexList found = dialog->model()->match(dialog->model()->index(0), BroadcastModel::kChatIdRole,
                                                                 chatId, 1, Qt::MatchExactly);
            ASSERT_EQ(found.size(), 1) << chatId;
            dialog->model()->toggle(found.first().row());
        }
        dialog->message()->setText(text);
        dialog->findChild<QPushButton*>("broadcast-send")->click();
        ASSERT_TRUE(test::waitUntil([&] { return *done; }, 20000));
        screens::settle();
    }

    Navigator navigator;
    QWidget* home = new QWidget;
    QPointer<QWidget> pane = new QWidget(home);
};

TEST_F(ChatRowMenuDevServerTest, ABroadcastToThreeChatsArrivesInEachInTheOrderOfTicking) {
    const qint64 toBob = newChat(ann, "direct", "bob");
    const qint64 toCarol = newChat(ann, "direct", "carol");
    const qint64 club = newChat(ann, "group", "dave", "Book club");

    broadcastTo({club, toBob, toCarol}, QStringLiteral("  Picnic moves to Sunday  "));
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_EQ(currentPopup()->text(), "Sent to 3 chats");

    await(bob.session->refreshChats());
    await(carol.session->refreshChats());
    await(dave.session->refreshChats());
    EXPECT_EQ(received(bob, toBob), QStringList{"Picnic moves to Sunday"});
    EXPECT_EQ(received(carol, toCarol), QStringList{"Picnic moves to Sunday"});
    EXPECT_EQ(received(dave, club), QStringList{"Picnic moves to Sunday"});

    // Each is an ordinary message of its chat with the server's id, given in the order of sending.
    QList<qint64> ids;
    for (const qint64 chatId : {club, toBob, toCarol}) {
        const Json row = ann.rowWithBody(chatId, QStringLiteral("Picnic moves to Sunday"));
        ASSERT_TRUE(row.is_object()) << chatId;
        EXPECT_FALSE(json::flag(row, "pending"));
        ids << json::string(row, "id").toLongLong();
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << "sent one after the other, in the order of ticking";
}

TEST_F(ChatRowMenuDevServerTest, ASendThatFailsOutrightStopsTheChatsAfterIt) {
    const qint64 toBob = newChat(ann, "direct", "bob");
    const qint64 gone = newChat(ann, "group", "carol", "Old team");
    const qint64 toDave = newChat(ann, "direct", "dave");
    // The server no longer counts Ann in the group, while her list still has it.
    dev::Chat* chat = server.state().chat(gone);
    ASSERT_NE(chat, nullptr);
    std::erase_if(chat->members, [&](const dev::ChatMember& member) { return member.userId == ann.userId; });

    broadcastTo({toBob, gone, toDave}, QStringLiteral("Rain check"));
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_NE(currentPopup()->text(), "Sent to 3 chats");
    EXPECT_FALSE(currentPopup()->text().isEmpty());

    await(bob.session->refreshChats());
    await(dave.session->refreshChats());
    EXPECT_EQ(received(bob, toBob), QStringList{"Rain check"});
    EXPECT_TRUE(received(dave, toDave).isEmpty());
    EXPECT_TRUE(ann.rowWithBody(toDave, QStringLiteral("Rain check")).is_null()) << "nothing was tried after it";
}

// Ann starts a chat with Bob from the new-chat screen; Bob, who has never chatted with her, finds it among
// his message requests before she writes anything, and it becomes a chat once he accepts.
TEST_F(ChatRowMenuDevServerTest, ADirectChatFromTheNewChatScreenReachesTheOtherAsARequest) {
    server.state().strangerRequests = true;  // as the server run on its own does
    std::optional<qint64> made;
    bool over = false;
    QCoro::Task<void> run = [](QWidget* context, Session* session, std::optional<qint64>* out,
                               bool* finished) -> QCoro::Task<void> {
        *out = co_await NewChatScreen::open(context, *session);
        *finished = true;
    }(home, ann.session.get(), &made, &over);
    runDetached(std::move(run), "test");
    screens::settle();
    auto* screen = navigator.findChild<NewChatScreen*>();
    ASSERT_NE(screen, nullptr);
    screen->findChild<TextField*>("who")->line()->setText(QStringLiteral("@Bob"));
    screen->findChild<QAbstractButton*>("quick")->click();
    ASSERT_TRUE(test::waitUntil([&] { return over; }, 15000));
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(ann.session->chatById(*made).has_value());
    EXPECT_FALSE(ann.session->chatById(*made)->isRequest()) << "the one who starts it is not asked";

    await(bob.session->pull());
    await(bob.session->refreshChats());
    const std::optional<ChatInfo> request = bob.session->chatById(*made);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->type(), QStringLiteral("direct"));
    EXPECT_TRUE(request->isRequest());
    ASSERT_TRUE(request->from().has_value());
    EXPECT_EQ(json::string(*request->from(), "username"), "ann");

    await(bob.session->accept(*made));
    await(bob.session->refreshChats());
    EXPECT_FALSE(bob.session->chatById(*made)->isRequest());
}

}  // namespace
