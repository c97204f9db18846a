/*
 * Alters recorded speech by running a fixed chain of stages over one buffer.
 * applyVoiceEffectInPlace() picks the chain, and each stage works on the rounded samples the one
 * before left. The level is set after the stages that shape the voice, since these change it.
 * Phases, grains and loudness are worked out from the start of the buffer on every call, so a
 * recording has to be passed whole, not in pieces.
 */
#include "core/media/voice_fx.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "core/media/voice_lpc.h"

namespace voice_fx_detail {

int16_t toSample(double value, double lo, double hi) {
    // std::clamp would pass a NaN through, and converting that to an integer is undefined.
    if (std::isnan(value)) return 0;
    return static_cast<int16_t>(std::round(std::clamp(value, lo, hi)));
}

}  // namespace voice_fx_detail

using voice_fx_detail::toSample;

namespace {

constexpr size_t kGrain = 640;  // 40 ms
constexpr size_t kGrainHop = kGrain / 2;
constexpr size_t kLoudnessBlock = 320;  // 20 ms

void requireSameLength(std::span<const int16_t> input, std::span<int16_t> output) {
    if (input.size() != output.size()) throw std::invalid_argument("voice stage buffers differ in length");
}

// Symmetric Hann window, zero at both ends.
const std::array<double, kGrain>& grainWindow() {
    static const std::array<double, kGrain> window = [] {
        std::array<double, kGrain> w{};
        for (size_t i = 0; i < kGrain; ++i)
            w[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (kGrain - 1));
        return w;
    }();
    return window;
}

}  // namespace

// Each grain starts at its own output position but reads the input at `ratio` speed, which changes
// the pitch; a new grain every 320 samples keeps the length. At 0.72 a grain of 640 outputs spans
// about 460 inputs.
std::span<int16_t> pitchShift(std::span<const int16_t> input, std::span<int16_t> output, double ratio) {
    requireSameLength(input, output);
    if (!std::isfinite(ratio) || ratio <= 0)
        throw std::invalid_argument("pitch ratio must be finite and above 0");
    const size_t n = input.size();
    if (n == 0) return output;
    const auto& window = grainWindow();
    // Overlap-add accumulators indexed by output position modulo the grain length. Grains read at or after
    // their start and every output is written below the next grain's start, so in place is safe.
    std::array<double, kGrain> sum{};
    std::array<double, kGrain> weight{};
    // First output position not yet written; flushTo() moves it forward only.
    size_t next = 0;
    const auto flushTo = [&](size_t end) {
        for (; next < end && next < n; ++next) {
            const size_t slot = next % kGrain;
            // Dividing by the summed window weights evens out the overlap. The threshold catches
            // positions with no weight, such as the first sample, where the window is 0.
            output[next] = toSample(weight[slot] > 0.000001 ? sum[slot] / weight[slot] : 0.0);
            // The slot is cleared because the position 640 samples later uses it again.
            sum[slot] = 0;
            weight[slot] = 0;
        }
    };
    const double last = static_cast<double>(n);
    for (size_t start = 0; start < n; start += kGrainHop) {
        // Positions below this start get nothing from later grains, so they are final. This also
        // leaves at most 640 open positions, so no two share a slot.
        flushTo(start);
        for (size_t i = 0; i < kGrain; ++i) {
            const double q = static_cast<double>(start) + static_cast<double>(i) * ratio;
            const double floorQ = std::floor(q);
            // Interpolation needs the sample after floorQ as well. With 1,600 samples and ratio
            // 1.4, the last grain starts at 1,280 and stops after i = 227, so outputs 1,508 to
            // 1,599 stay 0.
            if (floorQ + 1 >= last) break;
            const auto c = static_cast<size_t>(floorQ);
            const double frac = q - floorQ;
            const double sample = input[c] * (1 - frac) + input[c + 1] * frac;
            const size_t slot = (start + i) % kGrain;
            sum[slot] += sample * window[i];
            weight[slot] += window[i];
        }
    }
    flushTo(n);
    return output;
}

std::span<int16_t> ringModulate(std::span<const int16_t> input, std::span<int16_t> output, double hz) {
    requireSameLength(input, output);
    const double step = 2.0 * std::numbers::pi * hz / kVoiceSampleRate;
    for (size_t i = 0; i < input.size(); ++i) {
        // The sine is mapped to 0 … 1 before scaling, so the gain never changes sign. It starts at
        // 0.675, where the sine is 0.
        const double gain = 0.35 + 0.65 * (0.5 + 0.5 * std::sin(step * static_cast<double>(i)));
        output[i] = toSample(input[i] * gain);
    }
    return output;
}

std::span<int16_t> addNoise(std::span<const int16_t> input, std::span<int16_t> output) {
    requireSameLength(input, output);
    voice_fx_detail::Uniform53 random(7);
    for (size_t i = 0; i < input.size(); ++i)
        output[i] = toSample(input[i] + (2 * random.next() - 1) * 32767 * 0.012);
    return output;
}

void normaliseLoudness(std::span<int16_t> samples) {
    const size_t n = samples.size();
    if (n == 0) return;
    // Rounded up, so a short last block counts too: 700 samples give 3 blocks, the last of 60,
    // averaged over its own length.
    const size_t blocks = (n + kLoudnessBlock - 1) / kLoudnessBlock;
    std::vector<double> levels(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        const size_t begin = b * kLoudnessBlock;
        const size_t end = std::min(begin + kLoudnessBlock, n);
        double squares = 0;
        for (size_t i = begin; i < end; ++i) squares += static_cast<double>(samples[i]) * samples[i];
        levels[b] = std::sqrt(squares / static_cast<double>(end - begin));
    }
    std::sort(levels.begin(), levels.end());
    // The index is rounded down: 50 blocks give entries 44 and 48 of the sorted levels. The floor
    // of 1.0 prevents division by zero on silence.
    const double p90 = std::max(levels[(blocks - 1) * 9 / 10], 1.0);
    const double p99 = std::max(levels[(blocks - 1) * 99 / 100], 1.0);
    // The smaller gain wins: levels of 1,000 and 4,000 allow 4.9 and 2.87, so 2.87 is used. The
    // lower bound of 1 means loud speech is never turned down.
    const double gain = std::clamp(std::min(4915.05 / p90, 11468.45 / p99), 1.0, 10.0);
    constexpr double knee = 26213.6;  // 80 % of full scale
    constexpr double room = 6553.4;   // what is left above the knee
    for (auto& sample : samples) {
        const double v = sample * gain;
        double a = std::abs(v);
        // Above the knee the curve flattens towards full scale instead of clipping: 32,767 becomes
        // about 31,205. The slope is 1 at the knee, so there is no kink.
        if (a > knee) a = knee + room * std::tanh((a - knee) / room);
        sample = toSample(std::copysign(a, v), -32767.0, 32767.0);
    }
}

void applyVoiceEffectInPlace(std::span<int16_t> samples, VoiceEffect fx) {
    switch (fx) {
        case VoiceEffect::none:
            // Leaves before the loudness step, so the samples stay untouched.
            return;
        case VoiceEffect::deep:
            pitchShift(samples, samples, 0.72);
            break;
        case VoiceEffect::high:
            pitchShift(samples, samples, 1.4);
            break;
        case VoiceEffect::robot:
            pitchShift(samples, samples, 0.9);
            ringModulate(samples, samples, 55);
            break;
        case VoiceEffect::mask:
            pitchShift(samples, samples, 0.8);
            ringModulate(samples, samples, 32);
            pitchShift(samples, samples, 1.08);
            normaliseLoudness(samples);
            // The noise floor goes on after the level is set, so it does not get raised with the voice.
            addNoise(samples, samples);
            // Returns here because the level is already set; falling through would run the
            // loudness step again, over the noise.
            return;
        case VoiceEffect::whisper:
            pitchShift(samples, samples, 1.1);
            lpcVocode(samples, samples);
            break;
        case VoiceEffect::monotone:
            pitchShift(samples, samples, 0.9);
            lpcVocode(samples, samples, 110.0);
            break;
    }
    normaliseLoudness(samples);
}
