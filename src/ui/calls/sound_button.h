// The sound-route button of the call screens: where the call's sound plays (earpiece, loudspeaker,
// Bluetooth headset, wired headphones), and its tap, which toggles the loudspeaker or, when there is more
// to choose, opens a sheet of routes.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>

#include "core/base/console.h"
#include "core/calls/call_audio.h"
#include "ui/theme/app_icons.h"

namespace sound_button {

QString soundLabel(SoundRoute route);
// The route the button shows for the engine's `speakerOn`.
SoundRoute shownSound(bool speakerOn);
Icon iconOf(SoundRoute route);
// The sheet's label of a route ("Phone", "Speaker", ...).
QString routeName(SoundRoute route);

// The tap: with no headset and nothing to allow, a headset route falls back to the phone and the speaker
// toggles; otherwise the sheet "Play the call through" offers the routes. Completes when done.
QCoro::Task<void> tapSound(QWidget* context, bool speakerOn, std::function<void()> toggleSpeaker,
                           std::function<void(SoundRoute)> useSound);
// The same with the device's routes and Bluetooth permission given (the desktop offers none).
QCoro::Task<void> tapSoundWith(QWidget* context, bool speakerOn, std::function<void()> toggleSpeaker,
                               std::function<void(SoundRoute)> useSound, QList<SoundRoute> routes,
                               QString bluetooth);

// The tap of a call screen's sound button, for an engine with `speakerOn`, `toggleSpeaker` and `useSound`;
// nothing once the page or the engine went.
template <class Engine>
std::function<void()> tapFor(QWidget* context, Engine* engine) {
    QPointer<QWidget> page(context);
    QPointer<Engine> watched(engine);
    return [page, watched] {
        if (!page || !watched) return;
        runDetached(tapSound(
                        page, watched->speakerOn(),
                        [watched] {
                            if (watched) watched->toggleSpeaker();
                        },
                        [watched](SoundRoute route) {
                            if (watched) watched->useSound(route);
                        }),
                    "sound");
    };
}

}  // namespace sound_button
