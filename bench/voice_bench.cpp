// Time to render 60 s of recorded voice with each effect (the recorder waits for this when it stops).
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "core/media/voice_render.h"

namespace {

constexpr int kSeconds = 60;
constexpr const char* kNames[] = {"none", "deep", "high", "robot", "mask", "whisper", "monotone"};

// 16 kHz PCM that behaves like speech for the stages: a gliding buzz in syllables, with pauses and noise.
QByteArray voiceLikePcm(int seconds) {
    std::vector<int16_t> samples(static_cast<size_t>(seconds) * 16000);
    std::mt19937 random(1);
    double phase = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        phase += (120 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t)) / 16000;
        const double buzz = std::fmod(phase, 1.0) < 0.1 ? 1.0 : -0.11;
        const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 3 * t));
        samples[i] = static_cast<int16_t>(
            std::lround(4000 * syllable * buzz + static_cast<int>(random() % 200) - 100));
    }
    return QByteArray(reinterpret_cast<const char*>(samples.data()),
                      static_cast<qsizetype>(samples.size() * 2));
}

void render60s(benchmark::State& state) {
    static const QByteArray pcm = voiceLikePcm(kSeconds);
    const auto fx = static_cast<VoiceEffect>(state.range(0));
    state.SetLabel(kNames[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize(renderHere(pcm, fx));
    state.SetBytesProcessed(state.iterations() * pcm.size());
}
BENCHMARK(render60s)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
