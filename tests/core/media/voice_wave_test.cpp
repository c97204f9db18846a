// Waveform strings from level readings and from samples, bars from a stored value, and the clock text.
#include "core/media/voice_wave.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

QString repeated(char digit, int count = 40) {
    return QString(count, QChar(digit));
}

TEST(WaveFromLevels, MapsFiveDecibelStepsToDigits) {
    struct Case {
        double level;
        char digit;
    };
    const Case cases[] = {{-20, '6'},  {-47.5, '1'}, {-47.6, '0'}, {-2, '9'},   {0, '9'},    {12, '9'},
                          {-7.5, '9'}, {-7.6, '8'},  {-52.5, '0'}, {-160, '0'}, {-32.5, '4'}};
    for (const auto& c : cases)
        EXPECT_EQ(waveFromLevels(std::vector<double>{c.level}), repeated(c.digit)) << c.level;
    EXPECT_EQ(waveFromLevels({}), QString());
}

TEST(WaveFromLevels, SpreadsFewLevelsAndKeepsTheLoudestOfMany) {
    // Two readings: the first half of the digits from the first.
    EXPECT_EQ(waveFromLevels(std::vector<double>{-50, -5}), repeated('0', 20) + repeated('9', 20));
    // Three readings over 40 digits: buckets start at i·3/40, so 14, 13 and 13 digits.
    EXPECT_EQ(waveFromLevels(std::vector<double>{-45, -35, -25}),
              repeated('1', 14) + repeated('3', 13) + repeated('5', 13));
    // 80 readings: each digit keeps the louder of its pair.
    std::vector<double> many;
    for (int i = 0; i < 80; ++i) many.push_back(i % 2 ? -10 : -40);
    EXPECT_EQ(waveFromLevels(many), repeated('8'));
    // 41 readings: the last digit covers the last two.
    std::vector<double> odd(41, -50);
    odd.back() = 0;
    EXPECT_EQ(waveFromLevels(odd), repeated('0', 39) + "9");
    // A peak never goes below −160.
    EXPECT_EQ(waveFromLevels(std::vector<double>{-1000}), repeated('0'));
}

TEST(WaveFromPcm, MeasuresTenthsOfASecond) {
    EXPECT_EQ(waveFromPcm({}), QString());
    EXPECT_EQ(waveFromPcm(std::vector<int16_t>(16000, 0)), repeated('0'));
    // Full-scale square wave: RMS 1, 0 dB.
    std::vector<int16_t> loud(1600);
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i % 2) ? -32768 : 32767;
    EXPECT_EQ(waveFromPcm(loud), repeated('9'));
    // A constant 3,277 is −20 dB: digit 6. Quiet first second, loud second: half and half.
    std::vector<int16_t> steps(32000, 328);  // −40 dB: digit 2
    std::fill(steps.begin() + 16000, steps.end(), 3277);
    EXPECT_EQ(waveFromPcm(steps), repeated('2', 20) + repeated('6', 20));
    // A short last block is measured on its own samples.
    std::vector<int16_t> tail(1601, 0);
    tail.back() = 3277;
    EXPECT_EQ(waveFromPcm(tail), repeated('0', 20) + repeated('6', 20));
}

TEST(WaveBars, KeepsDigitsOfAStringOnly) {
    EXPECT_EQ(waveBars(Json("9x0")), (std::vector<double>{1.0, 0.0}));
    EXPECT_EQ(waveBars(Json("0369")), (std::vector<double>{0.0, 3 / 9.0, 6 / 9.0, 1.0}));
    EXPECT_EQ(waveBars(Json("\xc2\xb9\xd9\xa3"
                            "5")),
              (std::vector<double>{5 / 9.0}));  // other scripts' digits skipped
    for (const Json& notText : {Json(90), Json(nullptr), Json::array({9, 0}), Json::object()})
        EXPECT_TRUE(waveBars(notText).empty()) << notText.dump();
    EXPECT_TRUE(waveBars(Json("")).empty());
}

TEST(VoiceClock, WritesMinutesAndTwoDigitSeconds) {
    using namespace std::chrono;
    struct Case {
        microseconds duration;
        const char* text;
    };
    const Case cases[] = {{0s, "0:00"},     {7s, "0:07"},          {59900ms, "0:59"}, {60s, "1:00"},
                          {3600s, "60:00"}, {75min + 3s, "75:03"}, {999us, "0:00"},   {1000min, "1000:00"}};
    for (const auto& c : cases) EXPECT_EQ(voiceClock(c.duration), QString::fromLatin1(c.text)) << c.text;
}

}  // namespace
