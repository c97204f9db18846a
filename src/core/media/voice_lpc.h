// The LPC vocoder: keeps what is said and replaces the voice that said it. Each 10 ms hop is analysed as
// an all-pole filter of order 16 over a 20 ms Hann window centred on the hop, and resynthesised from white
// noise, or, with a buzz, from a pulse train at one fixed pitch in frames that sound voiced. 16-bit mono
// samples at 16,000 Hz; the length is kept; the output may be the input buffer itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

// `buzzHz` absent, or not above 0, gives noise excitation only. Noise comes from a generator seeded with 11,
// so the same input always gives the same output.
std::span<int16_t> lpcVocode(std::span<const int16_t> input, std::span<int16_t> output,
                             std::optional<double> buzzHz = std::nullopt);

namespace voice_lpc_detail {

inline constexpr size_t kOrder = 16;
inline constexpr size_t kHop = 160;         // 10 ms
inline constexpr size_t kFrame = 2 * kHop;  // 20 ms analysis window

using Coefficients = std::array<double, kOrder + 1>;

// Levinson-Durbin recursion over the autocorrelation r[0 … 16] with the diagonal lifted by 0.01 %, into the
// predictor a (a[0] = 1); a reflection coefficient of magnitude 1 or more, or not a number, ends the
// recursion with the predictor of the order before. The formant bandwidths are then widened (a[l]·0.994^l).
// Gives the prediction error; a frame with (nearly) no energy gives 0 and the all-zero predictor.
double predictor(const Coefficients& r, Coefficients& a);

// One output value of the synthesis filter 1/A(z): drive − Σ a[l]·memory[l − 1], with the memory holding
// the last 16 outputs, newest first; the memory then takes the new value. A value that is infinite or not
// a number clears the memory and gives 0, so one fault does not spread.
double synthesise(const Coefficients& a, std::array<double, kOrder>& memory, double drive);

}  // namespace voice_lpc_detail
