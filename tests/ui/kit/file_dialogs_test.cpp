/*
 * Runs the open and save dialogs for real against temporary folders, and checks where they start,
 * how they look and what path comes back. The fixture points the process's environment and working
 * directory at two separate folders and restores them afterwards. Because a pick call doesn't
 * return until its dialog closes, a timer has to be armed before the call, and it inspects and
 * closes the dialog from inside the dialog's own event loop.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>

#include "ui/kit/file_dialogs.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace {

// A home folder of the test's own, away from the working directory.
class FileDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test goes on with a folder
        // that couldn't be made.
        ASSERT_TRUE(home.isValid() && work.isValid());
        oldHome = qgetenv("HOME");
        oldConfig = qgetenv("XDG_CONFIG_HOME");
        oldWork = QDir::currentPath();
        qputenv("HOME", home.path().toUtf8());
        // QStandardPaths on Linux reads the user's folder names from user-dirs.dirs in this
        // folder. Without the change, the Pictures folder of whoever runs the tests could leak in.
        qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
        // Kept apart from home, so a dialog that fell back to the working directory would show a
        // different path.
        QDir::setCurrent(work.path());
    }
    void TearDown() override {
        qputenv("HOME", oldHome);
        // qgetenv returns an empty array for an unset variable, so an empty value is put back by
        // unsetting it.
        if (oldConfig.isEmpty()) qunsetenv("XDG_CONFIG_HOME");
        else qputenv("XDG_CONFIG_HOME", oldConfig);
        // The process must leave the temporary folder here, because the members that remove the
        // folders are destroyed after TearDown.
        QDir::setCurrent(oldWork);
        buildTheme(false);
    }
    // Runs `look` on the file dialog once it is up, then closes it with accept or cancel.
    static void whenShown(std::function<void(QFileDialog&)> look, bool accept) {
        // Returns at once, before any dialog exists. The timer then ticks every 10 ms until the
        // active modal widget is a file dialog. Whatever `look` refers to must live until that
        // dialog has closed.
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, look, accept] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            timer->stop();
            // Deleted later and not here, since this code is running inside the timer's own
            // signal.
            timer->deleteLater();
            look(*dialog);
            // QFileDialog declares accept as protected while it is public in QDialog. The cast
            // makes the call compile, and as accept is virtual the file dialog's own version still
            // runs.
            if (accept) static_cast<QDialog*>(dialog)->accept();
            else dialog->reject();
        });
        timer->start();
    }

    QTemporaryDir home;
    QTemporaryDir work;
    QByteArray oldHome;
    QByteArray oldConfig;
    QString oldWork;
};

// The same question is asked before and after the folder is made, so the answer must come from the
// disk each time and fall back to home when Pictures is absent. Endings are compared without
// regard to case, as "Beach.JPG" shows, and a name with no ending goes home.
TEST_F(FileDialogsTest, PhotosStartInPicturesAndEverythingElseAtHome) {
    EXPECT_EQ(startFolder(StartFolder::Pictures), home.path());  // no Pictures folder yet
    ASSERT_TRUE(QDir(home.path()).mkdir("Pictures"));
    EXPECT_EQ(startFolder(StartFolder::Pictures), home.path() + "/Pictures");
    EXPECT_EQ(startFolder(StartFolder::Home), home.path());
    EXPECT_EQ(folderForName("Beach.JPG"), StartFolder::Pictures);
    EXPECT_EQ(folderForName("notes.txt"), StartFolder::Home);
    EXPECT_EQ(folderForName("archive"), StartFolder::Home);
}

TEST_F(FileDialogsTest, TheDialogIsThemedOpensInTheFolderAndSavesOnlyTheProposedFileName) {
    ASSERT_TRUE(QDir(home.path()).mkdir("Pictures"));
    buildTheme(true);
    QString shownIn;
    QColor ground;
    // Starts at the wrong answer, so the check below fails if the dialog was never inspected.
    bool native = true;
    whenShown([&](QFileDialog& dialog) {
        shownIn = dialog.directory().absolutePath();
        ground = dialog.palette().color(QPalette::Window);
        native = !dialog.testOption(QFileDialog::DontUseNativeDialog);
    }, true);
    // The proposed name tries to climb two folders up. Just its last part, photo.jpg, may survive,
    // which puts the result in the start folder.
    const QString path = pickFileToSave(nullptr, {"Save", {}, StartFolder::Pictures}, "../../elsewhere/photo.jpg");
    EXPECT_EQ(shownIn, home.path() + "/Pictures");
    EXPECT_EQ(ground, AppColors::ground());
    EXPECT_FALSE(native);
    EXPECT_EQ(path, home.path() + "/Pictures/photo.jpg");

    // Opening a file starts at home, not in the working directory; cancelling picks nothing.
    whenShown([&](QFileDialog& dialog) { shownIn = dialog.directory().absolutePath(); }, false);
    EXPECT_TRUE(pickFilesToOpen(nullptr, {"Open", {}, StartFolder::Home}, true).isEmpty());
    EXPECT_EQ(shownIn, home.path());
    EXPECT_NE(shownIn, work.path());
}

}  // namespace
