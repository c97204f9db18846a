/*
 * Hands out the sound module's function table from one FeatureModule, built on the first call and
 * kept for later ones.
 */
#include "platform/multimedia.h"

#include "core/base/feature_module.h"

namespace multimedia {

const QuilvaretMultimediaModule* module() {
    static FeatureModule file(QUILVARET_MULTIMEDIA_MODULE_FILE, QUILVARET_MULTIMEDIA_MODULE_ENTRY,
                              QUILVARET_MULTIMEDIA_MODULE_VERSION);
    return file.table<QuilvaretMultimediaModule>();
}

}  // namespace multimedia
