// The per-chat notification sounds: a chat's tone name, its label and its sound, and the one shared player
// that plays them.
#pragma once

#include <QByteArray>
#include <QObject>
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
    // The chat-local entries to store for a chosen tone: "tone" (null for "default", which removes it) and
    // a null "quiet", so that choosing a tone also clears the older quiet flag.
    static Json localFor(const QString& tone);
    // Plays the tone once: "none" plays nothing, a tone without a sound of its own plays the system alert,
    // the others play their sound on the shared player, which first stops what it plays. A failure is only
    // printed.
    static void play(const QString& tone);
    // What sounds a tone; none until the program sets one (useSoundOutput), so tests stay silent.
    static inline std::function<void(const QString& tone)> player;
    // The desktop's alert sound; set by the screens' layer.
    static inline std::function<void()> systemAlert;
    // Plays through the desktop's audio output from now on.
    static void useSoundOutput();

    // The sound of an asset as WAV bytes (16-bit mono PCM); empty for a name that is no asset. Besides the
    // tones: the call screens' "sounds/ring.wav" and "sounds/ringback.wav", one cycle each.
    static QByteArray soundOf(const QString& asset);

    // Plays the asset over and over, on a player of its own, until the returned object (a child of
    // `parent`) is deleted. Without the desktop's output (tests, builds without audio) it plays nothing and
    // still returns a player. Throws for a name that is no asset.
    static QObject* loop(const QString& asset, QObject* parent);
    // Whether the desktop's output is in use.
    static bool soundOutput() { return static_cast<bool>(player); }
};
