// Icons of the settings pages that no other screen uses (code points of the icon font).
#pragma once

#include "ui/theme/app_icons.h"

namespace settings_icons {

inline constexpr Icon kHelp = Icon(0xe8fd);          // a question mark in a circle
inline constexpr Icon kLive = Icon(0xea0b);          // a bolt
inline constexpr Icon kPolling = Icon(0xe627);       // two arrows round
inline constexpr Icon kFolder = Icon(0xe2c7);
inline constexpr Icon kGift = Icon(0xe8f6);

}  // namespace settings_icons
