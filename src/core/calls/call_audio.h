// The call's audio output. This desktop offers no routes: calls play through the desktop's default output,
// so choosing a route is only remembered for the call screens' sound button.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

enum class SoundRoute { phone, speaker, bluetooth, headphones };

class CallAudio : public QObject {
    Q_OBJECT
public:
    static CallAudio& instance();

    // The chosen route; none until one is chosen in a call.
    static std::optional<SoundRoute> current() { return instance().m_current; }

    // Before a call's media open: no route chosen.
    static void prepare();
    // The call's media run: no route chosen; answers whether the loudspeaker went on (never here).
    static QCoro::Task<bool> start(bool video);
    // Puts the chosen route back after the connection changed; nothing to do here.
    static void reassert() {}
    // The routes to choose from: none on this desktop (the sound button then toggles the loudspeaker).
    static QList<SoundRoute> routes() { return {}; }
    // The permission to look for Bluetooth devices: none is needed here.
    static QCoro::Task<QString> bluetooth();
    // Chooses a route.
    static void use(SoundRoute route);
    // The loudspeaker on (speaker) or off (phone).
    static void speakerOn(bool on);
    // The output name a route selects: "earpiece", "bluetooth" or "wired-headset"; none for the speaker.
    static std::optional<QString> outputName(SoundRoute route);

signals:
    void currentChanged();

private:
    CallAudio() = default;
    void setCurrent(std::optional<SoundRoute> route);
    std::optional<SoundRoute> m_current;
};

// Picture-in-picture for the call screens: never offered on this desktop.
class Pip {
public:
    static bool available() { return false; }
    // Would arm the floating window; does nothing here.
    static void arm(bool on) { Q_UNUSED(on); }
    // Would enter the floating window; answers false here.
    static QCoro::Task<bool> enter() { co_return false; }
    // Whether the program shows in the floating window: never here.
    static bool inPip() { return false; }
};
