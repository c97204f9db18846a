// Helpers of the status composer: the length of a picked video, the thumbnail of a status picture, the
// range a trim of a video starts from, the parts a long video goes up in and the m:ss of a length.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <optional>

namespace status_video {

// How long the video plays, in whole milliseconds; none when it cannot be told within 10 s or is not
// above 0. The bytes are played from a temporary copy that is deleted afterwards.
QCoro::Task<std::optional<qint64>> lengthOf(QByteArray bytes, QString name);

// A thumbnail for the "th" key: at most 160 px on its longer side and at most 24,576 bytes; none when the
// bytes are no picture or the thumbnail would be longer. Runs on a worker thread of its own.
QCoro::Task<std::optional<QByteArray>> statusThumb(QByteArray picture);

// The range a trim sheet starts with: from an earlier trim (each end absent or not), each end clamped to the
// video, and the whole video when the ends are less than a second apart.
struct Range {
    qint64 from = 0;
    qint64 to = 0;
    bool operator==(const Range&) const = default;
};
Range trimStart(qint64 lengthMs, std::optional<qint64> fromMs, std::optional<qint64> toMs);

// One part of a video: offsets in milliseconds; an absent end is the video's start or end.
struct Cut {
    std::optional<qint64> from;
    std::optional<qint64> to;
    bool operator==(const Cut&) const = default;
};
inline constexpr qint64 kOnePartUpTo = 60'500;
inline constexpr qint64 kPartMs = 60'000;
inline constexpr qint64 kShortestPartMs = 1'000;
inline constexpr int kMostParts = 10;

// The parts a video of that length goes up in: the whole of it up to 60.5 s (or when the length is not
// known), else parts of 60 s one after another, at most ten, a last part under a second dropped.
QList<Cut> statusCuts(std::optional<qint64> lengthMs);
// The parts of the picked range [from, to] (an absent end is the video's start or end), in offsets of the
// video; the parts of the whole video when no range is picked or it is empty.
QList<Cut> statusCutsFor(std::optional<qint64> lengthMs, std::optional<qint64> fromMs, std::optional<qint64> toMs);
// "m:ss" of a length, rounded to the nearest second (halves away from zero).
QString clipLength(qint64 ms);

}  // namespace status_video
