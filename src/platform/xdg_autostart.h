// Starting the program when the user signs in to the desktop: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/quilvaret.desktop) that starts it in the background, in the tray.
#pragma once

#include <QString>

namespace xdg_autostart {

// The argument that starts the program without showing its window.
inline constexpr const char* kBackgroundArgument = "--background";

QString entryPath();
// The entry exists.
bool enabled();
// Writes the entry for the program (on) or removes it (off); false when that failed.
bool setEnabled(bool on, const QString& program);
// The entry's text for the program.
QString entryText(const QString& program);

}  // namespace xdg_autostart
