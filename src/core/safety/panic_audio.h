// The sound of a panic recording as independent pieces of about five seconds: runs of whole AAC frames in
// ADTS framing, or small WAV files of 16-bit mono PCM. Cutting the microphone's AAC stream into pieces,
// wrapping PCM as WAV, telling an opened piece's format and joining the opened pieces of one recording
// into one playable file. Pure byte work.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

// Cuts an ADTS AAC byte stream into pieces of whole frames, each at least five seconds long.
class AdtsPieces {
public:
    static constexpr int kSecondsPerPiece = 5;
    static constexpr int kSamplesPerFrame = 1024;

    // The pieces finished by these bytes, in order (often none). Anything between frames that is not a
    // frame is skipped; a frame cut off at the end waits for the next bytes.
    QList<QByteArray> add(QByteArrayView bytes);
    // The frames gathered since the last piece, or nothing when there are none. A frame still incomplete
    // is dropped.
    std::optional<QByteArray> flush();

private:
    QByteArray leftover_;
    QByteArray piece_;
    qint64 samples_ = 0;
};

enum class PanicFormat { aac, wav, unknown };

struct PanicAudio {
    QByteArray bytes;
    PanicFormat format = PanicFormat::wav;
};

// A WAV file (44-byte header, 16-bit mono at `sampleRate`) around the PCM bytes as given.
QByteArray wavFromPcm(QByteArrayView pcm, quint32 sampleRate);

// `wav` for 12 bytes or more starting "RIFF", `aac` when an ADTS frame starts at byte 0, else `unknown`.
PanicFormat panicFormatOf(QByteArrayView piece);

// The opened pieces of one recording, in piece order, as one playable file: the AAC pieces back to back
// when there is any AAC piece (the others are left out), otherwise one WAV of all the PCM at the rate
// of the first WAV piece that names one (16,000 when none does).
PanicAudio joinPanicPieces(const QList<QByteArray>& pieces);

// A reserve size in MB as text: "250 MB", and from 1024 on whole GB ("1 GB", "2 GB").
QString panicReserveLabel(qint64 megabytes);
