// The LPC vocoder: its predictor, its synthesis filter, where its frames sit, and what it keeps of the
// sound it is given.
#include "core/media/voice_lpc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "voice_signals.h"

namespace {

using namespace voice_lpc_detail;
using namespace voice_test;
using Samples = std::vector<int16_t>;

Samples vocoded(const Samples& input, std::optional<double> buzz = std::nullopt) {
    Samples out(input.size());
    lpcVocode(input, out, buzz);
    return out;
}

// x[t] = a1·x[t−1] + a2·x[t−2] + noise.
Samples autoregressive(double a1, double a2, double noise, size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0, noise);
    Samples out(n);
    double x1 = 0, x2 = 0;
    for (auto& s : out) {
        const double x = a1 * x1 + a2 * x2 + normal(random);
        s = static_cast<int16_t>(std::lround(std::clamp(x, -32768.0, 32767.0)));
        x2 = x1;
        x1 = x;
    }
    return out;
}

// The resonance of the best second-order predictor of the samples (Yule-Walker), in Hz.
double resonanceHz(const Samples& x) {
    double r[3] = {0, 0, 0};
    for (size_t lag = 0; lag < 3; ++lag)
        for (size_t t = lag; t < x.size(); ++t) r[lag] += double(x[t]) * x[t - lag];
    const double det = r[0] * r[0] - r[1] * r[1];
    const double a1 = r[1] * (r[0] - r[2]) / det, a2 = (r[0] * r[2] - r[1] * r[1]) / det;
    return std::acos(a1 / (2 * std::sqrt(-a2))) * kRate / (2 * std::numbers::pi);
}

TEST(LpcPredictor, FollowsTheRecursionAndStopsBeforeAnUnstableOrder) {
    const double lift = 1.0001;
    struct Case {
        const char* what;
        Coefficients r;
        Coefficients a;  // expected
        double error;
    };
    const double k1 = -0.5 / lift;
    Coefficients stopsAtTwo{1, 0.5, 1.5};
    Coefficients onlyLag16{};
    onlyLag16[0] = 1;
    onlyLag16[16] = 0.5;
    Coefficients lastOrder{};
    lastOrder[0] = 1;
    lastOrder[16] = k1 * std::pow(0.994, 16);
    const Case cases[] = {
        {"no energy", Coefficients{}, Coefficients{1}, 0},
        {"too little energy", Coefficients{0.0009}, Coefficients{1}, 0},
        // k2 = −(1.5 + a1·0.5) / E comes out near −1.67: the order-1 predictor stays.
        {"|k| >= 1 at order 2", stopsAtTwo, Coefficients{1, k1 * 0.994}, lift * (1 - k1 * k1)},
        // Only the 16th lag is correlated: the recursion runs to order 16 and uses it.
        {"order 16", onlyLag16, lastOrder, lift * (1 - k1 * k1)},
    };
    for (const auto& c : cases) {
        Coefficients a;
        a.fill(7);
        const double error = predictor(c.r, a);
        EXPECT_NEAR(error, c.error, 1e-12) << c.what;
        for (size_t l = 0; l <= kOrder; ++l) EXPECT_NEAR(a[l], c.a[l], 1e-12) << c.what << " a[" << l << "]";
    }
}

TEST(LpcSynthesis, AFaultClearsTheMemoryAndTheFilterGoesOnFromZero) {
    Coefficients a{1, -0.5};
    std::array<double, kOrder> memory{};
    EXPECT_DOUBLE_EQ(synthesise(a, memory, 100), 100);
    EXPECT_DOUBLE_EQ(synthesise(a, memory, 0), 50);  // 0 − (−0.5)·100
    EXPECT_DOUBLE_EQ(memory[0], 50);
    EXPECT_DOUBLE_EQ(memory[1], 100);
    for (double fault : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(synthesise(a, memory, fault), 0);
        for (double m : memory) EXPECT_EQ(m, 0);
        EXPECT_DOUBLE_EQ(synthesise(a, memory, 10), 10);
    }
    // A blown-up memory is cleared the same way.
    memory.fill(std::numeric_limits<double>::max());
    Coefficients unstable{1, -2, -2};
    EXPECT_EQ(synthesise(unstable, memory, 1), 0);
    for (double m : memory) EXPECT_EQ(m, 0);
}

TEST(LpcVocode, SilenceGivesSilenceAndEmptyGivesEmpty) {
    for (std::optional<double> buzz : {std::optional<double>{}, std::optional<double>{110.0}}) {
        const Samples out = vocoded(Samples(1000, 0), buzz);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
    }
    Samples none;
    lpcVocode(none, none, 110.0);
    Samples shorter(10);
    EXPECT_THROW(lpcVocode(Samples(11), shorter), std::invalid_argument);
}

// A click at sample 1,050 lies in the frames of the hops at 960 (880 … 1,199) and 1,120 (1,040 … 1,359)
// only; each hop's gain ramps from the frame before, so sound runs from 960 up to the end of the hop at
// 1,280 and nowhere else. (Frames starting at their hop would also have reached the hop at 800.)
TEST(LpcVocode, FramesAreCentredOnTheirTenMillisecondHops) {
    Samples click(3000, 0);
    click[1050] = 30000;
    const Samples out = vocoded(click);
    const auto silentIn = [&](size_t from, size_t to) {
        return std::all_of(out.begin() + from, out.begin() + to, [](int16_t s) { return s == 0; });
    };
    EXPECT_TRUE(silentIn(0, 960));
    EXPECT_FALSE(silentIn(960, 1120));
    EXPECT_FALSE(silentIn(1120, 1280));
    EXPECT_FALSE(silentIn(1280, 1440));
    EXPECT_TRUE(silentIn(1440, out.size()));
}

// With 50 samples the only hop ramps its gain over 50 samples; padded with silence to 160 the frame is the
// same, so the filter and the noise are too, and the ramp over 160 makes everything 3.2 times quieter.
TEST(LpcVocode, AShortLastHopRampsOverItsOwnLength) {
    const Samples input = autoregressive(0.5, 0, 4000, 50, 5);
    Samples padded = input;
    padded.resize(160, 0);
    const Samples shortOut = vocoded(input), paddedOut = vocoded(padded);
    double energy = 0;
    for (size_t k = 0; k < input.size(); ++k) {
        EXPECT_NEAR(shortOut[k], 3.2 * paddedOut[k], 2.5) << k;
        energy += double(shortOut[k]) * shortOut[k];
    }
    EXPECT_GT(energy, 0);
}

TEST(LpcVocode, NoiseExcitationKeepsTheResonanceOfTheSound) {
    // Poles at radius 0.95 and 1,000 Hz.
    const double radius = 0.95, angle = 2 * std::numbers::pi * 1000 / kRate;
    const Samples input = autoregressive(2 * radius * std::cos(angle), -radius * radius, 300, 16000, 9);
    ASSERT_NEAR(resonanceHz(input), 1000, 20);
    const Samples out = vocoded(input);
    EXPECT_NEAR(resonanceHz(out), 1000, 50);
    // About the same level: the gain follows the prediction error.
    EXPECT_NEAR(rms(out) / rms(input), 1.0, 0.25);
}

TEST(LpcVocode, BuzzPutsOnePulseEvery145Or146SamplesInVoicedSound) {
    // Strongly correlated from sample to sample, so every frame counts as voiced.
    const Samples input = autoregressive(0.8, 0, 500, 16000, 4);
    const Samples out = vocoded(input, 110.0);
    // Pulses are the sharp rises; between them the filter's response dies away.
    const int16_t peak = *std::max_element(out.begin() + 1000, out.end());
    std::vector<size_t> onsets;
    for (size_t t = 1000; t < out.size(); ++t)
        if (out[t] > peak / 3 && out[t] - out[t - 1] > peak / 4) onsets.push_back(t);
    ASSERT_GT(onsets.size(), 90u);
    size_t shorter = 0, longer = 0;
    for (size_t i = 1; i < onsets.size(); ++i) {
        const size_t gap = onsets[i] - onsets[i - 1];
        ASSERT_TRUE(gap == 145 || gap == 146) << gap << " at " << onsets[i];
        (gap == 145 ? shorter : longer) += 1;
    }
    // 16000 / 110 = 145.45…
    EXPECT_NEAR(double(onsets.back() - onsets.front()) / double(onsets.size() - 1), 16000.0 / 110, 0.05);
    EXPECT_GT(shorter, 0u);
    EXPECT_GT(longer, 0u);
}

TEST(LpcVocode, BuzzThatIsNotAboveZeroMeansNoise) {
    const Samples input = autoregressive(0.8, 0, 500, 2000, 2);
    const Samples noise = vocoded(input);
    for (double buzz : {0.0, -110.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(vocoded(input, buzz), noise);
    EXPECT_NE(vocoded(input, 110.0), noise);
}

TEST(LpcVocode, InPlaceEqualsOutOfPlaceAndRepeats) {
    const Samples input = autoregressive(1.2, -0.6, 800, 4321, 8);
    for (std::optional<double> buzz : {std::optional<double>{}, std::optional<double>{110.0}}) {
        const Samples out = vocoded(input, buzz);
        Samples inPlace = input;
        lpcVocode(inPlace, inPlace, buzz);
        EXPECT_EQ(inPlace, out);
        EXPECT_EQ(vocoded(input, buzz), out);
    }
}

}  // namespace
