/*
 * Keeps the sound route chosen for a call in one shared object and announces its changes, without
 * touching an audio device. Preparing or starting a call clears the choice; picking a route or
 * switching the loudspeaker sets it.
 */
#include "core/calls/call_audio.h"

CallAudio& CallAudio::instance() {
    static CallAudio audio;
    return audio;
}

void CallAudio::setCurrent(std::optional<SoundRoute> route) {
    // Nothing is announced when the route stays the same, which includes clearing a choice that is
    // already empty.
    if (route == m_current) return;
    m_current = route;
    emit currentChanged();
}

void CallAudio::prepare() {
    instance().setCurrent(std::nullopt);
}

QCoro::Task<bool> CallAudio::start(bool video) {
    Q_UNUSED(video);
    instance().setCurrent(std::nullopt);
    co_return false;
}

QCoro::Task<QString> CallAudio::bluetooth() {
    co_return QStringLiteral("granted");
}

std::optional<QString> CallAudio::outputName(SoundRoute route) {
    switch (route) {
    case SoundRoute::phone:
        return QStringLiteral("earpiece");
    case SoundRoute::bluetooth:
        return QStringLiteral("bluetooth");
    case SoundRoute::headphones:
        return QStringLiteral("wired-headset");
    case SoundRoute::speaker:
        break;
    }
    return std::nullopt;
}

// The desktop plays calls through its default output whatever the route, so the choice is only kept.
void CallAudio::use(SoundRoute route) {
    instance().setCurrent(route);
}

void CallAudio::speakerOn(bool on) {
    // Off chooses the phone route, which differs from no choice.
    instance().setCurrent(on ? SoundRoute::speaker : SoundRoute::phone);
}
