// The microphone as voice notes use it: a compressed file (AAC-LC in an MP4 container, 64,000 bit/s,
// 44,100 Hz, two channels, nothing of the sound changed) with a level reading every 100 ms, or a stream of
// raw 16 kHz mono 16-bit PCM chunks with gain control and noise suppression. `VoiceIn::make` is the
// factory the recorder uses; tests put another in its place.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

class VoiceIn {
public:
    virtual ~VoiceIn() = default;

    // Whether the program may use the microphone (on the desktop: an input device exists).
    virtual bool hasPermission() = 0;
    // Starts recording into the file at `path`; throws std::runtime_error when the input does not start.
    virtual void startFile(const QString& path) = 0;
    // Starts recording raw PCM; every chunk reaches `onChunk` on the event loop. Throws like startFile.
    virtual void startPcm(std::function<void(QByteArray)> onChunk) = 0;
    // The current level in dBFS (0 full scale, lower is quieter) every 100 ms while a file records;
    // an empty function ends the readings.
    virtual void setLevelListener(std::function<void(double)> onLevel) = 0;
    // Ends the recording; the file is complete (or the last chunk delivered) when this finishes.
    virtual QCoro::Task<void> stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Lets go of the device; nothing arrives afterwards.
    virtual void dispose() = 0;

    // The factory of the inputs recorders use.
    static std::function<std::unique_ptr<VoiceIn>()> make;
    // The microphone of this desktop over GStreamer.
    static std::unique_ptr<VoiceIn> makeDefault();
    // A GStreamer source description that replaces the microphone ("audiotestsrc is-live=true ..."):
    // recording then works without a sound server. Empty puts the microphone back.
    static void setSourceForTests(const QString& description);
};
