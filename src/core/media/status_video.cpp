/*
 * Measures videos, makes picture thumbnails and works out how a long video is split. The two
 * coroutines wait without blocking their caller, one for a probe's callback and the other for a
 * worker thread. The rest is plain arithmetic on milliseconds, in which statusCutsFor runs
 * statusCuts on the picked span and shifts the result back into the video.
 */
#include "core/media/status_video.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QRegularExpression>
#include <QThread>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroThread>
#include <algorithm>
#include <cmath>
#include <memory>

#include "core/files/tmp_io.h"
#include "core/media/photo_tools.h"
#include "core/media/status_posts.h"
#include "platform/multimedia.h"

namespace status_video {

namespace {
constexpr int kThumbSide = 160;
constexpr int kThumbQuality = 60;
constexpr int kWaitMs = 10'000;
constexpr qint64 kShortestTrimMs = 1'000;
}  // namespace

QCoro::Task<std::optional<qint64>> lengthOf(QByteArray bytes, QString name) {
    // The sound module plays the video; without it no length is known.
    const QuilvaretMultimediaModule* sound = multimedia::module();
    if (!sound) co_return std::nullopt;
    static const QRegularExpression extension(QStringLiteral("\\.([A-Za-z0-9]{2,5})$"));
    const QRegularExpressionMatch match = extension.match(name);
    const QString ext = match.hasMatch() ? match.captured(1).toLower() : QStringLiteral("mp4");
    QString path;
    std::optional<qint64> length;
    try {
        path = co_await tmp_io::tempPath(QStringLiteral("status-length-%1.%2")
                                             .arg(QDateTime::currentMSecsSinceEpoch())
                                             .arg(ext));
        co_await tmp_io::writeFileBytes(path, bytes);
        QPromise<qint64> told;
        QFuture<qint64> future = told.future();
        told.start();
        // Declared after told, so it is destroyed before the promise its callback refers to.
        const std::unique_ptr<multimedia::LengthProbe> probe(
            sound->probe_length(path, kWaitMs, [&told](qint64 ms) {
                told.addResult(ms);
                told.finish();
            }));
        co_await qCoro(future).waitForFinished();
        if (future.resultCount() > 0 && future.result() > 0) length = future.result();
    } catch (...) {
        length = std::nullopt;
    }
    // Sits after the try block because a catch handler cannot co_await. The path is still empty
    // when tempPath itself threw.
    if (!path.isEmpty()) co_await tmp_io::deleteFile(path);
    co_return length;
}

QCoro::Task<std::optional<QByteArray>> statusThumb(QByteArray picture) {
    std::optional<QByteArray> thumb;
    std::unique_ptr<QThread> worker(QThread::create([&thumb, picture] {
        thumb = photo_tools::thumbPhoto(picture, kThumbSide, kThumbQuality, status::kMaxThumbnailBytes);
    }));
    worker->start();
    // The thread writes thumb through a reference into this coroutine, so thumb is read only once
    // the thread has ended.
    co_await qCoro(worker.get()).waitForFinished();
    if (thumb && thumb->size() > status::kMaxThumbnailBytes) thumb.reset();
    co_return thumb;
}

Range trimStart(qint64 lengthMs, std::optional<qint64> fromMs, std::optional<qint64> toMs) {
    const qint64 length = std::max<qint64>(0, lengthMs);
    const qint64 from = std::clamp<qint64>(fromMs.value_or(0), 0, length);
    const qint64 to = std::clamp<qint64>(toMs.value_or(length), 0, length);
    // Also catches swapped ends, whose difference is negative. In a 10,000 ms video, 4,000 to
    // 4,500 is only 500 ms and gives {0, 10,000}.
    if (to - from < kShortestTrimMs) return {0, length};
    return {from, to};
}

QList<Cut> statusCuts(std::optional<qint64> lengthMs) {
    if (!lengthMs || *lengthMs <= kOnePartUpTo) return {Cut{}};
    QList<Cut> parts;
    for (qint64 start = 0; start < *lengthMs && parts.size() < kMostParts; start += kPartMs) {
        const qint64 end = std::min(start + kPartMs, *lengthMs);
        // 125,000 ms gives 0–60,000, 60,000–120,000 and 120,000–125,000; at 120,900 ms the last
        // 900 ms are dropped. The first part is a full 60,000 ms here, so the list is never empty.
        if (end - start < kShortestPartMs) break;
        parts.append(Cut{start, end});
    }
    return parts;
}

QList<Cut> statusCutsFor(std::optional<qint64> lengthMs, std::optional<qint64> fromMs, std::optional<qint64> toMs) {
    if (!fromMs && !toMs) return statusCuts(lengthMs);
    const qint64 a = fromMs.value_or(0);
    const std::optional<qint64> b = toMs ? toMs : lengthMs;
    if (!b || a >= *b) return statusCuts(lengthMs);
    // Picking 30,000 to 160,000 cuts a span of 130,000; adding 30,000 gives 30,000–90,000,
    // 90,000–150,000 and 150,000–160,000. A span of up to 60,500 comes back as one open Cut, whose
    // ends become a and b.
    QList<Cut> parts = statusCuts(*b - a);
    for (Cut& part : parts) {
        part.from = a + part.from.value_or(0);
        part.to = part.to ? a + *part.to : *b;
    }
    return parts;
}

QString clipLength(qint64 ms) {
    // Rounding before the split turns 59,600 ms into 1:00, not 0:60. The sign is written apart
    // because -5 / 60 is 0 and would lose it: -5,000 gives -0:05.
    const qint64 seconds = std::llround(double(ms) / 1000.0);
    const qint64 whole = std::abs(seconds);
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QStringLiteral("-") : QString())
        .arg(whole / 60)
        .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace status_video
