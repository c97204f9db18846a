/*
 * Turns recorded PCM into a finished WAV file held in one buffer. renderHere and renderOffThread
 * both copy the PCM to offset 44 of a fresh buffer and hand that to renderInto, which changes the
 * samples, measures them and fills in the header last. The two differ in the thread that runs
 * renderInto and in the way an exception travels: straight up the stack, or through a QPromise to
 * the awaiting coroutine.
 */
#include "core/media/voice_render.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/media/voice_render_io.h"
#include "core/media/voice_wave.h"

// The samples are used where they lie in the file's bytes, which are little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

// Clearing the lowest bit rounds down to whole 2-byte samples: 7 becomes 6, and 0 stays 0.
qsizetype evenLength(qsizetype length) {
    return length & ~qsizetype{1};
}

// The effect runs first, so the waveform describes the changed samples and not the recorded ones.
void renderSamples(std::span<int16_t> samples, VoiceEffect fx, QString& wave) {
    applyVoiceEffectInPlace(samples, fx);
    wave = waveFromPcm(samples);
}

}  // namespace

VoiceRender renderInto(QByteArray buffer, qsizetype pcmLength, VoiceEffect fx) {
    // The header's RIFF length (data + 36) is 32 bits: a longer recording would get a wrapped, wrong header.
    if (pcmLength > static_cast<qsizetype>(std::numeric_limits<uint32_t>::max() - 36))
        throw std::length_error("a voice note this long does not fit in a WAV file");
    // The 44 is taken from the buffer's side, so a huge pcmLength cannot overflow a sum; a buffer
    // under 44 bytes gives a negative difference and is refused even for an empty recording.
    if (pcmLength < 0 || pcmLength % 2 != 0 ||
        buffer.size() - static_cast<qsizetype>(kWavHeaderSize) < pcmLength)
        throw std::invalid_argument("voice rendering needs 44 free bytes and an even PCM length");
    buffer.truncate(static_cast<qsizetype>(kWavHeaderSize) + pcmLength);
    char* bytes = buffer.data();
    const size_t count = static_cast<size_t>(pcmLength / 2);
    VoiceRender render;
    char* pcm = bytes + kWavHeaderSize;
    // Whether offset 44 is aligned depends on where the array's storage begins. At an odd address
    // the samples go through an aligned copy, since using them as int16_t in place would be
    // undefined.
    if (reinterpret_cast<std::uintptr_t>(pcm) % alignof(int16_t) == 0) {
        renderSamples({reinterpret_cast<int16_t*>(pcm), count}, fx, render.wf);
    } else {
        std::vector<int16_t> samples(count);
        std::memcpy(samples.data(), pcm, static_cast<size_t>(pcmLength));
        renderSamples(samples, fx, render.wf);
        std::memcpy(pcm, samples.data(), static_cast<size_t>(pcmLength));
    }
    writeWavHeader(std::span<char, kWavHeaderSize>(bytes, kWavHeaderSize), static_cast<uint32_t>(pcmLength));
    // Multiplying before dividing keeps the milliseconds: 8,000 samples at 16,000 Hz give 500.
    render.ms = static_cast<qint64>(count) * 1000 / kVoiceSampleRate;
    render.bytes = std::move(buffer);
    return render;
}

VoiceRender renderHere(QByteArrayView pcm, VoiceEffect fx) {
    const qsizetype length = evenLength(pcm.size());
    QByteArray buffer(static_cast<qsizetype>(kWavHeaderSize) + length, '\0');
    if (length > 0) std::memcpy(buffer.data() + kWavHeaderSize, pcm.data(), static_cast<size_t>(length));
    return renderInto(std::move(buffer), length, fx);
}

QCoro::Task<VoiceRender> renderOffThread(QByteArray pcm, VoiceEffect fx) {
    const qsizetype length = evenLength(pcm.size());
    QByteArray packed(static_cast<qsizetype>(kWavHeaderSize) + length, '\0');
    if (length > 0) std::memcpy(packed.data() + kWavHeaderSize, pcm.constData(), static_cast<size_t>(length));
    pcm = QByteArray();  // the worker's buffer is the only copy from here on

    QPromise<VoiceRender> promise;
    QFuture<VoiceRender> result = promise.future();
    promise.start();
    QThread* worker =
        QThread::create([promise = std::move(promise), packed = std::move(packed), length, fx]() mutable {
            try {
                promise.addResult(renderInto(std::move(packed), length, fx));
            } catch (...) {
                // An exception that left the thread's function would end the program, so the
                // promise carries it to the co_await below.
                promise.setException(std::current_exception());
            }
            promise.finish();
        });
    worker->setObjectName(QStringLiteral("voice note"));
    // Connected before the start, so the finished signal cannot be missed and the thread object is
    // deleted.
    QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    co_return co_await result;
}
