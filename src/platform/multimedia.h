// The desktop's sound through the sound module, which is loaded the first time a sound is played or recorded,
// a device listed or a media file measured.
#pragma once

#include "modules/multimedia_module.h"

namespace multimedia {

// The module's table; null when it cannot be loaded, which stderr is told once.
const QuilvaretMultimediaModule* module();

}  // namespace multimedia
