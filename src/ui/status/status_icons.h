// Glyphs of the icon font that only the status screens draw.
#pragma once

#include "ui/theme/app_icons.h"

namespace status_icons {

constexpr Icon kBell = static_cast<Icon>(0xe7f7);         // notifications_active
constexpr Icon kPalette = static_cast<Icon>(0xe40a);
constexpr Icon kCut = static_cast<Icon>(0xe14e);          // content_cut
constexpr Icon kVideoOff = static_cast<Icon>(0xe04c);     // videocam_off
constexpr Icon kPhotoOff = static_cast<Icon>(0xf022);     // hide_image
constexpr Icon kVisibility = static_cast<Icon>(0xe8f4);   // visibility

}  // namespace status_icons
