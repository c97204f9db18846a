// The microphone as the panic recorder uses it: a stream of raw chunks in one of two formats, opened and
// stopped on demand. Tests put a scripted source in its place.
#pragma once

#include <QByteArray>
#include <functional>
#include <memory>

enum class AudioStreamFormat {
    AacLc,  // ADTS frames, 96,000 bit/s, 44,100 Hz, one channel
    Pcm16,  // signed 16-bit little-endian samples, 16,000 Hz, one channel
};

class AudioCapture {
public:
    virtual ~AudioCapture() = default;

    // Whether the program may use the microphone at all.
    virtual bool permitted() = 0;
    virtual bool supportsAac() = 0;
    // Opens a stream; every chunk reaches onChunk on the event loop until `stop`. Throws
    // std::runtime_error when the stream cannot be opened.
    virtual void open(AudioStreamFormat format, std::function<void(QByteArray)> onChunk) = 0;
    // Ends the running stream; no chunk arrives afterwards. Nothing when none runs.
    virtual void stop() = 0;

    // The microphone of this desktop.
    static std::unique_ptr<AudioCapture> makeDefault();
    // The factory the panic recorder of a session uses; tests and test builds of the program put a
    // scripted microphone in its place.
    static inline std::function<std::unique_ptr<AudioCapture>()> make = &AudioCapture::makeDefault;
};
