// The sound module (Qt Multimedia, and through it the sound server's client library and the audio codecs): the
// desktop's audio inputs, an output for 16-bit mono samples, the default input as a stream of such samples and
// the length of a media file. The module and the program are built together against the same Qt, so its table
// hands out C++ objects behind the small interfaces below. Each object lives on the thread that made it, which
// runs an event loop; callbacks come on that loop. Nothing throws across the table's functions.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

#include "modules/module_api.h"

#define QUILVARET_MULTIMEDIA_MODULE_FILE "libquilvaret_multimedia.so"
#define QUILVARET_MULTIMEDIA_MODULE_ENTRY "quilvaret_multimedia_module"
#define QUILVARET_MULTIMEDIA_MODULE_VERSION 1u

namespace multimedia {

// The default output, playing signed 16-bit little-endian mono samples at the rate it was made for.
class SoundOut {
public:
    virtual ~SoundOut() = default;
    // Stops what plays, then plays the samples once, or over and over when `repeat` until stop or deletion.
    virtual void play(const QByteArray& pcm, bool repeat) = 0;
    virtual void stop() = 0;
};

// The default input, open: its chunks reach the callback it was opened with until it is deleted.
class SoundIn {
public:
    virtual ~SoundIn() = default;
};

// A media file being read for its length; deleting it before it has told the length means it never does.
class LengthProbe {
public:
    virtual ~LengthProbe() = default;
};

}  // namespace multimedia

struct QuilvaretMultimediaModule {
    uint32_t version;
    // Whether the desktop has a default audio input, and whether it has any.
    bool (*has_default_input)();
    bool (*has_any_input)();
    // An output on the default device for samples at `rate` Hz, to be deleted by the caller.
    multimedia::SoundOut* (*new_output)(int rate);
    // Opens the default input for signed 16-bit mono samples at `rate` Hz; every chunk read reaches onChunk,
    // never after the input is deleted. Null, with the reason in *error, when it does not open.
    multimedia::SoundIn* (*open_input)(int rate, std::function<void(QByteArray)> onChunk, QString* error);
    // Starts reading the file at `path`; `done` gets its length in milliseconds, or 0 when it cannot be told
    // within waitMs, once, on the event loop and never before this returns.
    multimedia::LengthProbe* (*probe_length)(const QString& path, int waitMs, std::function<void(qint64)> done);
};

extern "C" QUILVARET_MODULE_EXPORT const QuilvaretMultimediaModule* quilvaret_multimedia_module(void);
