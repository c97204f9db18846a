// The voice-effect stages and chains, on synthetic signals whose answers are known and on spoken words.
#include "core/media/voice_fx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "voice_signals.h"

namespace {

using namespace voice_test;
using Samples = std::vector<int16_t>;

Samples applied(Samples samples, VoiceEffect fx) {
    applyVoiceEffectInPlace(samples, fx);
    return samples;
}

Samples shifted(const Samples& input, double ratio) {
    Samples out(input.size());
    pitchShift(input, out, ratio);
    return out;
}

// --- pitch shift ---

// Grains start every 20 ms at the input's own position and phase, so each grain plays the tone at f·r
// but the next one starts back in step with the input. A tone therefore comes out at the frequency
// nearest to f·r among f plus whole multiples of the grain rate (50 Hz): exactly f·r when its shift is a
// whole multiple of 50 Hz, and never more than 25 Hz from it.
double combShifted(double hz, double ratio) {
    return hz + 50 * std::round(hz * (ratio - 1) / 50);
}

TEST(PitchShift, MovesATonesPitchByTheRatioOnTheGrainComb) {
    struct Case {
        double hz, ratio;
    };
    const Case cases[] = {{500, 1.4}, {250, 1.4}, {625, 0.72}, {1250, 0.8}, {440, 0.72},
                          {440, 1.4}, {440, 0.9}, {440, 1.08}, {440, 1.1},  {330, 0.8}};
    for (const auto& c : cases) {
        const Samples out = shifted(tone(c.hz, 1.0, 8000), c.ratio);
        const double expected = combShifted(c.hz, c.ratio);
        ASSERT_LE(std::abs(expected - c.hz * c.ratio), 25);
        EXPECT_NEAR(dominantHz(out, expected - 60, expected + 60), expected, 0.5) << c.hz << " × " << c.ratio;
    }
}

// On a constant signal every reached position reproduces it exactly, so the reach of the grains shows.
TEST(PitchShift, LeavesOnlyTheFirstSampleAndARunOutTailUnreached) {
    const Samples dc(16000, 10000);
    {
        const Samples out = shifted(dc, 0.72);
        EXPECT_EQ(out[0], 0);
        EXPECT_TRUE(std::all_of(out.begin() + 1, out.end(), [](int16_t s) { return s == 10000; }));
    }
    {
        // With 16,000 samples the last grain starts at 15,680; above the ratio 1, position p is reached by
        // it only while its read position p + 0.4·(p − 15,680) + 1 stays below 16,000, that is up to 15,907.
        const Samples out = shifted(dc, 1.4);
        EXPECT_EQ(out[0], 0);
        EXPECT_TRUE(std::all_of(out.begin() + 1, out.begin() + 15908, [](int16_t s) { return s == 10000; }));
        EXPECT_TRUE(std::all_of(out.begin() + 15908, out.end(), [](int16_t s) { return s == 0; }));
    }
}

TEST(PitchShift, RatioOneGivesTheInputBack) {
    const Samples input = tone(300, 0.2, 12000);
    const Samples out = shifted(input, 1.0);
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(std::equal(out.begin() + 1, out.end() - 1, input.begin() + 1));
}

TEST(PitchShift, InPlaceEqualsOutOfPlaceAndShortOrEmptyInputsAreSafe) {
    const Samples input = tone(523, 0.5, 9000);
    for (double ratio : {0.72, 1.4}) {
        Samples inPlace = input;
        pitchShift(inPlace, inPlace, ratio);
        EXPECT_EQ(inPlace, shifted(input, ratio)) << ratio;
    }
    for (size_t n : {0u, 1u, 2u, 639u, 641u}) {
        Samples samples(n, 5000);
        pitchShift(samples, samples, 1.4);
        if (n > 0) {
            EXPECT_EQ(samples[0], 0);
        }
    }
}

TEST(PitchShift, RefusesBuffersOfDifferentLengthsAndUnusableRatios) {
    Samples input(100), output(99);
    EXPECT_THROW(pitchShift(input, output, 1.0), std::invalid_argument);
    for (double ratio : {0.0, -0.5, std::nan(""), HUGE_VAL})
        EXPECT_THROW(pitchShift(input, input, ratio), std::invalid_argument);
}

// --- wobble, noise, loudness ---

TEST(RingModulate, SwingsTheGainBetween035And1AtItsFrequency) {
    const Samples dc(2000, 20000);
    Samples out(dc.size());
    ringModulate(dc, out, 32);  // a period of 500 samples
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 20000);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), 7000);
    EXPECT_EQ(out[0], 13500);    // half way at the start
    EXPECT_EQ(out[125], 20000);  // a quarter period later, full
    EXPECT_EQ(out[375], 7000);   // three quarters, lowest
    for (size_t i = 0; i + 500 < out.size(); ++i) ASSERT_NEAR(out[i], out[i + 500], 1) << i;
}

TEST(AddNoise, AddsTheSameSmallFloorOnEveryCall) {
    const Samples silence(16000, 0);
    Samples first(silence.size()), second(silence.size());
    addNoise(silence, first);
    addNoise(silence, second);
    EXPECT_EQ(first, second);
    EXPECT_LE(*std::max_element(first.begin(), first.end()), 393);
    EXPECT_GE(*std::min_element(first.begin(), first.end()), -393);
    // Uniform over ±393: an RMS of 393 / √3.
    EXPECT_NEAR(rms(first), 393.2 / std::sqrt(3.0), 5);
    // Added to the signal, and clamped at full scale.
    Samples loud(1000, 32767);
    addNoise(loud, loud);
    EXPECT_EQ(*std::max_element(loud.begin(), loud.end()), 32767);
    EXPECT_GT(rms(loud), 32000);
}

TEST(NormaliseLoudness, RaisesQuietSpeechToItsTargetAndNeverTurnsDown) {
    struct Case {
        const char* what;
        Samples input;
        double expectedGain;
    };
    Samples burst = tone(200, 2.0, 1000);  // a quiet tone with a loud stretch in its loudest 5 % of blocks
    for (size_t i = 0; i < 1600; ++i) burst[i] = static_cast<int16_t>(burst[i] * 8);
    const std::vector<Case> cases = {
        {"quiet tone: p90 to 15 %", tone(200, 1.0, 1000), 4915.05 / (1000 / std::sqrt(2.0))},
        {"loud stretch: p99 held at 35 %", burst, 11468.45 / (8000 / std::sqrt(2.0))},
        {"loud tone: never turned down", tone(200, 1.0, 20000), 1.0},
        {"whisper: at most 10", tone(200, 1.0, 30), 10.0},
    };
    for (const auto& c : cases) {
        Samples out = c.input;
        normaliseLoudness(out);
        const double gain = rms(out) / rms(c.input);
        EXPECT_NEAR(gain, c.expectedGain, c.expectedGain * 0.01) << c.what;
    }
}

TEST(NormaliseLoudness, SoftKneeStaysInsideFullScale) {
    // Silence all round (gain 10, the cap) with one block at full scale of both signs.
    Samples samples(32000, 0);
    for (size_t i = 16000; i < 16320; ++i) samples[i] = (i % 2) ? 32767 : -32768;
    normaliseLoudness(samples);
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    EXPECT_EQ(*hi, 32767);
    EXPECT_EQ(*lo, -32767);
    // Below the knee (80 %) the gain is plain.
    Samples small(32000, 0);
    small[100] = 2000;
    small[101] = -2621;
    normaliseLoudness(small);
    EXPECT_EQ(small[100], 20000);
    EXPECT_EQ(small[101], -26210);
    // Above it the peak bends towards full scale.
    Samples knee(32000, 0);
    knee[100] = 3000;
    normaliseLoudness(knee);
    EXPECT_GT(knee[100], 26214);
    EXPECT_LT(knee[100], 30000);
}

TEST(NormaliseLoudness, SilenceAndEmptyStayAsTheyAre) {
    Samples silence(5000, 0);
    normaliseLoudness(silence);
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](int16_t s) { return s == 0; }));
    Samples none;
    normaliseLoudness(none);
}

// --- whole chains ---

const VoiceEffect kAllEffects[] = {VoiceEffect::none,    VoiceEffect::deep, VoiceEffect::high,
                                   VoiceEffect::robot,   VoiceEffect::mask, VoiceEffect::whisper,
                                   VoiceEffect::monotone};

struct ChainCase {
    VoiceEffect fx;
    const char* name;
    std::vector<double> ratios;  // the pitch shifts of the chain, in order
};

const ChainCase kChains[] = {
    {VoiceEffect::deep, "deep", {0.72}},      {VoiceEffect::high, "high", {1.4}},
    {VoiceEffect::robot, "robot", {0.9}},     {VoiceEffect::mask, "mask", {0.8, 1.08}},
    {VoiceEffect::whisper, "whisper", {1.1}}, {VoiceEffect::monotone, "monotone", {0.9}},
};

double stretchOf(const ChainCase& c) {
    double product = 1;
    for (double r : c.ratios) product *= r;
    return product;
}

TEST(VoiceEffectChain, NoneLeavesTheSamplesAlone) {
    const Samples input = tone(440, 0.3, 700);
    EXPECT_EQ(applied(input, VoiceEffect::none), input);
}

TEST(VoiceEffectChain, ToneComesOutAtTheChainsPitchAndLevel) {
    const Samples input = tone(440, 1.0, 1500);
    for (const auto& c : kChains) {
        if (c.fx == VoiceEffect::whisper || c.fx == VoiceEffect::monotone) continue;  // no pitch of its own
        const Samples out = applied(input, c.fx);
        ASSERT_EQ(out.size(), input.size()) << c.name;
        double expected = 440;
        for (double r : c.ratios) expected = combShifted(expected, r);
        EXPECT_NEAR(dominantHz(out, expected - 60, expected + 60), expected, 0.5) << c.name;
        // A steady tone: its 90th-percentile block sits at 15 % of full scale.
        EXPECT_NEAR(levelAt(out, 90), 4915, 4915 * 0.03) << c.name;
    }
}

// A steady level passes the pitch shifts unchanged, so what comes out of the wobbling chains is the
// wobble itself: its rate and its swing from 35 % to full.
TEST(VoiceEffectChain, WobblingChainsSwingASteadyLevelAtTheirRate) {
    struct Case {
        VoiceEffect fx;
        const char* name;
        double hz;
    };
    const Case cases[] = {{VoiceEffect::robot, "robot", 55}, {VoiceEffect::mask, "mask", 32}};
    for (const auto& c : cases) {
        const Samples out = applied(Samples(16000, 1000), c.fx);
        Samples wobble(out.size());
        double mean = 0;
        for (int16_t s : out) mean += s;
        mean /= double(out.size());
        for (size_t i = 0; i < out.size(); ++i) wobble[i] = static_cast<int16_t>(std::lround(out[i] - mean));
        EXPECT_NEAR(dominantHz(wobble, 10, 100), c.hz, 0.5) << c.name;
        // Away from the ends, where the grains reach nothing. The mask's noise floor (±393) blurs its
        // extremes.
        if (c.fx == VoiceEffect::robot) {
            const auto [lo, hi] = std::minmax_element(out.begin() + 1000, out.end() - 1000);
            EXPECT_NEAR(double(*lo) / *hi, 0.35, 0.01) << c.name;
        }
    }
}

// Spoken words: every chain keeps the length, stretches the spectral envelope by its pitch ratio (the
// vocoder keeps the envelope it is given) and sets the level.
TEST(VoiceEffectChain, SpeechKeepsItsLengthAndWordsAtTheChainsPitchAndLevel) {
    SKIP_WITHOUT_SPEECH();
    // Quiet speech, so the loudness stage has work to do.
    const Samples input = scaled(*speech(), 0.25);
    const std::vector<double> spectrumIn = logSpectrum(input);
    for (const auto& c : kChains) {
        const Samples out = applied(input, c.fx);
        ASSERT_EQ(out.size(), input.size()) << c.name;
        EXPECT_NEAR(spectralStretch(spectrumIn, out), stretchOf(c), stretchOf(c) * 0.02) << c.name;
        const double p90 = levelAt(out, 90), p99 = levelAt(out, 99);
        EXPECT_TRUE(std::abs(p90 - 4915) < 4915 * 0.03 || std::abs(p99 - 11468) < 11468 * 0.03)
            << c.name << " p90 " << p90 << " p99 " << p99;
        EXPECT_LT(p99, 11468 * 1.03) << c.name;
    }
}

// The vocoder chains replace the voice: monotone speaks on one pitch, whisper on none.
TEST(VoiceEffectChain, SpeechUnderTheVocoderLosesItsOwnPitch) {
    SKIP_WITHOUT_SPEECH();
    const Samples input = scaled(*speech(), 0.25);
    const std::vector<double> pitchIn = pitchTrack(input);
    ASSERT_GE(pitchIn.size(), 10u);

    const std::vector<double> monotone = pitchTrack(applied(input, VoiceEffect::monotone));
    ASSERT_GE(monotone.size(), pitchIn.size() / 2);
    const auto onBuzz =
        std::count_if(monotone.begin(), monotone.end(), [](double hz) { return std::abs(hz - 110) < 2; });
    EXPECT_GE(double(onBuzz), 0.9 * double(monotone.size()));

    const std::vector<double> whisper = pitchTrack(applied(input, VoiceEffect::whisper));
    EXPECT_LE(whisper.size(), pitchIn.size() / 5);
}

TEST(VoiceEffectChain, SilenceStaysSilentExceptUnderTheMasksNoise) {
    const Samples silence(8000, 0);
    for (VoiceEffect fx : kAllEffects) {
        const Samples out = applied(silence, fx);
        const int16_t peak = static_cast<int16_t>(std::max(-*std::min_element(out.begin(), out.end()),
                                                           int(*std::max_element(out.begin(), out.end()))));
        if (fx == VoiceEffect::mask) {
            EXPECT_GT(peak, 300);
            EXPECT_LE(peak, 394);
            EXPECT_EQ(applied(silence, fx), out);
        } else {
            EXPECT_EQ(peak, 0) << int(fx);
        }
    }
}

TEST(VoiceEffectChain, SameInputGivesTheSameSamples) {
    Samples input = tone(180, 0.5, 3000);
    std::mt19937 random(3);
    for (auto& s : input) s = static_cast<int16_t>(s + int(random() % 400) - 200);
    for (VoiceEffect fx : kAllEffects) EXPECT_EQ(applied(input, fx), applied(input, fx)) << int(fx);
}

}  // namespace
