// The program's own tray picture: the logo on a clear square, as PNG bytes for the desktop shell.
#pragma once

#include <QByteArray>

namespace tray_picture {

inline constexpr int kSide = 64;

QByteArray png();

}  // namespace tray_picture
