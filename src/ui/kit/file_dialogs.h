// Every file dialog of the program goes through here: it opens in the user's own folders (Pictures for
// photos, the home folder otherwise), never in the program's working directory, and is the toolkit's own
// dialog, drawn in the program's theme rather than the desktop's.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

enum class StartFolder { Pictures, Home };

// The folder itself: the Pictures folder when it exists, else the home folder.
QString startFolder(StartFolder folder);
// Pictures for a picture's file name (by its extension), else the home folder.
StartFolder folderForName(const QString& name);

struct FileAsk {
    QString title;
    QString filter;  // name filters as the toolkit writes them, "Pictures (*.jpg *.png)"; empty for every file
    StartFolder folder = StartFolder::Home;
    QString in;  // a folder to open in instead of `folder`, when it exists (the backup folder)
};

// The folder a dialog of the ask opens in: `in` when it is an existing folder, else `folder`.
QString startFolder(const FileAsk& ask);

// The picked files, or none when cancelled.
QStringList pickFilesToOpen(QWidget* parent, const FileAsk& ask, bool multiple);
// The picked file, or empty when cancelled.
QString pickFileToOpen(QWidget* parent, const FileAsk& ask);
// Where to save: the proposed name (its file name only) in the start folder to begin with; empty when
// cancelled.
QString pickFileToSave(QWidget* parent, const FileAsk& ask, const QString& proposedName);
// A folder, starting in the given one (the home folder when it is empty or gone); empty when cancelled.
QString pickFolder(QWidget* parent, const QString& title, const QString& start);
