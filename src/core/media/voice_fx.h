// Voice effects: chains of small time-domain stages over 16-bit mono samples at 16,000 Hz.
//
// Every stage writes whole samples, rounding half away from zero, and clamps to the 16-bit range. The
// stages that take an input and an output may be given the same buffer to work in place; distinct buffers
// must not overlap and must have the same length. Noise comes from generators seeded anew on every call,
// so the same input and effect always give the same samples.
#pragma once

#include <cstdint>
#include <random>
#include <span>

// In the order the recorder offers them.
enum class VoiceEffect { none, deep, high, robot, mask, whisper, monotone };

inline constexpr int kVoiceSampleRate = 16000;

// Runs the effect's chain over the samples in place.
void applyVoiceEffectInPlace(std::span<int16_t> samples, VoiceEffect fx);

// Changes the pitch by the factor `ratio` (finite and above 0) and keeps the length: 40 ms Hann grains at
// half overlap, each read at `ratio` times the speed. Output positions that no grain reached are 0 (the
// first sample, and a tail at the end when the ratio is above 1).
std::span<int16_t> pitchShift(std::span<const int16_t> input, std::span<int16_t> output, double ratio);
// A wobble: the gain swings between 0.35 and 1.0 `hz` times per second.
std::span<int16_t> ringModulate(std::span<const int16_t> input, std::span<int16_t> output, double hz);
// Adds a fixed noise floor of about ±393 (1.2 % of full scale); the generator is seeded with 7.
std::span<int16_t> addNoise(std::span<const int16_t> input, std::span<int16_t> output);
// Raises quiet speech until the 90th percentile of the 20 ms block levels sits near 15 % of full scale,
// keeping the 99th at or below 35 %; the gain stays within 1 to 10 and peaks pass a soft knee at 80 %.
void normaliseLoudness(std::span<int16_t> samples);

namespace voice_fx_detail {

// Uniform reals in [0, 1) with 53 random bits from a fixed seed; the same seed gives the same sequence on
// every platform.
class Uniform53 {
public:
    explicit Uniform53(uint64_t seed) : engine_(seed) {}
    double next() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

private:
    std::mt19937_64 engine_;
};

// A real clamped to lo … hi and rounded half away from zero; a value that is not a number gives 0.
int16_t toSample(double value, double lo = -32768.0, double hi = 32767.0);

}  // namespace voice_fx_detail
