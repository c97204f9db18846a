// Icons of the chats, lock, invite and server pages of the settings that no other screen uses (code
// points of the icon font).
#pragma once

#include "ui/theme/app_icons.h"

namespace page_icons {

inline constexpr Icon kAutoBrightness = Icon(0xe1ab);
inline constexpr Icon kSun = Icon(0xe518);
inline constexpr Icon kMoon = Icon(0xe51c);
inline constexpr Icon kSmallerText = Icon(0xeadd);
inline constexpr Icon kText = Icon(0xe262);
inline constexpr Icon kLargerText = Icon(0xeae2);
inline constexpr Icon kThreads = Icon(0xe0bf);
inline constexpr Icon kAddLink = Icon(0xe178);
inline constexpr Icon kMinus = Icon(0xe15b);
inline constexpr Icon kCancel = Icon(0xe5c9);
inline constexpr Icon kPattern = Icon(0xe5c3);  // dots in a grid

}  // namespace page_icons
