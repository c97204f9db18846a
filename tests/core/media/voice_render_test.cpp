// Rendering a recording with an effect into a WAV file with its waveform and length, here and on a worker
// thread.
#include "core/media/voice_render.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <QtEndian>
#include <random>

#include "core/media/voice_render_io.h"
#include "core/media/voice_wave.h"
#include "support/await.h"
#include "voice_signals.h"

namespace {

using namespace voice_test;

// Renders PCM with the effects and checks the WAV bytes, the length in milliseconds and the
// waveform against values worked out separately. Input comes from a generated signal that is the
// same on each call, or from recorded speech where there is some. The plain render is the
// yardstick: its samples are compared with the effect applied directly, and the worker thread's
// result is then compared with it. The sizes follow one rule, 44 header bytes plus the whole
// 16-bit samples.
const VoiceEffect kAllEffects[] = {VoiceEffect::none,    VoiceEffect::deep, VoiceEffect::high,
                                   VoiceEffect::robot,   VoiceEffect::mask, VoiceEffect::whisper,
                                   VoiceEffect::monotone};

QByteArray pcmOf(const std::vector<int16_t>& samples) {
    const auto bytes = bytesOf(samples);
    // This constructor copies the bytes, so the result does not depend on the local view or on the
    // samples.
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

// A voice-like test signal: a gliding buzz with a syllable rhythm and a little noise.
std::vector<int16_t> voiceLike(double seconds) {
    std::vector<int16_t> out(size_t(seconds * kRate));
    // Seeded anew on each call, so equal lengths give equal signals and renders of them can be
    // compared.
    std::mt19937 random(1);
    double phase = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / kRate;
        // Phase is summed up in cycles, so the pitch glides between 90 and 150 Hz without jumps in
        // the wave.
        phase += (120 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t)) / kRate;
        // High for a tenth of the cycle and slightly negative for the rest: 0.1 * 1.0 - 0.9 * 0.11
        // is about 0, so the buzz has almost no constant offset.
        const double buzz = std::fmod(phase, 1.0) < 0.1 ? 1.0 : -0.11;
        const double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
        // At most 2500 plus 99 of noise, far inside the 16-bit range, so the conversion cannot
        // overflow.
        out[i] = int16_t(std::lround(2500 * syllable * buzz + int(random() % 200) - 100));
    }
    return out;
}

std::vector<int16_t> samplesOf(const VoiceRender& render) {
    auto audio = readWav(render.bytes);
    // A file that cannot be read gives no samples, which then fails the caller's comparison
    // instead of reading an empty optional.
    return audio ? audio->samples : std::vector<int16_t>{};
}

TEST(VoiceRendering, WrapsTheChangedSamplesInAWavFileWithLengthAndWaveform) {
    const std::vector<int16_t> input = voiceLike(1.0);
    for (VoiceEffect fx : kAllEffects) {
        const VoiceRender render = renderHere(pcmOf(input), fx);
        // One second is 16000 samples or 32000 bytes. A wrong size ends the test here, before the
        // header and samples are compared.
        ASSERT_EQ(render.bytes.size(), 44 + 32000) << int(fx);
        EXPECT_EQ(render.bytes.left(44).toHex(),
                  QByteArray("52494646247d000057415645666d74201000000001000100803e0000"
                             "007d0000020010006461746100"
                             "7d0000"));
        EXPECT_EQ(render.ms, 1000);
        // The effect works in place, so it gets a copy and the next effect starts from the
        // untouched input.
        std::vector<int16_t> changed = input;
        applyVoiceEffectInPlace(changed, fx);
        EXPECT_EQ(samplesOf(render), changed) << int(fx);
        EXPECT_EQ(render.wf.size(), 40);
        // The waveform must show the sound after the effect, not the microphone's.
        EXPECT_EQ(render.wf, waveFromPcm(changed));
    }
}

TEST(VoiceRendering, LengthsAndEdgeSizes) {
    struct Case {
        qsizetype pcmBytes;
        qint64 ms;
        qsizetype wavBytes;
    };
    // Halves of samples are dropped and milliseconds rounded down: 3199 bytes are 1599 samples or
    // 99.9 ms, so 99 ms and 3198 data bytes. 32031 bytes are 16015 samples, 1000.9 ms, so 1000.
    const Case cases[] = {{0, 0, 44},
                          {1, 0, 44},
                          {2, 0, 46},
                          {3199, 99, 44 + 3198},
                          {3200, 100, 44 + 3200},
                          {3201, 100, 44 + 3200},
                          {32031, 1000, 44 + 32030}};
    for (const auto& c : cases) {
        const VoiceRender render = renderHere(QByteArray(c.pcmBytes, '\x01'), VoiceEffect::deep);
        EXPECT_EQ(render.ms, c.ms) << c.pcmBytes;
        EXPECT_EQ(render.bytes.size(), c.wavBytes) << c.pcmBytes;
        // Offset 40 holds the data length, which must be that of the samples written and not of
        // the odd input.
        EXPECT_EQ(qFromLittleEndian<uint32_t>(render.bytes.constData() + 40), uint32_t(c.wavBytes - 44))
            << c.pcmBytes;
        // The waveform is empty exactly when there is no sample; a single one, as with 2 bytes, is
        // enough to have one.
        EXPECT_EQ(render.wf.isEmpty(), c.wavBytes == 44) << c.pcmBytes;
    }
    const VoiceRender empty = renderHere(QByteArray(), VoiceEffect::mask);
    EXPECT_EQ(
        empty.bytes.toHex(),
        QByteArray(
            "524946462400000057415645666d74201000000001000100803e0000007d0000020010006461746100000000"));
    EXPECT_EQ(empty.wf, QString());
}

TEST(VoiceRendering, RenderIntoRefusesABufferThatDoesNotHoldThePcmOrALengthAWavCannotCarry) {
    // The buffer must have room for 44 header bytes plus the PCM. Here 8 bytes would need 52 of
    // the 50; below, 3 would fit but is not whole samples, and 40 is too small even for the
    // header.
    EXPECT_THROW(renderInto(QByteArray(50, 0), 8, VoiceEffect::none), std::invalid_argument);
    EXPECT_THROW(renderInto(QByteArray(50, 0), 3, VoiceEffect::none), std::invalid_argument);
    EXPECT_THROW(renderInto(QByteArray(50, 0), -2, VoiceEffect::none), std::invalid_argument);
    EXPECT_THROW(renderInto(QByteArray(40, 0), 0, VoiceEffect::none), std::invalid_argument);
    // Spare room is allowed and cut off: 44 + 6 leaves 50 of the 60 bytes.
    EXPECT_EQ(renderInto(QByteArray(60, 0), 6, VoiceEffect::none).bytes.size(), 50);
    // Beyond what the header's 32-bit lengths can say; refused before the buffer is looked at.
    EXPECT_THROW(renderInto(QByteArray(50, 0), 0xFFFFFFFFLL - 35, VoiceEffect::none), std::length_error);
    // Together with the 36 header bytes this length still fits in 32 bits, so it gets past the
    // length check and is refused because the buffer is too small. Two bytes more, as above, and
    // the sum is 2 to the power of 32. The kind of exception tells the two checks apart.
    EXPECT_THROW(renderInto(QByteArray(50, 0), 0xFFFFFFFFLL - 37, VoiceEffect::none), std::invalid_argument);
}

TEST(VoiceRendering, SameInputAndEffectGiveTheSameBytes) {
    // Guards against an effect that carries state from one render to the next.
    const QByteArray pcm = pcmOf(voiceLike(0.5));
    for (VoiceEffect fx : kAllEffects)
        EXPECT_EQ(renderHere(pcm, fx).bytes, renderHere(pcm, fx).bytes) << int(fx);
}

// sox reads what we write as the mono 16 kHz 16-bit file it claims to be.
TEST(VoiceRendering, AnIndependentReaderAgreesWithTheHeader) {
    if (!tool("sox")) GTEST_SKIP() << "sox checks the written file";
    QTemporaryDir dir;
    const QString path = dir.filePath("note.wav");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(renderHere(pcmOf(voiceLike(0.75)), VoiceEffect::robot).bytes);
    // Writes out what the file object still buffers, before another program opens the path.
    file.close();
    // soxi answers one property per call.
    const auto ask = [&](const char* option) {
        QProcess soxi;
        soxi.start("soxi", {option, path});
        soxi.waitForFinished(30000);
        return QString::fromUtf8(soxi.readAllStandardOutput()).trimmed().toStdString();
    };
    EXPECT_EQ(ask("-r"), "16000");
    EXPECT_EQ(ask("-c"), "1");
    EXPECT_EQ(ask("-b"), "16");
    // 0.75 s at 16000 samples a second.
    EXPECT_EQ(ask("-s"), "12000");
    EXPECT_EQ(ask("-e"), "Signed Integer PCM");
}

TEST(VoiceRendering, SpeechRendersUnderEveryEffect) {
    // Must stay ahead of the next line, which uses the speech without checking that there is any.
    SKIP_WITHOUT_SPEECH();
    const QByteArray pcm = pcmOf(*speech());
    for (VoiceEffect fx : kAllEffects) {
        const VoiceRender render = renderHere(pcm, fx);
        EXPECT_EQ(render.bytes.size(), 44 + pcm.size()) << int(fx);
        EXPECT_EQ(render.ms, qint64(speech()->size()) * 1000 / 16000);
        // Spoken words leave loud and quiet stretches in the waveform.
        const auto [lo, hi] = std::minmax_element(render.wf.begin(), render.wf.end());
        // The waveform is a row of digits, so the gap between the largest and the smallest
        // measures how much loudness varies. An effect that flattened the speech to one level
        // would fail here.
        EXPECT_GE(hi->digitValue() - lo->digitValue(), 4) << int(fx) << " " << render.wf.toStdString();
    }
}

TEST(VoiceRendering, OffThreadGivesTheSameResultWhileTheCallerKeepsRunning) {
    // Long enough that the worker is still busy when the caller starts waiting.
    const QByteArray pcm = pcmOf(voiceLike(6.0));
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    // An interval of zero fires whenever the event loop is free, so ticks are counted just while
    // the loop keeps turning.
    timer.start(0);
    const VoiceRender render = test::await(renderOffThread(pcm, VoiceEffect::monotone));
    timer.stop();
    // Fails if waiting for the worker blocked this thread, since the timer would never have had a
    // turn.
    EXPECT_GT(ticks, 0);
    EXPECT_EQ(render.bytes, renderHere(pcm, VoiceEffect::monotone).bytes);
    EXPECT_EQ(render.ms, 6000);
    // An odd trailing byte is dropped there too.
    const VoiceRender odd = test::await(renderOffThread(pcm.left(3201), VoiceEffect::high));
    // 3201 bytes hold 1600 samples and one byte over, so the result equals that of the first 3200.
    EXPECT_EQ(odd.bytes, renderHere(pcm.left(3200), VoiceEffect::high).bytes);
}

}  // namespace
