// The home window when the server goes away: a few seconds after the session lost the server the chat
// list's title shows the "Connecting" spinner and the open chat's status line reads "Connecting…"; both go
// once the server is back and a pull gets through; screen readers hear "Connecting" once as it shows.
// Pictures in both themes.
#include <gtest/gtest.h>

#include <QTest>
#include <memory>

#include "core/store/notify_cache.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/kit/accessible.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"
#include "ui/shell/home_shell.h"
#include "ui/theme/theme.h"

namespace {

using test::await;

bool shown(QWidget* root, const char* name) {
    auto* widget = root->findChild<QWidget*>(QString::fromLatin1(name));
    return widget && widget->isVisibleTo(root);
}

// What was announced to screen readers: the names of the widgets alerted, in order.
struct HearingAlerts {
    HearingAlerts() {
        QObject::connect(&Announcements::instance(), &Announcements::said, &ear,
                         [this](QWidget* widget, const QString& name) { said << widget->objectName() + u'=' + name; });
    }
    QObject ear;
    QStringList said;
};

QStringList connectingAlerts(const HearingAlerts& hearing) {
    QStringList out;
    for (const QString& alert : hearing.said)
        if (alert.startsWith(QLatin1String("chats-connecting="))) out << alert;
    return out;
}

QString statusLine(QWidget* root) {
    auto* status = root->findChild<QLabel*>(QStringLiteral("chat-status"));
    return status && status->isVisibleTo(root) ? status->text() : QString();
}

TEST(ConnectionNotice, TheWindowSaysItIsConnectingWhileTheServerIsAwayAndStopsOnceItIsBack) {
    QTemporaryDir files;
    NotifyCache::setFolder(files.filePath("files"));
    buildTheme(false);
    QTemporaryDir stateDir;
    test::DevServerOptions options;
    options.stateFile = stateDir.filePath("state.sqlite3");
    auto server = std::make_unique<test::DevServerProcess>(options);
    ASSERT_TRUE(server->started()) << server->error().toStdString();
    test::Device ann(server->base());
    await(ann.state->registerAccount("18+", "", "", "", "long enough", "ann.offline"));
    test::Device bob(server->base());
    await(bob.state->registerAccount("18+", "", "", "", "long enough", "bob.offline"));
    Session& session = *ann.state->session();
    const Json made = await(session.api().post(
        QStringLiteral("/chats"),
        Json{{"type", "group"}, {"title", "Allotment"}, {"usernames", Json::array({"bob.offline"})}}));
    const qint64 chatId = made.at("chat").at("id").get<qint64>();
    await(session.refreshChats());
    HearingAlerts hearing;

    Navigator navigator;
    auto* shell = new HomeShell(*ann.state);
    navigator.push(shell, QStringLiteral("home"));
    navigator.resize(1280, 800);
    navigator.show();
    shell->openChat(chatId);
    screens::settle();
    ASSERT_TRUE(test::waitUntil([&] { return !statusLine(shell).isEmpty(); }, 20000));
    const QString onlineStatus = statusLine(shell);
    EXPECT_NE(onlineStatus, "Connecting…");
    EXPECT_FALSE(shown(shell, "chats-connecting"));

    // The server stops. For the first seconds the window says nothing; from five on it is connecting.
    const quint16 port = server->port();
    server.reset();
    ASSERT_TRUE(test::waitUntil([&] { return !session.online(); }, 20000)) << "the session never noticed";
    QTest::qWait(3000);
    screens::settle();
    EXPECT_FALSE(shown(shell, "chats-connecting"));
    EXPECT_NE(statusLine(shell), "Connecting…");
    EXPECT_EQ(connectingAlerts(hearing), QStringList{});
    ASSERT_TRUE(test::waitUntil([&] { return shown(shell, "chats-connecting"); }, 20000));
    EXPECT_EQ(statusLine(shell), "Connecting…");
    // Said once as it shows, not again at the redraws while it stays.
    QTest::qWait(1200);
    EXPECT_EQ(connectingAlerts(hearing), QStringList{"chats-connecting=Connecting"});
    screens::save(&navigator, QStringLiteral("shell-home-connecting"), {1280, 800});

    // The server comes back on its file and port: the next pull gets through and the notices go.
    options.port = port;
    server = std::make_unique<test::DevServerProcess>(options);
    ASSERT_TRUE(server->started()) << server->error().toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return session.online(); }, 30000));
    EXPECT_TRUE(test::waitUntil([&] { return !shown(shell, "chats-connecting"); }, 15000));
    EXPECT_EQ(statusLine(shell), onlineStatus);
    EXPECT_EQ(connectingAlerts(hearing).size(), 1) << "going away is not announced";
    NotifyCache::setFolder({});
}

}  // namespace
