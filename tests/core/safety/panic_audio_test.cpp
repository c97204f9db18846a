#include "core/safety/panic_audio.h"

#include <gtest/gtest.h>

#include <QtEndian>

namespace {

// One ADTS frame (MPEG-4, no CRC, mono) of `length` bytes in all, at sampling frequency index `rateIndex`;
// the body is filled with `fill`.
QByteArray frame(int rateIndex = 4, int length = 20, char fill = '\x11') {
    QByteArray bytes(length, fill);
    bytes[0] = char(0xFF);
    bytes[1] = char(0xF1);
    bytes[2] = char((1 << 6) | (rateIndex << 2));
    bytes[3] = char((1 << 6) | ((length >> 11) & 0x03));
    bytes[4] = char((length >> 3) & 0xFF);
    bytes[5] = char(((length & 0x07) << 5) | 0x1F);
    bytes[6] = char(0xFC);
    return bytes;
}

QByteArray frames(int count, int rateIndex = 4) {
    QByteArray bytes;
    for (int i = 0; i < count; ++i) bytes += frame(rateIndex, 20 + i % 5, char(i));
    return bytes;
}

struct Cut {
    QList<QByteArray> pieces;
    std::optional<QByteArray> rest;
};

// Feeds the stream in chunks of `chunk` bytes (all at once for 0) and flushes.
Cut cut(const QByteArray& stream, qsizetype chunk = 0) {
    AdtsPieces cutter;
    Cut result;
    if (chunk <= 0) chunk = stream.size() + 1;
    for (qsizetype at = 0; at < stream.size(); at += chunk)
        result.pieces += cutter.add(stream.mid(at, chunk));
    result.rest = cutter.flush();
    return result;
}

QByteArray wav(quint32 rate, const QByteArray& pcm) {
    return wavFromPcm(pcm, rate);
}

}  // namespace

TEST(AdtsPieces, APieceClosesWithTheFrameThatReachesFiveSecondsAtThatFramesRate) {
    struct Case {
        int rateIndex;
        int framesPerPiece;
    };
    const Case cases[] = {
        {4, 216},  // 44,100 Hz: 221,184 samples, just over 5 s
        {3, 235},  // 48,000 Hz
        {8, 79},   // 16,000 Hz
        {11, 40},  // 8,000 Hz
        {12, 36},  // 7,350 Hz
        {13, 79},  // the reserved indices count as 16,000 Hz
        {14, 79}, {15, 79},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rateIndex);
        const QByteArray one = frames(c.framesPerPiece, c.rateIndex);
        const Cut almost = cut(frames(c.framesPerPiece - 1, c.rateIndex));
        EXPECT_TRUE(almost.pieces.isEmpty());
        const Cut exact = cut(one + frames(3, c.rateIndex));
        ASSERT_EQ(exact.pieces.size(), 1);
        EXPECT_EQ(exact.pieces[0], one);
        EXPECT_EQ(exact.rest, frames(3, c.rateIndex));
    }
}

TEST(AdtsPieces, ChunkBoundariesAnywhereGiveTheSamePiecesAsOneChunk) {
    const QByteArray stream = frames(216 * 2 + 10);
    const Cut whole = cut(stream);
    ASSERT_EQ(whole.pieces.size(), 2);
    ASSERT_TRUE(whole.rest);
    // Sizes that split headers (1 to 6 bytes in) and bodies of frames at every offset.
    for (const qsizetype chunk : {1, 2, 3, 5, 6, 7, 13, 21, 64, 1000}) {
        SCOPED_TRACE(chunk);
        const Cut chunked = cut(stream, chunk);
        EXPECT_EQ(chunked.pieces, whole.pieces);
        EXPECT_EQ(chunked.rest, whole.rest);
    }
}

TEST(AdtsPieces, BytesThatAreNotFramesAreSkipped) {
    const QByteArray good = frames(216 + 2);
    const QByteArray notFrames[] = {
        QByteArray("garbage before the sync word"),
        QByteArray("\xFF\xF2\x50\x80\x02\x9F\xFC", 7),  // layer 1
        QByteArray("\xFF\xF1\x50\x80\x00\xBF\xFC", 7),  // length 5, shorter than a header
        QByteArray("\xFF\xFF\xFF", 3),
    };
    for (const QByteArray& junk : notFrames) {
        SCOPED_TRACE(junk.toHex().toStdString());
        const Cut before = cut(junk + good);
        ASSERT_EQ(before.pieces.size(), 1);
        EXPECT_EQ(before.pieces[0], frames(216));
        EXPECT_EQ(before.rest, frames(218).mid(frames(216).size()));
        const Cut only = cut(junk);
        EXPECT_TRUE(only.pieces.isEmpty());
        EXPECT_EQ(only.rest, std::nullopt);
    }
}

TEST(AdtsPieces, TheMpegTwoVersionBitAndACrcFlagStillMakeFrames) {
    QByteArray mpeg2 = frame();
    mpeg2[1] = char(0xF9);
    QByteArray withCrc = frame();
    withCrc[1] = char(0xF0);
    EXPECT_EQ(cut(mpeg2).rest, mpeg2);
    EXPECT_EQ(cut(withCrc).rest, withCrc);
}

TEST(AdtsPieces, FlushGivesNothingRightAfterAPieceAndDropsAnIncompleteFrame) {
    AdtsPieces cutter;
    EXPECT_EQ(cutter.flush(), std::nullopt);
    EXPECT_EQ(cutter.add(frames(216)).size(), 1);
    EXPECT_EQ(cutter.flush(), std::nullopt);

    const QByteArray half = frame(4, 40).left(25);
    EXPECT_TRUE(cutter.add(frames(2) + half).isEmpty());
    EXPECT_EQ(cutter.flush(), frames(2));
    // The dropped start is gone: its remaining bytes alone make no frame.
    EXPECT_TRUE(cutter.add(frame(4, 40).mid(25)).isEmpty());
    EXPECT_EQ(cutter.flush(), std::nullopt);
}

TEST(AdtsPieces, TheSampleCountStartsAgainAfterAFlush) {
    AdtsPieces cutter;
    cutter.add(frames(100));
    cutter.flush();
    EXPECT_TRUE(cutter.add(frames(215)).isEmpty());
    EXPECT_EQ(cutter.add(frames(1)).size(), 1);
}

TEST(PanicWav, TheHeaderIsByteExact) {
    const QByteArray expected = QByteArray::fromHex(
        "52494646"    // "RIFF"
        "28000000"    // 36 + 4
        "57415645"    // "WAVE"
        "666d7420"    // "fmt "
        "10000000"    // 16
        "0100"        // PCM
        "0100"        // mono
        "803e0000"    // 16,000 Hz
        "007d0000"    // 32,000 bytes per second
        "0200"        // bytes per sample frame
        "1000"        // 16 bits
        "64617461"    // "data"
        "04000000"    // 4 bytes
        "01020304");  // the samples as given
    EXPECT_EQ(wavFromPcm(QByteArray::fromHex("01020304"), 16'000), expected);
    EXPECT_EQ(wavFromPcm({}, 44'100).size(), 44);
}

TEST(PanicWav, FormatsOfOpenedPieces) {
    const struct {
        QByteArray piece;
        PanicFormat format;
    } cases[] = {
        {wav(16'000, "ab"), PanicFormat::wav},
        {QByteArray("RIFF12345678"), PanicFormat::wav},
        {QByteArray("RIFF1234567"), PanicFormat::unknown},  // 11 bytes
        {frame(), PanicFormat::aac},
        {frame().left(7), PanicFormat::aac},  // a header is enough to tell
        {frame().left(6), PanicFormat::unknown},
        {QByteArray("x") + frame(), PanicFormat::unknown},
        {QByteArray(), PanicFormat::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(panicFormatOf(c.piece), c.format) << c.piece.toHex().toStdString();
}

TEST(PanicWav, JoiningPrefersAacAndOtherwiseMakesOneWav) {
    // AAC pieces alone, in the given order, whatever else is in the list.
    const PanicAudio mixed =
        joinPanicPieces({frame(4, 20, 'a'), wav(16'000, "pcm"), frame(4, 30, 'b'), "noise"});
    EXPECT_EQ(mixed.format, PanicFormat::aac);
    EXPECT_EQ(mixed.bytes, frame(4, 20, 'a') + frame(4, 30, 'b'));

    const PanicAudio empty = joinPanicPieces({});
    EXPECT_EQ(empty.format, PanicFormat::wav);
    EXPECT_EQ(empty.bytes, wavFromPcm({}, 16'000));

    // The rate comes from the first WAV piece of 28 bytes or more; the 44-byte header is dropped from
    // each WAV piece and pieces of another format count as PCM as they are.
    const QByteArray shortWav = QByteArray("RIFF") + QByteArray(16, '\0');  // 20 bytes: too short for a rate
    const PanicAudio pcm =
        joinPanicPieces({shortWav, wav(8'000, "ab"), "cd", wav(44'100, "ef"), wav(22'050, "")});
    EXPECT_EQ(pcm.format, PanicFormat::wav);
    EXPECT_EQ(pcm.bytes, wavFromPcm("abcdef", 8'000));

    EXPECT_EQ(joinPanicPieces({wav(0, "xy")}).bytes, wavFromPcm("xy", 16'000));
}

TEST(PanicWav, ReserveLabels) {
    const std::pair<qint64, QString> cases[] = {
        {250, "250 MB"}, {500, "500 MB"}, {1023, "1023 MB"}, {1024, "1 GB"}, {1536, "1 GB"}, {2048, "2 GB"},
    };
    for (const auto& [mb, label] : cases) EXPECT_EQ(panicReserveLabel(mb), label);
}
