/*
 * Writes and reads the little-endian fields of WAV files. writeWavHeader fills a fixed 44-byte
 * layout, while readWav walks the chunks of a file from elsewhere, lets readFormat check the
 * format chunk, and copies the samples out at the first data chunk. The small helpers below do the
 * byte access for both.
 */
#include "core/media/voice_render_io.h"

#include <QtEndian>
#include <cstring>
#include <limits>

namespace {

// The parameter has 5 elements because a literal such as "RIFF" ends in a zero; only its 4 letters
// are copied.
void putTag(char* at, const char (&tag)[5]) {
    std::memcpy(at, tag, 4);
}
void put16(char* at, uint16_t value) {
    qToLittleEndian(value, at);
}
void put32(char* at, uint32_t value) {
    qToLittleEndian(value, at);
}

uint16_t get16(const char* at) {
    return qFromLittleEndian<uint16_t>(at);
}
uint32_t get32(const char* at) {
    return qFromLittleEndian<uint32_t>(at);
}
bool isTag(const char* at, const char (&tag)[5]) {
    return std::memcmp(at, tag, 4) == 0;
}

struct Format {
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t blockAlign = 0;
};

// A body longer than 16 bytes is accepted and its rest ignored.
std::optional<Format> readFormat(const char* body, uint32_t size) {
    if (size < 16) return std::nullopt;
    const uint16_t code = get16(body);
    Format format{get16(body + 2), get32(body + 4), get16(body + 12)};
    const uint32_t byteRate = get32(body + 8);
    const uint16_t bits = get16(body + 14);
    if (code != 1 || bits != 16 || format.channels == 0) return std::nullopt;
    // WavAudio holds the rate as an int, so a larger one is refused before the cast in readWav.
    if (format.sampleRate == 0 || format.sampleRate > static_cast<uint32_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    if (format.blockAlign != 2u * format.channels) return std::nullopt;
    // The product is taken in 64 bits so that a large rate cannot wrap into a false match. Stereo
    // at 44,100 Hz has blocks of 4 bytes and must state 176,400.
    if (byteRate != static_cast<uint64_t>(format.sampleRate) * format.blockAlign) return std::nullopt;
    return format;
}

}  // namespace

void writeWavHeader(std::span<char, kWavHeaderSize> header, uint32_t dataLength) {
    char* h = header.data();
    putTag(h, "RIFF");
    // The sum must fit in 32 bits, so dataLength may be at most 4,294,967,259; renderInto checks
    // this before calling.
    put32(h + 4, dataLength + 36);
    putTag(h + 8, "WAVE");
    putTag(h + 12, "fmt ");
    put32(h + 16, 16);
    put16(h + 20, 1);      // PCM
    put16(h + 22, 1);      // channels
    put32(h + 24, 16000);  // samples per second
    put32(h + 28, 32000);  // bytes per second
    put16(h + 32, 2);      // bytes per sample frame
    put16(h + 34, 16);     // bits per sample
    putTag(h + 36, "data");
    put32(h + 40, dataLength);
}

std::optional<WavAudio> readWav(QByteArrayView bytes) {
    const char* data = bytes.data();
    const uint64_t size = static_cast<uint64_t>(bytes.size());
    if (size < 12 || !isTag(data, "RIFF") || !isTag(data + 8, "WAVE")) return std::nullopt;
    // Some writers leave the RIFF length too large (streams of unknown length); the file's own end holds.
    const uint64_t end = std::min<uint64_t>(size, 8 + static_cast<uint64_t>(get32(data + 4)));
    std::optional<Format> format;
    // Positions are 64-bit, so a chunk length near 4 GiB cannot wrap them. The condition leaves
    // room for a whole 8-byte chunk header.
    for (uint64_t at = 12; at + 8 <= end;) {
        const char* chunk = data + at;
        const uint32_t length = get32(chunk + 4);
        const uint64_t bodyAt = at + 8;
        if (bodyAt + length > end) return std::nullopt;
        if (isTag(chunk, "fmt ")) {
            if (format) return std::nullopt;
            format = readFormat(data + bodyAt, length);
            if (!format) return std::nullopt;
        } else if (isTag(chunk, "data")) {
            // The remainder is defined because readFormat accepts only a blockAlign of twice a
            // nonzero channel count.
            if (!format || length % format->blockAlign != 0) return std::nullopt;
            WavAudio audio;
            audio.sampleRate = static_cast<int>(format->sampleRate);
            audio.channels = format->channels;
            audio.samples.resize(length / 2);
            for (size_t i = 0; i < audio.samples.size(); ++i)
                audio.samples[i] = qFromLittleEndian<int16_t>(data + bodyAt + 2 * i);
            // The first data chunk ends the reading; whatever follows it is not looked at.
            return audio;
        }
        at = bodyAt + length + (length & 1);  // chunks are padded to an even length
    }
    return std::nullopt;
}
