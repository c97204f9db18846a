#include "core/app/desktop_shell.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>

#include "core/app/bug_log.h"
#include "core/app/desktop_window.h"
#include "core/base/clock_timer.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "support/await.h"
#include "support/desktop_doubles.h"
#include "support/ico_reader.h"
#include "support/notifications.h"

using namespace std::chrono_literals;

// A change-notifying stand-in for the application state and its sessions.
class FakeNotifier : public QObject {
    Q_OBJECT
public:
    QList<ChatInfo> chats;
    void poke() { emit changed(); }
signals:
    void changed();
};

namespace {

QByteArray picturePng() {
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(QColor(0x3B, 0x34, 0x86));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return bytes;
}

ChatInfo unread(int n) { return ChatInfo(Json{{"id", 1}, {"local", {{"unread", n}}}}); }

class DesktopShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClockTimer::useManualTimeForTest(true);
        DesktopShell::resetForTests();
        DesktopWindow::resetForTests();
        BugLog::clearForTests();
        Notifier::resetForTests(notifications);
        Notifier::setInFront(true);
        Api::setInBackground(false);
        test::await(Notifier::init(false));
        channel = std::make_shared<test::FakeDesktopChannel>();
        channel->answers["state"] = QVariantMap{{"keepRunning", true}, {"startWithWindows", false}, {"visible", true}};
        DesktopWindow::setChannel(channel);
        tray = std::make_shared<test::FakeTray>();
        DesktopShell::setTrayHost(tray);
        DesktopShell::setTrayPicture(picturePng());
        DesktopShell::setIconFolder(folder.filePath("icons/quilvaret-tray-1"));
    }
    void TearDown() override {
        DesktopShell::resetForTests();
        DesktopWindow::resetForTests();
        Notifier::resetForTests();
        Notifier::setInFront(true);
        ClockTimer::useManualTimeForTest(false);
    }

    void start() {
        DesktopShell::Source source;
        source.state = &state;
        source.session = [this]() -> QObject* { return active; };
        source.chats = [](QObject* session) { return static_cast<FakeNotifier*>(session)->chats; };
        source.ping = [this](QObject*) { ++pings; };
        test::await(DesktopShell::start(source));
        ASSERT_TRUE(DesktopShell::instance());
    }

    std::shared_ptr<test::RecordingNotifications> notifications = std::make_shared<test::RecordingNotifications>();
    std::shared_ptr<test::FakeDesktopChannel> channel;
    std::shared_ptr<test::FakeTray> tray;
    QTemporaryDir folder;
    FakeNotifier state;
    FakeNotifier session;
    QObject* active = nullptr;
    int pings = 0;
};

TEST_F(DesktopShellTest, StartDrawsAtOnceAndGivesTheMenu) {
    start();
    ASSERT_EQ(tray->icons.size(), 1);
    EXPECT_TRUE(tray->icons[0].endsWith("/quilvaret-tray-1/tray-0.ico"));
    EXPECT_EQ(tray->tips, QStringList{"Quilvaret"});
    ASSERT_EQ(channel->count("overlay"), 1);
    EXPECT_TRUE(channel->calls.last().second.toMap().value("path").isNull());
    ASSERT_EQ(tray->menu.size(), 3);
    EXPECT_EQ(tray->menu[0].key, "open");
    EXPECT_EQ(tray->menu[0].label, "Open Quilvaret");
    EXPECT_TRUE(tray->menu[1].isSeparator());
    EXPECT_EQ(tray->menu[2].label, "Quit Quilvaret");
    // A second start does nothing.
    test::await(DesktopShell::start(DesktopShell::Source{}));
    EXPECT_EQ(channel->count("state"), 1);
}

TEST_F(DesktopShellTest, TenChangesGiveOneRefreshAfterTheLast) {
    start();
    active = &session;
    session.chats = {unread(2)};
    state.poke();
    for (int i = 0; i < 10; ++i) {
        session.chats = {unread(2 + i)};
        session.poke();
        ClockTimer::advanceForTest(20ms);
    }
    EXPECT_EQ(tray->icons.size(), 1);
    ClockTimer::advanceForTest(299ms - 20ms);
    EXPECT_EQ(tray->icons.size(), 1);
    ClockTimer::advanceForTest(1ms);
    ASSERT_EQ(tray->icons.size(), 2);
    EXPECT_TRUE(tray->icons[1].endsWith("tray-9plus.ico"));
    EXPECT_EQ(tray->tips.last(), "Quilvaret: 11 unread messages");
    EXPECT_EQ(DesktopShell::instance()->lastShown(), 11);
    // The same count draws nothing again.
    session.poke();
    ClockTimer::advanceForTest(300ms);
    EXPECT_EQ(tray->icons.size(), 2);
    // The old session is no longer followed.
    FakeNotifier other;
    active = &other;
    state.poke();
    ClockTimer::advanceForTest(300ms);
    EXPECT_EQ(tray->tips.last(), "Quilvaret");
    session.chats = {unread(1)};
    session.poke();
    ClockTimer::advanceForTest(300ms);
    EXPECT_EQ(tray->tips.last(), "Quilvaret");
}

TEST_F(DesktopShellTest, IconFilesDecodeAndAreReusedAndTheFolderComesBack) {
    start();
    const auto paths = DesktopShell::instance()->icons(12);
    EXPECT_TRUE(paths.first.endsWith("badge-9plus.ico"));
    EXPECT_TRUE(paths.second.endsWith("tray-9plus.ico"));
    QFile trayFile(paths.second);
    ASSERT_TRUE(trayFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(test::readIco(trayFile.readAll()).entries.size(), 4);
    QFile overlayFile(paths.first);
    ASSERT_TRUE(overlayFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(test::readIco(overlayFile.readAll()).entries.size(), 2);
    const QDir dir(DesktopShell::instance()->iconFolder());
    EXPECT_FALSE(dir.exists("badge-0.ico"));
    EXPECT_TRUE(QFileInfo(dir.path()).permissions().testFlag(QFileDevice::ReadOwner));
    EXPECT_FALSE(QFileInfo(dir.path()).permissions().testFlag(QFileDevice::ReadOther));

    // Files found are used as they are.
    QFile::resize(paths.second, 10);
    DesktopShell::instance()->icons(12);
    EXPECT_EQ(QFileInfo(paths.second).size(), 10);

    // A folder deleted while the program runs is made again at the next refresh that draws.
    ASSERT_TRUE(QDir(dir.path()).removeRecursively());
    active = &session;
    session.chats = {unread(1)};
    state.poke();
    ClockTimer::advanceForTest(300ms);
    EXPECT_TRUE(dir.exists("tray-1.ico"));
    EXPECT_TRUE(dir.exists("badge-1.ico"));
    EXPECT_EQ(channel->calls.last().second.toMap().value("path").toString(), dir.filePath("badge-1.ico"));
}

TEST_F(DesktopShellTest, FailedDrawForgetsTheCountSoTheNextChangeDrawsAgain) {
    start();
    active = &session;
    session.chats = {unread(4)};
    tray->failIcon = true;
    state.poke();
    ClockTimer::advanceForTest(300ms);
    EXPECT_EQ(DesktopShell::instance()->lastShown(), -1);
    tray->failIcon = false;
    session.poke();
    ClockTimer::advanceForTest(300ms);
    EXPECT_EQ(DesktopShell::instance()->lastShown(), 4);
    EXPECT_TRUE(tray->icons.last().endsWith("tray-4.ico"));

    // A tray picture that does not decode is such a failure too.
    DesktopShell::resetForTests();
    DesktopShell::setTrayHost(tray);
    DesktopShell::setTrayPicture("not a picture");
    DesktopShell::setIconFolder(folder.filePath("other"));
    active = nullptr;
    start();
    EXPECT_EQ(DesktopShell::instance()->lastShown(), -1);
}

TEST_F(DesktopShellTest, MenuFailureLeavesTheIcon) {
    tray->failMenu = true;
    start();
    EXPECT_EQ(tray->icons.size(), 1);
    EXPECT_TRUE(tray->menu.isEmpty());
}

TEST_F(DesktopShellTest, PresencePingOnlyWhileInFront) {
    start();
    ClockTimer::advanceForTest(120s);
    EXPECT_EQ(pings, 0);  // no session
    active = &session;
    state.poke();
    ClockTimer::advanceForTest(120s);
    EXPECT_EQ(pings, 1);
    channel->send("visible", false);
    ClockTimer::advanceForTest(120s);
    EXPECT_EQ(pings, 1);
    channel->send("visible", true);
    Api::setInBackground(true);
    ClockTimer::advanceForTest(120s);
    EXPECT_EQ(pings, 1);
    Api::setInBackground(false);
    ClockTimer::advanceForTest(119s);
    EXPECT_EQ(pings, 1);
    ClockTimer::advanceForTest(1s);
    EXPECT_EQ(pings, 2);
}

TEST_F(DesktopShellTest, TrayEventsShowPopUpAndChoose) {
    start();
    channel->send("visible", false);
    tray->event(TrayEvent::LeftPressed);
    EXPECT_EQ(channel->count("show"), 1);
    EXPECT_FALSE(DesktopWindow::hidden());
    tray->event(TrayEvent::LeftReleased);
    tray->event(TrayEvent::RightPressed);
    EXPECT_EQ(tray->popUps, 1);
    tray->event(TrayEvent::MenuItem, "open");
    EXPECT_EQ(channel->count("show"), 2);
    tray->event(TrayEvent::MenuItem, "other");
    EXPECT_EQ(channel->count("show"), 2);
    const QStringList lines = BugLog::recent();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].endsWith("tray menu: open"));
    EXPECT_TRUE(lines[1].endsWith("tray menu: other"));
}

TEST_F(DesktopShellTest, QuitFromTheTrayWaitsAtMostTwoSecondsForTheIcon) {
    start();
    tray->hangRemoval = true;
    tray->event(TrayEvent::MenuItem, "quit");
    EXPECT_TRUE(DesktopShell::instance()->quitting());
    EXPECT_EQ(tray->removals, 1);
    EXPECT_TRUE(BugLog::recent().last().endsWith("quit (tray)"));
    ClockTimer::advanceForTest(1999ms);
    EXPECT_EQ(channel->count("quit"), 0);
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(channel->count("quit"), 1);
    // After quitting nothing draws or pings.
    active = &session;
    session.chats = {unread(3)};
    state.poke();
    ClockTimer::advanceForTest(300s);
    EXPECT_EQ(tray->icons.size(), 1);
    EXPECT_EQ(pings, 0);
    tray->removal.complete();
}

TEST_F(DesktopShellTest, QuitBeforeStartStillQuits) {
    test::await(DesktopShell::quit("update"));
    EXPECT_EQ(channel->count("quit"), 1);
    EXPECT_TRUE(BugLog::recent().last().endsWith("quit (update)"));
    EXPECT_EQ(tray->removals, 0);
}

TEST_F(DesktopShellTest, RingingBringsTheWindowAndNotifiesOnlyWhenAway) {
    start();
    const auto call = [](CallStatus status) { return CallView{status, 42, true}; };
    Notifier::setInFront(false);
    DesktopShell::callChanged(call(CallStatus::idle), nullptr);
    DesktopShell::callChanged(call(CallStatus::ringingIn), nullptr);
    DesktopShell::callChanged(call(CallStatus::ringingIn), nullptr);
    EXPECT_EQ(channel->count("show"), 1);
    ASSERT_EQ(notifications->shown.size(), 1);
    EXPECT_EQ(notifications->shown[0].id, Notifier::kCallId);
    EXPECT_EQ(notifications->shown[0].title, "Call");
    EXPECT_EQ(notifications->shown[0].body, "Incoming video call");
    DesktopShell::callChanged(call(CallStatus::connecting), nullptr);
    DesktopShell::callChanged(call(CallStatus::active), nullptr);
    EXPECT_EQ(notifications->removed, QList<qint64>{Notifier::kCallId});

    // In front: attention only.
    Notifier::setInFront(true);
    DesktopShell::callChanged(call(CallStatus::ringingIn), nullptr);
    EXPECT_EQ(channel->count("show"), 2);
    EXPECT_EQ(notifications->shown.size(), 1);
    // Hidden counts as away even while the flag says in front.
    DesktopShell::callChanged(call(CallStatus::ended), nullptr);
    channel->send("visible", false);
    Notifier::setInFront(true);
    DesktopShell::callChanged(call(CallStatus::ringingIn), nullptr);
    EXPECT_EQ(notifications->shown.size(), 2);
}

}  // namespace

#include "desktop_shell_test.moc"
