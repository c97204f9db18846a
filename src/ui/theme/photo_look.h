// The look of the photo pages (send preview, editor, crop): black pages with white text and icons, the
// selected state in amber, and the icons and type only these pages use.
#pragma once

#include <QColor>
#include <QFont>

#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/app_icons.h"

namespace photo_look {

inline QColor ground() { return QColor(Qt::black); }
inline QColor ink() { return QColor(Qt::white); }
inline QColor selected() { return AppColors::secondary(); }
// White at a share of full opacity (0 to 255).
inline QColor white(int alpha) { return QColor(255, 255, 255, alpha); }
inline QColor dim() { return white(138); }  // 54 %

inline constexpr Icon kCrop = Icon(0xe3be);
inline constexpr Icon kRotateRight = Icon(0xe41a);
inline constexpr Icon kFullscreen = Icon(0xe5d0);
inline constexpr Icon kTitle = Icon(0xe264);
inline constexpr Icon kPen = Icon(0xe150);

inline QFont barTitle() { return AppFonts::font(18, QFont::DemiBold); }
inline QFont action() { return AppFonts::font(15, QFont::Bold); }   // "Done", "Apply"
inline QFont quality() { return AppFonts::font(13, QFont::Black); }  // the "HD" letters
inline QFont label() { return AppFonts::font(28, QFont::ExtraBold); }  // words placed on a photo
inline QFont caption() { return AppFonts::font(15); }
inline QFont note() { return AppFonts::body(); }

}  // namespace photo_look
