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
// What a stopped recording is kept under.
struct Finished {
    QDateTime started;
    std::optional<qint64> chatId;
    QString name;
    bool video = false;
};
// Stops the capture, then hands its files to the store without waiting (a failure of keeping is only
// printed); without what to keep them under, or without a store, the files are deleted.
QCoro::Task<void> stopAndKeep(std::unique_ptr<WebrtcCapture> capture, QPointer<CallRecordings> store,
                              std::optional<Finished> finished);
}  // namespace call_recording_keep
