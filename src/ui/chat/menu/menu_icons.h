// Glyphs of the icon font that only the chat menu draws.
#pragma once

#include "ui/theme/app_icons.h"

namespace menu_icons {

constexpr Icon kBell = static_cast<Icon>(0xe7f7);       // notifications_active
constexpr Icon kBellOff = static_cast<Icon>(0xe7f6);    // notifications_off
constexpr Icon kPalette = static_cast<Icon>(0xe40a);
constexpr Icon kShare = static_cast<Icon>(0xe80d);
constexpr Icon kBroom = static_cast<Icon>(0xf0ff);      // cleaning_services
constexpr Icon kNote = static_cast<Icon>(0xe405);       // music_note
constexpr Icon kStarOutline = static_cast<Icon>(0xe83a);

}  // namespace menu_icons
