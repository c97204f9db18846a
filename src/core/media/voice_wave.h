// The waveform of a voice note and its clock text.
//
// The waveform string holds exactly 40 digits "0" to "9", one per fortieth of the note, each a 5 dB step
// of loudness ((dB + 50) / 5 rounded: "0" is quieter than −47.5 dBFS, "9" is −7.5 dBFS or louder); it is
// empty when there was nothing to measure.
#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/json.h"

// Levels in dBFS (−160 stands for silence). Fewer than 40 levels repeat over several digits; more keep
// the loudest level of each fortieth.
QString waveFromLevels(std::span<const double> levels);
// 16-bit samples at 16,000 Hz, measured in 0.1 s blocks by their RMS.
QString waveFromPcm(std::span<const int16_t> samples);
// The bars to draw, 0 … 1, one per digit of a waveform string (other characters are skipped); a value
// that is not a string gives none.
std::vector<double> waveBars(const Json& value);
// Whole minutes, a colon and two-digit seconds: "0:07", "1:00", "75:03".
QString voiceClock(std::chrono::microseconds duration);
