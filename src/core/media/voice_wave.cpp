/*
 * Measures loudness and turns it into digits, bars and clock text. waveFromPcm reduces each block
 * of samples to one level in dB and passes the levels to waveFromLevels, which picks 40 digits;
 * waveBars maps such digits back to heights.
 */
#include "core/media/voice_wave.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr size_t kDigits = 40;
constexpr size_t kPcmBlock = 1600;  // 0.1 s
constexpr double kSilence = -160;

}  // namespace

QString waveFromLevels(std::span<const double> levels) {
    const size_t n = levels.size();
    if (n == 0) return {};
    QString wave;
    wave.reserve(kDigits);
    for (size_t i = 0; i < kDigits; ++i) {
        const size_t start = i * n / kDigits;
        // The start + 1 gives every digit at least one level. With 100 levels digit 1 covers
        // levels 2 to 4; with 3 levels digits 0 to 13 all read level 0.
        const size_t end = std::min(std::max(start + 1, (i + 1) * n / kDigits), n);
        double peak = kSilence;
        for (size_t l = start; l < end; ++l) peak = std::max(peak, levels[l]);
        // A peak of −20 gives (−20 + 50) / 5 = 6. Silence gives −22, which the clamp turns into 0
        // before the cast.
        const double digit = std::clamp(std::round((peak + 50) / 5), 0.0, 9.0);
        wave.append(QChar(u'0' + static_cast<int>(digit)));
    }
    return wave;
}

QString waveFromPcm(std::span<const int16_t> samples) {
    const size_t n = samples.size();
    if (n == 0) return {};
    std::vector<double> levels;
    levels.reserve((n + kPcmBlock - 1) / kPcmBlock);
    for (size_t begin = 0; begin < n; begin += kPcmBlock) {
        const size_t end = std::min(begin + kPcmBlock, n);
        double squares = 0;
        for (size_t i = begin; i < end; ++i) {
            const double v = samples[i] / 32768.0;
            squares += v * v;
        }
        const double rms = std::sqrt(squares / static_cast<double>(end - begin));
        // The logarithm of 0 is not finite, so a block of zeros gets the fixed silence level.
        levels.push_back(rms > 0 ? 20 * std::log(rms) / std::log(10.0) : kSilence);
    }
    return waveFromLevels(levels);
}

std::vector<double> waveBars(const Json& value) {
    std::vector<double> bars;
    if (!value.is_string()) return bars;
    for (const char c : value.get_ref<const std::string&>())
        if (c >= '0' && c <= '9') bars.push_back((c - '0') / 9.0);
    return bars;
}

QString voiceClock(std::chrono::microseconds duration) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count() - 60 * minutes;
    return QString::number(minutes) + u':' + QString::number(seconds).rightJustified(2, u'0');
}
