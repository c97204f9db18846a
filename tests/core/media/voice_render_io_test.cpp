// The WAV header of rendered voice notes, and the reader of WAV files from elsewhere.
#include "core/media/voice_render_io.h"

#include <gtest/gtest.h>

#include <QtEndian>
#include <random>

namespace {

// Pins the WAV header byte by byte and then turns the reader on files made with it, on handwritten
// ones and on damaged ones. The header helper feeds the byte comparison and also the small mono
// files that the reader tests start from, so a wrong header shows first in the byte test. The
// reader answers with audio or with nothing; there is no partial result, and the damage test holds
// whatever it does return to the size of its input.
QByteArray header(uint32_t dataLength) {
    // Filled with a value other than zero, so a header byte that the writer forgets to set shows
    // up in the comparison.
    QByteArray bytes(kWavHeaderSize, '\x55');
    writeWavHeader(std::span<char, kWavHeaderSize>(bytes.data(), kWavHeaderSize), dataLength);
    return bytes;
}

QByteArray fromHex(const char* hex) {
    return QByteArray::fromHex(hex);
}

// A mono file written by our own header with these samples.
QByteArray wavOf(const std::vector<int16_t>& samples) {
    // The length is in bytes, two for each 16-bit sample.
    QByteArray bytes = header(static_cast<uint32_t>(samples.size() * 2));
    for (int16_t s : samples) {
        char le[2];
        // WAV samples are little-endian whatever the machine is, so the bytes are not copied
        // straight from memory.
        qToLittleEndian(s, le);
        bytes.append(le, 2);
    }
    return bytes;
}

TEST(WavHeader, IsByteExact) {
    // With no data the RIFF length is 36 (hex 24), the 44 header bytes less the 8 of the RIFF id
    // and the length itself. The rate is 16000 (3e80) and the byte rate 32000 (7d00), low byte
    // first.
    EXPECT_EQ(header(0), fromHex("52494646"
                                 "24000000"
                                 "57415645"
                                 "666d7420"
                                 "10000000"
                                 "0100"
                                 "0100"
                                 "803e0000"
                                 "007d0000"
                                 "0200"
                                 "1000"
                                 "64617461"
                                 "00000000"));
    // One second of sound: 32000 data bytes, and a RIFF length of 32000 + 36 = 32036, hex 7d24.
    EXPECT_EQ(header(32000), fromHex("52494646"
                                     "247d0000"
                                     "57415645"
                                     "666d7420"
                                     "10000000"
                                     "0100"
                                     "0100"
                                     "803e0000"
                                     "007d0000"
                                     "0200"
                                     "1000"
                                     "64617461"
                                     "007d0000"));
    // The longest data that fits: adding 36 gives exactly the largest 32-bit value, and one byte
    // more would wrap round to zero.
    EXPECT_EQ(header(0xFFFFFFFFu - 36).mid(4, 4), fromHex("ffffffff"));
}

TEST(WavReader, ReadsOurOwnFilesAndSkipsOtherChunks) {
    // Holds both ends of the 16-bit range, where a mistake in sign or byte order would show.
    const std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 1234};
    auto audio = readWav(wavOf(samples));
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 16000);
    EXPECT_EQ(audio->channels, 1);
    EXPECT_EQ(audio->samples, samples);

    // A stereo 44.1 kHz file with an odd-sized chunk (padded) between "fmt " and "data", and a RIFF length
    // that claims more than there is, as streaming writers leave it.
    const QByteArray stereo = fromHex(
        "52494646"
        "ffffffff"
        "57415645"
        "666d7420"
        "10000000"
        "0100"
        "0200"
        "44ac0000"
        "10b10200"
        "0400"
        "1000"
        "4c495354"
        "03000000"
        "616263"
        "00"
        "64617461"
        "08000000"
        "0100"
        "ffff"
        "0080"
        "ff7f");
    // The extra chunk has 3 bytes and one of padding, which its length does not count. A reader
    // that skipped 3 bytes instead of 4 would look for the next chunk one byte too early and miss
    // the data.
    audio = readWav(stereo);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sampleRate, 44100);
    EXPECT_EQ(audio->channels, 2);
    // Channels stay interleaved: 8 data bytes are two frames of left and right. The bytes 00 80
    // read as -32768 and ff 7f as 32767.
    EXPECT_EQ(audio->samples, (std::vector<int16_t>{1, -1, -32768, 32767}));
}

TEST(WavReader, RefusesWhatItCannotReadExactly) {
    // 52 bytes: the header and 8 bytes of samples. The cases below are variations of it.
    const QByteArray good = wavOf({1, 2, 3, 4});
    // Patches a fresh copy, so a case differs from the good file in one field and can be refused
    // for that reason alone.
    const auto changed = [&](int at, const char* hex) {
        QByteArray bytes = good;
        const QByteArray patch = fromHex(hex);
        bytes.replace(at, patch.size(), patch);
        return bytes;
    };
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // Offsets used below: fmt id 12, its length 16, format 20, channels 22, rate 24, byte rate 28,
    // block size 32, bits 34, data id 36, data length 40. The good file has 8 data bytes, so a
    // length of 0a (10) runs past the end and 07 cuts a sample in half. A rate of 80000000 does
    // not fit a signed 32-bit number, and a byte rate of 8000 (32768) contradicts 16000 samples of
    // two bytes.
    const Case cases[] = {
        {"empty", QByteArray()},
        {"header only in part", good.left(30)},
        {"no samples yet", good.left(44 + 3)},
        {"not RIFF", changed(0, "52494658")},
        {"not WAVE", changed(8, "57415646")},
        {"compressed format", changed(20, "0300")},
        {"extensible format", changed(20, "feff")},
        {"no channels", changed(22, "0000")},
        {"no sample rate", changed(24, "00000000")},
        {"rate beyond range", changed(24, "00000080")},
        {"byte rate contradicts", changed(28, "00800000")},
        {"block size contradicts", changed(32, "0400")},
        {"8-bit samples", changed(34, "0800")},
        {"fmt chunk too short", changed(16, "0e000000")},
        {"fmt chunk runs past the end", changed(16, "ffffff7f")},
        {"data runs past the end", changed(40, "0a000000")},
        {"data length not whole frames", changed(40, "07000000")},
        {"no fmt chunk", changed(12, "4a554e4b")},
        {"no data chunk", changed(36, "4a554e4b")},
        {"data before fmt", fromHex("52494646"
                                    "2c000000"
                                    "57415645"
                                    "64617461"
                                    "02000000"
                                    "0100"
                                    "666d7420"
                                    "10000000"
                                    "0100"
                                    "0100"
                                    "803e0000"
                                    "007d0000"
                                    "0200"
                                    "1000")},
        {"two fmt chunks", good.left(36) + good.mid(12, 24) + good.mid(36)},
    };
    for (const auto& c : cases) EXPECT_FALSE(readWav(c.bytes)) << c.what;
}

// Damaged files of every kind: flipped bytes, cut files and random length fields. The reader must answer
// cleanly (the sanitizers watch), and whatever it reads must lie inside the bytes it was given.
TEST(WavReader, SurvivesDamagedFiles) {
    std::vector<int16_t> samples(200);
    // The products run past 32767 and wrap to negative values: 106 * 311 = 32966 becomes -32570.
    // So both signs occur.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 311);
    QByteArray base = wavOf(samples);
    // Offset 36 is where the data chunk began. The new chunk takes 14 bytes: 8 of id and length, 5
    // of content and 1 of padding.
    base.insert(36, fromHex("4c495354"
                            "05000000"
                            "6869212121"
                            "00"));  // a chunk to damage too
    // A fixed seed, so a round that fails does so again on the next run.
    std::mt19937 random(73);
    for (int round = 0; round < 4000; ++round) {
        QByteArray bytes = base;
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 4) {
                case 0:
                    bytes[int(random() % bytes.size())] = char(random());
                    break;
                case 1:
                    // The new size can be anything from 0 to the full length, so a file may also
                    // stay whole or vanish.
                    bytes.truncate(int(random() % (bytes.size() + 1)));
                    break;
                case 2: {  // a length field set to anything
                    // Multiples of four from 4 to 28, among them the RIFF length at 4, the fmt
                    // length at 16 and the sample rate at 24. The check below is needed because an
                    // earlier edit may have cut the file shorter.
                    const int at = int(random() % 7) * 4 + 4;
                    if (at + 4 <= bytes.size()) qToLittleEndian(uint32_t(random()), bytes.data() + at);
                    break;
                }
                default:
                    bytes.append(QByteArray(int(random() % 9), char(random())));
            }
            // Further edits would take a remainder by a size of zero, so an emptied file goes to
            // the reader as it is.
            if (bytes.isEmpty()) break;
        }
        const auto audio = readWav(bytes);
        // Refusing a damaged file is a good answer too; the checks apply just when audio comes
        // back.
        if (audio) {
            EXPECT_GT(audio->channels, 0);
            EXPECT_GT(audio->sampleRate, 0);
            // RIFF header, fmt chunk and data chunk header take at least 44 bytes, so the samples
            // can fill no more than the rest. More would mean that the reader trusted a length
            // field beyond the end.
            EXPECT_LE(qsizetype(audio->samples.size() * 2), bytes.size() - 44);
            EXPECT_EQ(audio->samples.size() % size_t(audio->channels), 0u);
        }
    }
}

}  // namespace
