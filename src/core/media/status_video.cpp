#include "core/media/status_video.h"

#include <QDateTime>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <memory>

#include "core/files/tmp_io.h"
#include "core/media/photo_tools.h"
#include "core/media/status_posts.h"

#ifdef QUILVARET_HAVE_QT_MULTIMEDIA
#include <QMediaPlayer>
#include <QUrl>
#endif

namespace status_video {

namespace {
constexpr int kThumbSide = 160;
constexpr int kThumbQuality = 60;
constexpr int kWaitMs = 10'000;
constexpr qint64 kShortestTrimMs = 1'000;
}  // namespace

QCoro::Task<std::optional<qint64>> lengthOf(QByteArray bytes, QString name) {
#ifdef QUILVARET_HAVE_QT_MULTIMEDIA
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
        auto player = std::make_unique<QMediaPlayer>();
        QTimer deadline;
        deadline.setSingleShot(true);
        deadline.start(kWaitMs);
        player->setSource(QUrl::fromLocalFile(path));
        auto settled = [&player] {
            const auto status = player->mediaStatus();
            return status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
                   status == QMediaPlayer::BufferingMedia || status == QMediaPlayer::EndOfMedia ||
                   status == QMediaPlayer::InvalidMedia || player->error() != QMediaPlayer::NoError;
        };
        while (!settled() && deadline.isActive()) {
            const int left = std::max(1, deadline.remainingTime());
            co_await qCoro(player.get(), &QMediaPlayer::mediaStatusChanged, std::chrono::milliseconds(left));
        }
        if (player->error() == QMediaPlayer::NoError && player->duration() > 0) length = player->duration();
        player->stop();
    } catch (...) {
        length = std::nullopt;
    }
    if (!path.isEmpty()) co_await tmp_io::deleteFile(path);
    co_return length;
#else
    (void)bytes;
    (void)name;
    co_return std::nullopt;
#endif
}

QCoro::Task<std::optional<QByteArray>> statusThumb(QByteArray picture) {
    std::optional<QByteArray> thumb;
    std::unique_ptr<QThread> worker(QThread::create([&thumb, picture] {
        thumb = photo_tools::thumbPhoto(picture, kThumbSide, kThumbQuality, status::kMaxThumbnailBytes);
    }));
    worker->start();
    co_await qCoro(worker.get()).waitForFinished();
    if (thumb && thumb->size() > status::kMaxThumbnailBytes) thumb.reset();
    co_return thumb;
}

Range trimStart(qint64 lengthMs, std::optional<qint64> fromMs, std::optional<qint64> toMs) {
    const qint64 length = std::max<qint64>(0, lengthMs);
    const qint64 from = std::clamp<qint64>(fromMs.value_or(0), 0, length);
    const qint64 to = std::clamp<qint64>(toMs.value_or(length), 0, length);
    if (to - from < kShortestTrimMs) return {0, length};
    return {from, to};
}

QList<Cut> statusCuts(std::optional<qint64> lengthMs) {
    if (!lengthMs || *lengthMs <= kOnePartUpTo) return {Cut{}};
    QList<Cut> parts;
    for (qint64 start = 0; start < *lengthMs && parts.size() < kMostParts; start += kPartMs) {
        const qint64 end = std::min(start + kPartMs, *lengthMs);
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
    QList<Cut> parts = statusCuts(*b - a);
    for (Cut& part : parts) {
        part.from = a + part.from.value_or(0);
        part.to = part.to ? a + *part.to : *b;
    }
    return parts;
}

QString clipLength(qint64 ms) {
    const qint64 seconds = std::llround(double(ms) / 1000.0);
    const qint64 whole = std::abs(seconds);
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QStringLiteral("-") : QString())
        .arg(whole / 60)
        .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace status_video
