// Where the program runs from and where automatic backups go by default, written with Windows path rules:
// whether the program runs from a Store package, and a backup folder kept out of folders that OneDrive
// synchronises. Pure text functions; on Linux the OneDrive variables are absent and the default stands.
#pragma once

#include <QMap>
#include <QString>

namespace win_paths {

using Environment = QMap<QString, QString>;

// The backup folder's name under the documents folder or the user's profile.
inline constexpr const char* kBackupFolder = "Quilvaret";

// Whether the executable lies under a "\WindowsApps\" folder, in any case, with either slash.
bool storePackagePath(const QString& executablePath);
// Whether the path lies in a folder that OneDrive synchronises: one the environment names, or one that
// OneDrive named.
bool insideOneDrive(const QString& path, const Environment& environment);
// The default folder for automatic backups: "<documents>\Quilvaret", or "<USERPROFILE>\Quilvaret" when
// the documents folder is synchronised and the profile is not.
QString windowsBackupDir(const QString& documents, const Environment& environment);
// Joins a Windows path and a name with one "\".
QString joinWindows(const QString& folder, const QString& name);

}  // namespace win_paths
