// The per-chat notification sounds: a chat's tone name, its label and its sound file.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/base/json.h"

class Tones {
public:
    // The tone names, in the order they are offered.
    static const QStringList& names();
    // The chat's tone from its local map (none: no map): its "tone" when that is one of the names, else
    // "none" for a quiet chat, else "default".
    static QString of(const Json* local);
    static QString label(const QString& tone);
    // The sound file of a tone with a sound of its own; none for "default", "none" and unknown names.
    static std::optional<QString> asset(const QString& tone);
    // Plays the tone's sound once through the player; "none" plays nothing, a failure is only printed.
    static void play(const QString& tone);
    // What sounds a tone; none until the sound layer sets one.
    static inline std::function<void(const QString& tone)> player;
};
