/*
 * Runs the real desktop channel over a plain widget and checks what it leaves behind: the
 * autostart entry, the hidden or shown window and the requests to quit. Tests mostly go through
 * DesktopWindow, which passes them on to the channel, and the last one calls the channel directly.
 * Each test has its own temporary folder, and quitting adds to a counter instead of ending the
 * program.
 */
#include "ui/desktop/qt_desktop_channel.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QVariantMap>

#include "core/app/desktop_window.h"
#include "platform/xdg_autostart.h"
#include "support/await.h"

namespace {

// The runner over a real window, with its settings file and the autostart entry in a temporary folder.
class QtDesktopChannelTest : public ::testing::Test {
protected:
    // The environment variable is changed first, because the autostart path is worked out from it.
    // Without that the test would write to the autostart folder of whoever runs it.
    void SetUp() override {
        oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", folder.filePath("config").toUtf8());
        DesktopWindow::resetForTests();
        window.resize(400, 300);
        QtDesktopChannel::Options options;
        options.settingsPath = folder.filePath("desktop.ini");
        // The space and the quote in the path force the autostart entry to quote and escape it.
        options.program = "/opt/Quil var\"et/bin/quilvaret";
        // Reads the member each time it is asked, so a test can take the tray away after the
        // channel was made.
        options.trayAvailable = [this] { return trayShown; };
        options.quitProgram = [this] { ++quits; };
        channel = std::make_shared<QtDesktopChannel>(&window, options);
        DesktopWindow::setChannel(channel);
    }
    void TearDown() override {
        DesktopWindow::resetForTests();
        channel.reset();
        // An empty value means the variable was unset or empty before; both end as unset.
        if (oldConfig.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldConfig);
    }

    QByteArray oldConfig;
    QTemporaryDir folder;
    QWidget window;
    std::shared_ptr<QtDesktopChannel> channel;
    bool trayShown = true;
    int quits = 0;
};

TEST_F(QtDesktopChannelTest, AutostartEntryComesAndGoesWithTheSetting) {
    const QString entry = folder.filePath("config/autostart/quilvaret.desktop");
    EXPECT_EQ(xdg_autostart::entryPath(), entry);
    test::await(DesktopWindow::init());
    EXPECT_FALSE(DesktopWindow::startWithWindows());

    test::await(DesktopWindow::setStartWithWindows(true));
    ASSERT_TRUE(QFile::exists(entry));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
    // The path stands in quotes because of its space. In the file the inner quote has two
    // backslashes before it: one escapes the quote for the command line, and the other escapes
    // that backslash for the entry's string value. The line breaks at both ends make this match
    // the whole line.
    EXPECT_TRUE(text.contains("\nExec=\"/opt/Quil var\\\\\"et/bin/quilvaret\" --background\n")) << text.toStdString();
    // A fresh start reads it back.
    DesktopWindow::resetForTests();
    DesktopWindow::setChannel(channel);
    test::await(DesktopWindow::init());
    EXPECT_TRUE(DesktopWindow::startWithWindows());

    test::await(DesktopWindow::setStartWithWindows(false));
    EXPECT_FALSE(QFile::exists(entry));
    // Switching off once more, with no entry to remove, must not fail.
    test::await(DesktopWindow::setStartWithWindows(false));
    EXPECT_FALSE(QFile::exists(entry));
}

TEST_F(QtDesktopChannelTest, ClosingHidesToTheTrayOrQuits) {
    test::await(DesktopWindow::init());
    EXPECT_TRUE(DesktopWindow::keepRunning());  // the default
    window.show();
    EXPECT_FALSE(DesktopWindow::hidden());

    // Keep running: the window goes to the tray and the program runs on.
    EXPECT_FALSE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(DesktopWindow::hidden());
    EXPECT_EQ(quits, 0);
    test::await(DesktopWindow::show());
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(DesktopWindow::hidden());

    // Without a tray to come back from, closing quits.
    trayShown = false;
    // Keep running is still on here, so the missing tray alone decides.
    window.close();
    EXPECT_EQ(quits, 1);

    // Without keep running, closing quits; the setting is kept for the next start.
    trayShown = true;
    // The window is shown again so that there is something to close.
    window.show();
    test::await(DesktopWindow::setKeepRunning(false));
    EXPECT_FALSE(channel->keepRunning());
    window.close();
    EXPECT_EQ(quits, 2);
    DesktopWindow::resetForTests();
    DesktopWindow::setChannel(channel);
    test::await(DesktopWindow::init());
    EXPECT_FALSE(DesktopWindow::keepRunning());

    test::await(DesktopWindow::quit());
    EXPECT_EQ(quits, 3);
}

TEST_F(QtDesktopChannelTest, UnknownMethodFailsAndClipboardAnswersPlainValues) {
    EXPECT_THROW(test::await(channel->invoke("nothing", {})), std::runtime_error);
    // Just the type is checked, since what the clipboard holds depends on the machine. An empty
    // clipboard must give an empty value of the same type.
    EXPECT_EQ(test::await(channel->invoke("clipboardFiles", {})).typeId(), QMetaType::QVariantList);
    EXPECT_EQ(test::await(channel->invoke("clipboardImage", {})).typeId(), QMetaType::QByteArray);
    // A null path with a count of 0 is accepted without an error.
    EXPECT_NO_THROW(test::await(channel->invoke("overlay", QVariantMap{{"path", QVariant()}, {"count", 0}})));
}

}  // namespace
