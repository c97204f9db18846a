// WAV files of 16-bit PCM: the 44-byte header that rendered voice notes carry, and a strict reader for
// WAV files from elsewhere.
#pragma once

#include <QByteArrayView>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

inline constexpr size_t kWavHeaderSize = 44;

// The header of a mono 16,000 Hz 16-bit PCM file whose samples follow it: "RIFF", data length + 36,
// "WAVE", a 16-byte "fmt " chunk, then "data" and the data length; every number little-endian.
void writeWavHeader(std::span<char, kWavHeaderSize> header, uint32_t dataLength);

struct WavAudio {
    int sampleRate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved by channel
};

// The samples of a RIFF WAVE file of 16-bit PCM (format 1), any rate and channel count. Chunks other than
// "fmt " and "data" are skipped. Nothing when the bytes are anything else or damaged: a header that
// contradicts itself, a "data" chunk before "fmt ", a chunk that runs past the end, or a data length that
// is not a whole number of sample frames.
std::optional<WavAudio> readWav(QByteArrayView bytes);
