// Writing voice notes out as text on this device. The program has one transcription service, set by the
// speech engine when the build has one; without it `instance()` is null and no screen offers transcripts.
// The service notifies its listeners whenever its download progress or its running transcriptions change.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/chat/models.h"

class Session;

// The failure of a model download that the user stopped.
class DownloadCancelled : public std::runtime_error {
public:
    DownloadCancelled() : std::runtime_error("Cancelled") {}
};

class Transcripts : public QObject {
    Q_OBJECT
public:
    // The size of the speech model's one-time download, in MB, as the screens announce it.
    static constexpr int kModelMb = 75;

    // The program's service, or none when this build has no speech engine.
    static Transcripts* instance();
    // Puts a service in place (none takes it away).
    static void install(std::unique_ptr<Transcripts> service);

    // Whether a note of that file name can be written out.
    virtual bool canDo(const QString& fileName) const = 0;
    // Whether a transcription of the message runs.
    virtual bool busyWith(const QString& messageId) const = 0;
    // Whether the speech model is on this device; false when the check fails.
    virtual QCoro::Task<bool> ready() = 0;
    // The text of the note (stored with the message through the session), or none when there was none.
    virtual QCoro::Task<std::optional<QString>> transcribe(Session* session, Msg message) = 0;
    // Fetches the speech model; throws DownloadCancelled after cancel(), or another failure.
    virtual QCoro::Task<void> download() = 0;
    // Asks a running download to stop.
    virtual void cancel() = 0;
    // The running download's fraction 0 … 1; none while no download runs or its fraction is not known yet.
    virtual std::optional<double> progress() const = 0;

    // "Transcribe" is offered for the note: a service is there and it can write out the file name.
    static bool offeredFor(const QString& fileName);

signals:
    void changed();
};
