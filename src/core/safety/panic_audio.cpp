/*
 * Cuts an AAC stream into pieces and puts the pieces of a recording back together as one playable
 * file. frameAt() reads the frame headers both for cutting in AdtsPieces and for recognising a
 * piece's format, and joinPanicPieces() uses that format to choose between chaining AAC and
 * rewrapping PCM through wavFromPcm(). AdtsPieces carries unfinished data from call to call, so
 * bytes must be added in stream order and flush() called at the end.
 */
#include "core/safety/panic_audio.h"

#include <QtEndian>

namespace {

constexpr int kHeaderBytes = 7;
constexpr qsizetype kWavHeaderBytes = 44;
constexpr quint32 kDefaultRate = 16'000;

// MPEG-4 audio sampling frequency indices 0 to 12; the reserved indices 13 to 15 count as 16 kHz.
constexpr int kSampleRates[16] = {96'000, 88'200, 64'000, 48'000, 44'100, 32'000, 24'000, 22'050,
                                  16'000, 12'000, 11'025, 8'000,  7'350,  16'000, 16'000, 16'000};

struct Frame {
    int length = 0;
    int sampleRate = 0;
};

// The ADTS frame that starts at `at`, or nothing: seven header bytes must be there, with the sync word,
// layer 0 and a length (header included) of at least seven bytes.
std::optional<Frame> frameAt(QByteArrayView data, qsizetype at) {
    if (at < 0 || at + kHeaderBytes > data.size()) return std::nullopt;
    const auto byte = [&](qsizetype offset) { return quint8(data[at + offset]); };
    // The mask checks the last four sync bits and the two layer bits and ignores the version and
    // checksum bits, so both 0xF1 and 0xF9 pass.
    if (byte(0) != 0xFF || (byte(1) & 0xF6) != 0xF0) return std::nullopt;
    // Thirteen bits spread over three bytes: with low bits 0 in byte 3, 0x2E in byte 4 and 0x60 in
    // byte 5 the length is 46 * 8 + 3 = 371.
    const int length = ((byte(3) & 0x03) << 11) | (byte(4) << 3) | (byte(5) >> 5);
    // Also keeps add() moving: a frame of length 0 would never advance its loop.
    if (length < kHeaderBytes) return std::nullopt;
    // The index is bits 2 to 5 of the third byte: 0x50 gives 4, which is 44,100 Hz.
    return Frame{length, kSampleRates[(byte(2) >> 2) & 0x0F]};
}

void appendLe32(QByteArray& out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void appendLe16(QByteArray& out, quint16 value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

}  // namespace

QList<QByteArray> AdtsPieces::add(QByteArrayView bytes) {
    QByteArray data = std::move(leftover_);
    data.append(bytes);
    QList<QByteArray> finished;
    qsizetype i = 0;
    while (i + kHeaderBytes <= data.size()) {
        const std::optional<Frame> frame = frameAt(data, i);
        if (!frame) {
            ++i;  // resynchronise byte by byte over anything that is not a frame
            continue;
        }
        // The position stays at the frame's start, so its header is kept in leftover_ and read
        // again next time.
        if (i + frame->length > data.size()) break;  // the rest of the frame comes with later bytes
        piece_.append(data.constData() + i, frame->length);
        samples_ += kSamplesPerFrame;
        // Judged by the current frame's rate: at 44,100 Hz a piece needs 220,500 samples, reached
        // with frame 216 (221,184).
        if (samples_ >= qint64(kSecondsPerPiece) * frame->sampleRate) {
            finished.append(std::exchange(piece_, QByteArray()));
            samples_ = 0;
        }
        i += frame->length;
    }
    leftover_ = data.mid(i);
    return finished;
}

std::optional<QByteArray> AdtsPieces::flush() {
    // Leaves the object empty, ready for another stream.
    leftover_.clear();
    samples_ = 0;
    QByteArray piece = std::exchange(piece_, QByteArray());
    if (piece.isEmpty()) return std::nullopt;
    return piece;
}

QByteArray wavFromPcm(QByteArrayView pcm, quint32 sampleRate) {
    const auto size = quint32(pcm.size());
    QByteArray wav;
    wav.reserve(kWavHeaderBytes + pcm.size());
    wav.append("RIFF");
    // Counts what follows this field, 36 more header bytes and the sound: 1,000 PCM bytes give
    // 1,036 in a file of 1,044.
    appendLe32(wav, 36 + size);
    wav.append("WAVE");
    wav.append("fmt ");
    appendLe32(wav, 16);
    appendLe16(wav, 1);  // PCM
    appendLe16(wav, 1);  // mono
    appendLe32(wav, sampleRate);
    // Bytes per second, at two bytes a sample: 16,000 Hz gives 32,000.
    appendLe32(wav, sampleRate * 2);
    appendLe16(wav, 2);
    appendLe16(wav, 16);
    wav.append("data");
    appendLe32(wav, size);
    wav.append(pcm);
    return wav;
}

PanicFormat panicFormatOf(QByteArrayView piece) {
    if (piece.size() >= 12 && piece.first(4) == QByteArrayView("RIFF")) return PanicFormat::wav;
    if (frameAt(piece, 0)) return PanicFormat::aac;
    return PanicFormat::unknown;
}

PanicAudio joinPanicPieces(const QList<QByteArray>& pieces) {
    QList<PanicFormat> formats;
    formats.reserve(pieces.size());
    for (const QByteArray& piece : pieces) formats.append(panicFormatOf(piece));

    if (formats.contains(PanicFormat::aac)) {
        // ADTS needs no container: the frames of all pieces play as one stream.
        QByteArray joined;
        for (qsizetype i = 0; i < pieces.size(); ++i)
            if (formats[i] == PanicFormat::aac) joined.append(pieces[i]);
        return {joined, PanicFormat::aac};
    }

    quint32 rate = kDefaultRate;
    bool rateRead = false;
    QByteArray pcm;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QByteArray& piece = pieces[i];
        if (formats[i] != PanicFormat::wav) {
            // Without any AAC piece, one of unknown format is taken as bare PCM.
            pcm.append(piece);
            continue;
        }
        // The rate is the four bytes at offset 24, hence 28. A rate of 0 also ends the search and
        // becomes 16,000 below.
        if (!rateRead && piece.size() >= 28) {
            rate = qFromLittleEndian<quint32>(piece.constData() + 24);
            rateRead = true;
        }
        // A piece that is only a header adds no sound.
        if (piece.size() > kWavHeaderBytes)
            pcm.append(piece.constData() + kWavHeaderBytes, piece.size() - kWavHeaderBytes);
    }
    return {wavFromPcm(pcm, rate == 0 ? kDefaultRate : rate), PanicFormat::wav};
}

QString panicReserveLabel(qint64 megabytes) {
    if (megabytes < 1024) return QString::number(megabytes) + QStringLiteral(" MB");
    // Whole gigabytes, rounded down: 1536 gives "1 GB".
    return QString::number(megabytes / 1024) + QStringLiteral(" GB");
}
