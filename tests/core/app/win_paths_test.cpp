/*
 * Checks small platform helpers that mostly work on paths. The Windows rules are pure text work on
 * a path and a given environment, so they can be tested on any system. The backup folder depends
 * on whether the documents folder is synchronised by OneDrive. The remaining tests cover
 * whole-file reading, writing and deleting, and a keep-alive call that has no effect on the
 * desktop.
 */
#include "core/app/win_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/app/keep_alive.h"
#include "core/files/tmp_io.h"
#include "support/await.h"

namespace {

TEST(WinPaths, StorePackageIsAnyWindowsAppsFolder) {
    EXPECT_TRUE(win_paths::storePackagePath("C:/Program Files/WindowsApps/Quilvaret_1.0/quilvaret.exe"));
    // Either slash and any letter case will do.
    EXPECT_TRUE(win_paths::storePackagePath("c:\\program files\\WINDOWSAPPS\\q\\quilvaret.exe"));
    EXPECT_FALSE(win_paths::storePackagePath("C:\\Program Files\\Quilvaret\\quilvaret.exe"));
    // The whole folder name has to match, not just its beginning.
    EXPECT_FALSE(win_paths::storePackagePath("C:\\WindowsAppsX\\quilvaret.exe"));
    EXPECT_FALSE(win_paths::storePackagePath("/usr/bin/quilvaret"));
}

TEST(WinPaths, InsideOneDriveAndTheBackupFolder) {
    using Env = win_paths::Environment;
    struct Case {
        const char* what;
        QString documents;
        Env env;
        bool inside;
        QString backup;
    };
    // The backup goes below the documents folder, unless that is inside OneDrive and the profile
    // is known and outside it. The first case therefore moves to the profile, while "both inside"
    // and "profile blank" stay with the documents. A root counts as inside itself, and spaces or a
    // closing backslash around a root are ignored.
    const QList<Case> cases = {
        {"synchronised documents, profile outside", "C:\\Users\\user\\OneDrive\\Documents",
         Env{{"OneDrive", "C:\\Users\\user\\OneDrive"}, {"USERPROFILE", "C:\\Users\\user"}}, true,
         "C:\\Users\\user\\Quilvaret"},
        {"folder named by OneDrive", "D:\\OneDrive - Work\\Docs", Env{}, true, "D:\\OneDrive - Work\\Docs\\Quilvaret"},
        {"neither equal nor below", "C:\\Users\\user\\OneDriveBackup\\Docs",
         Env{{"OneDrive", "C:\\Users\\user\\OneDrive"}}, false, "C:\\Users\\user\\OneDriveBackup\\Docs\\Quilvaret"},
        {"trailing backslash ignored", "c:/sync/cloud/docs", Env{{"OneDriveCommercial", "C:\\Sync\\Cloud\\"}}, true,
         "c:/sync/cloud/docs\\Quilvaret"},
        {"both inside", "C:\\Users\\user\\OneDrive\\Documents",
         Env{{"OneDrive", "C:\\Users\\user\\OneDrive"}, {"USERPROFILE", "C:\\Users\\user\\OneDrive"}}, true,
         "C:\\Users\\user\\OneDrive\\Documents\\Quilvaret"},
        {"profile blank", "E:\\onedrive\\x", Env{{"USERPROFILE", "  "}}, true, "E:\\onedrive\\x\\Quilvaret"},
        {"plain documents", "C:\\Users\\user\\Documents", Env{{"USERPROFILE", "C:\\Users\\user"}}, false,
         "C:\\Users\\user\\Documents\\Quilvaret"},
        {"the root itself", "C:\\Users\\user\\OneDrive", Env{{"OneDriveConsumer", " C:\\Users\\user\\OneDrive "}}, true,
         "C:\\Users\\user\\OneDrive\\Quilvaret"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(win_paths::insideOneDrive(c.documents, c.env), c.inside) << c.what;
        // The documents path is kept as written, so forward slashes remain and only the last
        // separator is a backslash.
        EXPECT_EQ(win_paths::windowsBackupDir(c.documents, c.env), c.backup) << c.what;
    }
    // A blank path is inside nothing, whatever the environment says.
    EXPECT_FALSE(win_paths::insideOneDrive("  ", {}));
}

TEST(TmpIo, WholeFilesAndQuietDeletes) {
    QTemporaryDir folder;
    const QString path = folder.filePath("a.bin");
    test::await(tmp_io::writeFileBytes(path, "first, longer"));
    // The second text is shorter, so leftovers of the first would show if the file were not
    // replaced as a whole.
    test::await(tmp_io::writeFileBytes(path, "second"));
    EXPECT_EQ(test::await(tmp_io::readFileBytes(path)), "second");
    test::await(tmp_io::deleteFile(path));
    EXPECT_FALSE(QFile::exists(path));
    // Deleting a file that is already gone is no error, but reading it is.
    EXPECT_NO_THROW(test::await(tmp_io::deleteFile(path)));
    EXPECT_THROW(test::await(tmp_io::readFileBytes(path)), std::runtime_error);
    // The folder is not made.
    EXPECT_THROW(test::await(tmp_io::writeFileBytes(folder.filePath("missing/b.bin"), "x")), std::runtime_error);
    EXPECT_EQ(test::await(tmp_io::tempPath("x.ogg")), QDir(QDir::tempPath()).filePath("x.ogg"));
    // tempPath only builds the name and creates nothing.
    EXPECT_FALSE(QFile::exists(test::await(tmp_io::tempPath("quilvaret-never-made.ogg"))));
}

TEST(KeepAlive, AnswersFalseOnTheDesktop) {
    EXPECT_FALSE(test::await(KeepAlive::start("call", "hint", "title")));
    // The answer stays false whichever of the camera, microphone and screen flags are set.
    EXPECT_FALSE(test::await(KeepAlive::start("panic", "", "", {.camera = true, .mic = false, .screen = true})));
}

}  // namespace
