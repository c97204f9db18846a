/*
 * Decides path questions by comparing text, without looking at the disk. windowsBackupDir puts the
 * documents folder, and if need be the profile, through insideOneDrive, which compares both sides
 * in one form: backslashes, lower case, no trailing separator. Those normalised copies serve
 * comparison alone; the folder handed back keeps the case and slashes it came with.
 */
#include "core/app/win_paths.h"

#include <QStringList>

namespace win_paths {

namespace {

QString normalised(const QString& path) {
    QString out = path.trimmed().replace(QLatin1Char('/'), QLatin1Char('\\'));
    while (out.endsWith(QLatin1Char('\\'))) out.chop(1);
    return out.toLower();
}

}  // namespace

bool storePackagePath(const QString& executablePath) {
    QString path = executablePath;
    return path.replace(QLatin1Char('/'), QLatin1Char('\\')).toLower().contains(QLatin1String("\\windowsapps\\"));
}

bool insideOneDrive(const QString& path, const Environment& environment) {
    const QString target = normalised(path);
    if (target.isEmpty()) return false;
    for (const char* name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
        const QString root = normalised(environment.value(QString::fromLatin1(name)));
        // An unset variable gives an empty root, and the bare "\" prefix built from it would match
        // a network path such as "\\server\share".
        if (root.isEmpty()) continue;
        // The added backslash keeps siblings apart: root "c:\onedrive" takes in "c:\onedrive\docs"
        // but not "c:\onedrive2".
        if (target == root || target.startsWith(root + QLatin1Char('\\'))) return true;
    }
    for (const QString& part : target.split(QLatin1Char('\\')))
        if (part == QLatin1String("onedrive") || part.startsWith(QLatin1String("onedrive - "))) return true;
    return false;
}

QString joinWindows(const QString& folder, const QString& name) {
    if (folder.isEmpty()) return name;
    if (folder.endsWith(QLatin1Char('\\')) || folder.endsWith(QLatin1Char('/'))) return folder + name;
    return folder + QLatin1Char('\\') + name;
}

QString windowsBackupDir(const QString& documents, const Environment& environment) {
    const QString fallback = joinWindows(documents, QString::fromLatin1(kBackupFolder));
    if (!insideOneDrive(documents, environment)) return fallback;
    const QString profile = environment.value(QStringLiteral("USERPROFILE")).trimmed();
    if (!profile.isEmpty() && !insideOneDrive(profile, environment))
        return joinWindows(profile, QString::fromLatin1(kBackupFolder));
    return fallback;
}

}  // namespace win_paths
