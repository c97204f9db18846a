// Rendering of a voice note recorded with an effect: the raw PCM (16-bit little-endian mono at 16,000 Hz)
// is changed in place by the effect's chain, a WAV header goes in front, and the waveform and length are
// measured. The recorder calls renderOffThread; the rest is the same work on the calling thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QCoro/QCoroTask>
#include <QString>
#include <QtGlobal>

#include "core/media/voice_fx.h"

struct VoiceRender {
    QByteArray bytes;  // the whole WAV file: 44-byte header and the changed samples
    qint64 ms = 0;     // length in milliseconds
    QString wf;        // 40-digit waveform, empty for an empty recording
};

// Packs the PCM behind 44 free bytes (its one copy; a trailing odd byte is dropped) and renders it on a
// new worker thread named "voice note", which shares nothing with the caller. A failure of the rendering
// reaches the awaiting caller.
QCoro::Task<VoiceRender> renderOffThread(QByteArray pcm, VoiceEffect fx);
// The same on the calling thread.
VoiceRender renderHere(QByteArrayView pcm, VoiceEffect fx);
// `buffer` holds 44 free bytes followed by `pcmLength` bytes of PCM (an even count); the samples are
// changed where they lie and the header is written in front of them.
VoiceRender renderInto(QByteArray buffer, qsizetype pcmLength, VoiceEffect fx);
