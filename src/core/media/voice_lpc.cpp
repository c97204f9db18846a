/*
 * Works hop by hop: a windowed frame around the hop gives the autocorrelation, predictor() turns
 * that into filter coefficients and an error, and synthesise() drives the filter with noise or
 * pulses scaled by that error. Filter memory, pulse phase and the last gain carry over from hop to
 * hop, so the hops must run in order.
 */
#include "core/media/voice_lpc.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "core/media/voice_fx.h"

namespace voice_lpc_detail {

double predictor(const Coefficients& r, Coefficients& a) {
    a.fill(0);
    a[0] = 1;
    // The small lift keeps the error away from zero for very predictable frames such as a pure
    // tone, since each step divides by it.
    double error = r[0] * 1.0001;
    if (!(error > 0.001)) return 0;
    Coefficients before{};
    for (size_t m = 1; m <= kOrder; ++m) {
        double acc = r[m];
        for (size_t l = 1; l < m; ++l) acc += a[l] * r[m - l];
        const double k = -acc / error;
        if (!(std::abs(k) < 1)) break;
        // Each new a[l] needs the old a[l] and the old a[m − l]; updating in place without this
        // copy would read values already changed.
        before = a;
        for (size_t l = 1; l < m; ++l) a[l] = before[l] + before[m - l] * k;
        a[m] = k;
        error *= 1 - k * k;
    }
    double widen = 1;
    for (size_t l = 1; l <= kOrder; ++l) {
        // The factor falls from 0.994 at l = 1 to about 0.908 at l = 16, which pulls every pole
        // slightly towards zero.
        widen *= 0.994;
        a[l] *= widen;
    }
    return error;
}

double synthesise(const Coefficients& a, std::array<double, kOrder>& memory, double drive) {
    double v = drive;
    for (size_t l = 1; l <= kOrder; ++l) v -= a[l] * memory[l - 1];
    if (!std::isfinite(v)) {
        memory.fill(0);
        return 0;
    }
    // The ranges overlap, so the copy runs from the oldest end; a forward copy would spread
    // memory[0] over the whole array.
    std::copy_backward(memory.begin(), memory.end() - 1, memory.end());
    memory[0] = v;
    return v;
}

}  // namespace voice_lpc_detail

using namespace voice_lpc_detail;

namespace {

struct AnalysisWindow {
    std::array<double, kFrame> w{};
    double energy = 0;  // Σ w²
};

// Hann sampled at half-sample offsets, so neither end is zero.
const AnalysisWindow& analysisWindow() {
    static const AnalysisWindow window = [] {
        AnalysisWindow made;
        for (size_t i = 0; i < kFrame; ++i) {
            made.w[i] =
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(i) + 0.5) / kFrame);
            made.energy += made.w[i] * made.w[i];
        }
        return made;
    }();
    return window;
}

}  // namespace

std::span<int16_t> lpcVocode(std::span<const int16_t> input, std::span<int16_t> output,
                             std::optional<double> buzzHz) {
    if (input.size() != output.size()) throw std::invalid_argument("voice stage buffers differ in length");
    const size_t n = input.size();
    if (n == 0) return output;
    const AnalysisWindow& window = analysisWindow();

    std::array<double, kFrame> frame{};
    Coefficients r{};
    Coefficients a{};
    std::array<double, kOrder> memory{};
    // The input of the hop before: the output has already overwritten it when working in place.
    std::array<double, kHop> previous{};
    double phase = 0;
    double gainBefore = 0;
    voice_fx_detail::Uniform53 random(11);
    const bool buzz = buzzHz && *buzzHz > 0;
    const double phaseStep = buzz ? *buzzHz / kVoiceSampleRate : 0;
    // Gives the pulse train a mean square of 1: at 100 Hz one pulse falls every 160 samples, with
    // height √160 ≈ 12.65.
    const double pulse = buzz ? std::sqrt(kVoiceSampleRate / *buzzHz) : 0;

    for (size_t j = 0; j < n; j += kHop) {
        // The frame covers j − 80 … j + 239.
        for (size_t k = 0; k < kFrame; ++k) {
            double value = 0;
            if (j + k >= kHop / 2) {
                const size_t t = j + k - kHop / 2;
                if (t < j)
                    value = previous[t + kHop - j];
                else if (t < n)
                    value = input[t];
            }
            frame[k] = value * window.w[k];
        }
        for (size_t m = 0; m <= kOrder; ++m) {
            double sum = 0;
            for (size_t l = m; l < kFrame; ++l) sum += frame[l] * frame[l - m];
            r[m] = sum;
        }
        // A sine reaches a ratio of 0.5 at about 2,667 Hz, so frames dominated by lower
        // frequencies count as voiced.
        const bool voiced = phaseStep > 0 && r[0] > 0 && r[1] > 0.5 * r[0];
        const double gain = std::sqrt(std::max(predictor(r, a), 0.0) / window.energy);

        const size_t length = std::min(kHop, n - j);
        // Must come before the hop is written, because the next frame reads back 80 samples of it.
        for (size_t k = 0; k < length; ++k) previous[k] = input[j + k];
        for (size_t k = 0; k < length; ++k) {
            // The phase advances in unvoiced hops too, so the pulses keep their beat across them.
            phase += phaseStep;
            const bool pulseDue = phase >= 1;
            if (pulseDue) phase -= 1;
            const double g =
                gainBefore + static_cast<double>(k + 1) * (gain - gainBefore) / static_cast<double>(length);
            // Evenly spread values from −1 to 1 have a variance of 1/3; the factor √3 brings the
            // noise to the same unit power as the pulses.
            const double excitation = voiced ? (pulseDue ? pulse : 0.0) : (2 * random.next() - 1) * 1.7320508;
            output[j + k] = voice_fx_detail::toSample(synthesise(a, memory, g * excitation));
        }
        gainBefore = gain;
    }
    return output;
}
