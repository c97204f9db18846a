/*
 * Runs modal file dialogs and works out the folder each one opens in. Opening and saving share
 * runDialog and differ in the modes they pass, while pickFolder sets up a dialog of its own.
 * Cancelling gives an empty list, which the single-file functions turn into an empty string
 * through value(0).
 */
#include "ui/kit/file_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>

#include "ui/theme/theme.h"

namespace {

QStringList runDialog(QWidget* parent, const FileAsk& ask, QFileDialog::FileMode mode,
                      QFileDialog::AcceptMode accept, const QString& proposedName) {
    QFileDialog dialog(parent, ask.title, startFolder(ask), ask.filter);
    dialog.setObjectName(QStringLiteral("file-dialog"));
    // The desktop's own dialog would ignore the theme.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(mode);
    dialog.setAcceptMode(accept);
    if (accept == QFileDialog::AcceptSave) {
        // Keeps the question that is asked before an existing file is replaced.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
        // Drops any folder in the proposal, so "a/b/report.pdf" becomes "report.pdf" in the start
        // folder. A proposal ending in a slash has no file name, and then nothing is preselected.
        const QString name = QFileInfo(proposedName).fileName();
        if (!name.isEmpty()) dialog.selectFile(QDir(startFolder(ask)).filePath(name));
    }
    // exec runs its own event loop, so the theme can change while the dialog is open; the callback
    // then gives it the new palette.
    Theme::follow(&dialog, [&dialog] { dialog.setPalette(Theme::palette()); });
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

}  // namespace

QString startFolder(StartFolder folder) {
    if (folder == StartFolder::Pictures) {
        const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        // Qt may name a Pictures folder that doesn't exist, hence the look on disk.
        if (!pictures.isEmpty() && QFileInfo(pictures).isDir()) return pictures;
    }
    return QDir::homePath();
}

QString startFolder(const FileAsk& ask) {
    if (!ask.in.isEmpty() && QFileInfo(ask.in).isDir()) return ask.in;
    return startFolder(ask.folder);
}

StartFolder folderForName(const QString& name) {
    static const QStringList pictures{QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),
                                      QStringLiteral("gif"),  QStringLiteral("webp"), QStringLiteral("bmp"),
                                      QStringLiteral("heic"), QStringLiteral("heif")};
    // Only the last extension counts, in either case: "IMG.JPG" gives Pictures, "photo.png.zip"
    // gives Home.
    return pictures.contains(QFileInfo(name).suffix().toLower()) ? StartFolder::Pictures : StartFolder::Home;
}

QStringList pickFilesToOpen(QWidget* parent, const FileAsk& ask, bool multiple) {
    return runDialog(parent, ask, multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile,
                     QFileDialog::AcceptOpen, {});
}

QString pickFileToOpen(QWidget* parent, const FileAsk& ask) {
    return pickFilesToOpen(parent, ask, false).value(0);
}

QString pickFileToSave(QWidget* parent, const FileAsk& ask, const QString& proposedName) {
    return runDialog(parent, ask, QFileDialog::AnyFile, QFileDialog::AcceptSave, proposedName).value(0);
}

QString pickFolder(QWidget* parent, const QString& title, const QString& start) {
    QFileDialog dialog(parent, title, QFileInfo(start).isDir() ? start : QDir::homePath());
    dialog.setObjectName(QStringLiteral("file-dialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    Theme::follow(&dialog, [&dialog] { dialog.setPalette(Theme::palette()); });
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles().value(0);
}
