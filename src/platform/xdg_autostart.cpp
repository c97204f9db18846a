#include "platform/xdg_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace xdg_autostart {

namespace {

// A quoted argument of an Exec key: the characters the desktop entry format reserves inside quotes are
// escaped, then every backslash once more for the string value.
QString quotedArgument(const QString& text) {
    QString quoted;
    for (const QChar c : text) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    // A field code is "%" and a letter; a literal one is written twice.
    quoted.replace(QLatin1Char('%'), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

QString entryPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart/quilvaret.desktop"));
}

bool enabled() { return QFileInfo(entryPath()).isFile(); }

QString entryText(const QString& program) {
    QString single = program;
    single.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Quilvaret\n"
                          "Comment=Opens in the background when you sign in.\n"
                          "Exec=%1 %2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(quotedArgument(single), QString::fromLatin1(kBackgroundArgument));
}

bool setEnabled(bool on, const QString& program) {
    const QString path = entryPath();
    if (!on) return !QFileInfo::exists(path) || QFile::remove(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    const QByteArray text = entryText(program).toUtf8();
    return file.write(text) == text.size() && file.commit();
}

}  // namespace xdg_autostart
