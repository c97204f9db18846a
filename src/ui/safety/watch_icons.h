// Glyphs of the icon font that only the panic recording screens use.
#pragma once

#include "ui/theme/app_icons.h"

namespace watch_icons {

inline constexpr Icon kPlayCircleOutline = static_cast<Icon>(0xe039);
inline constexpr Icon kPauseCircleOutline = static_cast<Icon>(0xe036);
inline constexpr Icon kMicNone = static_cast<Icon>(0xe02a);
inline constexpr Icon kAudiotrack = static_cast<Icon>(0xe3a1);
inline constexpr Icon kCloudUpload = static_cast<Icon>(0xe2c3);

}  // namespace watch_icons
