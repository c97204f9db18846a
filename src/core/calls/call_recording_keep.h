// What both consent objects do with a finished recording: stop its capture and keep its files.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <memory>
#include <optional>

#include "core/calls/call_recording.h"
#include "core/calls/call_recordings.h"

namespace call_recording_keep {
// The finished files; none when there is no capture or it fails to stop.
QCoro::Task<WebrtcCapture::Files> stopCapture(std::unique_ptr<WebrtcCapture> capture);
// Keeps the files in the store; a failure is only printed, and without a store the files are deleted.
QCoro::Task<void> keepQuietly(QPointer<CallRecordings> store, QDateTime start, std::optional<qint64> chatId,
                              WebrtcCapture::Files files, qint64 ms, QString name, bool video);
}  // namespace call_recording_keep
