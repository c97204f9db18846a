// The chats tab of a real session on the local server: a new message brings its chat to the top with its
// unread badge after one pull, and opening the chat (which marks it read) clears the badge.
#include <gtest/gtest.h>

#include "core/base/console.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/chats/chat_list_pane.h"
#include "ui/kit/bits.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"

namespace {

using test::await;
using Kind = ChatListModel::Kind;

qint64 newChat(Session& session, Json body) {
    const Json answer = await(session.api().post(QStringLiteral("/chats"), body));
    return answer.at("chat").at("id").get<qint64>();
}

// The chats of the list, top down, as (id, unread badge text or "").
QList<std::pair<qint64, QString>> listed(ChatListPane& pane) {
    QList<std::pair<qint64, QString>> rows;
    for (int row = 1; row < pane.model()->rowCount(); ++row) {
        if (pane.model()->item(row).kind != Kind::Entry) continue;
        std::unique_ptr<QWidget> widget(pane.rowWidget(row));
        auto* badge = widget ? widget->findChild<UnreadBadge*>("chat-row-badge") : nullptr;
        rows << std::make_pair(pane.model()->index(row, 0).data(ChatListModel::kChatIdRole).toLongLong(),
                               badge ? badge->text() : QString());
    }
    return rows;
}

TEST(ChatListWithDevServer, ANewMessageRisesWithItsBadgeAndOpeningClearsIt) {
    test::ScreenTime time;
    qputenv("QUILVARET_DEV_PUZZLE_BITS", "10");
    test::DevServerProcess server;
    qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    test::Device ann(server.base());
    await(ann.state->registerAccount("18+", "", "", "", "long enough", "ann.list"));
    test::Device bob(server.base());
    await(bob.state->registerAccount("18+", "", "", "", "long enough", "bob.list"));
    Session& annSession = *ann.state->session();
    Session& bobSession = *bob.state->session();

    const qint64 group = newChat(annSession, Json{{"type", "group"}, {"title", "Hikers"}, {"usernames", {"bob.list"}}});
    const qint64 direct = newChat(annSession, Json{{"type", "direct"}, {"usernames", {"bob.list"}}});
    await(annSession.refreshChats());
    // A minute between messages, so that their times tell them apart.
    await(annSession.sendText(group, QStringLiteral("Meet at eight")));
    ClockTimer::advanceForTest(std::chrono::minutes(1));
    await(annSession.sendText(direct, QStringLiteral("Hi Bob")));
    await(bobSession.refreshChats());
    await(bobSession.pull());

    auto* pane = new ChatListPane(*bob.state);
    QObject::connect(pane, &ChatListPane::openChat, pane, [&bobSession](qint64 chatId, const QString&) {
        // As the chat screen does when it shows the chat.
        runDetached(bobSession.markRead(chatId), nullptr);
    });
    Navigator navigator;
    navigator.push(pane);
    navigator.resize(420, 800);
    navigator.show();
    screens::settle();
    test::waitUntil([&] { return listed(*pane).value(0) == std::make_pair(direct, QStringLiteral("1")); }, 5000);
    ASSERT_EQ(listed(*pane).size(), 2);
    EXPECT_EQ(listed(*pane).first(), std::make_pair(direct, QStringLiteral("1")));

    // One more message in the group: after one pull it leads with a badge of 2.
    ClockTimer::advanceForTest(std::chrono::minutes(1));
    await(annSession.sendText(group, QStringLiteral("Bring water")));
    // A pull asked for while the session's own long poll runs rides on that one.
    await(bobSession.pull());
    test::waitUntil([&] { return listed(*pane).first() == std::make_pair(group, QStringLiteral("2")); }, 5000);
    EXPECT_EQ(listed(*pane).first(), std::make_pair(group, QStringLiteral("2")));
    screens::save(&navigator, QStringLiteral("chats-pane-devserver"), {420, 800});

    // Opening it clears the badge.
    for (int row = 1; row < pane->model()->rowCount(); ++row)
        if (pane->model()->index(row, 0).data(ChatListModel::kChatIdRole).toLongLong() == group) pane->activate(row);
    test::waitUntil([&] { return listed(*pane).first().second.isEmpty(); }, 5000);
    EXPECT_EQ(listed(*pane).first(), std::make_pair(group, QString()));
    EXPECT_EQ(listed(*pane).at(1), std::make_pair(direct, QStringLiteral("1")));
}

}  // namespace
