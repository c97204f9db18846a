// Helpers of the status composer: the length of a picked video, the thumbnail of a status picture and the
// range a trim of a video starts from.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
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

}  // namespace status_video
