// Microphone streams and opened pieces from other devices are outside bytes: whatever they hold, the
// cutter hands out only whole frames it was given and the joiner makes a well-formed file.
#include <gtest/gtest.h>

#include <QRandomGenerator>
#include <QtEndian>

#include "core/safety/panic_audio.h"

namespace {

// A stream that is mostly ADTS-like: sync words, random header bits and lengths, random bodies.
QByteArray roughStream(QRandomGenerator& rng) {
    QByteArray bytes;
    const int parts = 1 + rng.bounded(400);
    for (int i = 0; i < parts; ++i) {
        if (rng.bounded(4) == 0) {
            bytes.append(QByteArray(1 + rng.bounded(12), char(rng.bounded(256))));
            continue;
        }
        const int length = rng.bounded(40);
        QByteArray frame(qMax(length, 7), char(rng.bounded(256)));
        frame[0] = char(0xFF);
        frame[1] = char(0xF0 | rng.bounded(16));
        frame[2] = char(rng.bounded(256));
        frame[3] = char(rng.bounded(4));
        frame[4] = char(length >> 3);
        frame[5] = char(((length & 7) << 5) | rng.bounded(32));
        bytes.append(frame.left(rng.bounded(8) == 0 ? rng.bounded(int(frame.size())) : frame.size()));
    }
    return bytes;
}

}  // namespace

TEST(PanicAudioFuzz, TheCutterGivesBackOnlyBytesOfTheStreamInOrder) {
    QRandomGenerator rng(20261217);
    for (int round = 0; round < 300; ++round) {
        const QByteArray stream = roughStream(rng);
        AdtsPieces cutter;
        QByteArray out;
        for (qsizetype at = 0; at < stream.size();) {
            const qsizetype chunk = 1 + rng.bounded(64);
            for (const QByteArray& piece : cutter.add(stream.mid(at, chunk))) {
                EXPECT_FALSE(piece.isEmpty());
                EXPECT_EQ(panicFormatOf(piece), PanicFormat::aac);
                out += piece;
            }
            at += chunk;
        }
        if (const std::optional<QByteArray> rest = cutter.flush()) out += *rest;
        EXPECT_LE(out.size(), stream.size());
        // Frames are taken whole and in order, so what comes out is a subsequence of what went in.
        qsizetype at = 0;
        for (const char c : out) {
            at = stream.indexOf(c, at);
            ASSERT_GE(at, 0);
            ++at;
        }
    }
}

TEST(PanicAudioFuzz, JoiningAnyPiecesMakesAWellFormedFile) {
    QRandomGenerator rng(7);
    for (int round = 0; round < 500; ++round) {
        QList<QByteArray> pieces;
        const int count = rng.bounded(5);
        for (int i = 0; i < count; ++i) {
            QByteArray piece(rng.bounded(80), char(rng.bounded(256)));
            if (rng.bounded(2) && piece.size() >= 4) piece.replace(0, 4, "RIFF");
            pieces.append(piece);
        }
        const PanicAudio audio = joinPanicPieces(pieces);
        if (audio.format == PanicFormat::aac) continue;
        ASSERT_GE(audio.bytes.size(), 44);
        EXPECT_EQ(audio.bytes.left(4), "RIFF");
        EXPECT_EQ(qFromLittleEndian<quint32>(audio.bytes.constData() + 40), quint32(audio.bytes.size() - 44));
        EXPECT_NE(qFromLittleEndian<quint32>(audio.bytes.constData() + 24), 0u);
    }
}
