// Copies of panic recordings that the server asks this device to keep, so that a recording survives on
// devices when the server deletes its own copy: the account's own recordings and those of people who
// trust the user. Every piece is downloaded once, checked against its SHA-256 digest and stored as it was
// uploaded (still sealed with the recording key); the server hears how many pieces the device holds and
// whether its copy is complete. The pieces stay on disk until the recording is deleted for good.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>

#include "core/base/json.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_recorder.h"
#include "core/session/session_services.h"

class Api;
class Session;

class PanicCopies : public SessionService {
    Q_OBJECT
public:
    using KeepMine = std::function<QCoro::Task<void>(Json copy)>;

    static constexpr std::chrono::seconds kEvery{60};
    // Shown when a recording's pieces are here but no key on this device opens them.
    static constexpr const char* kUnreadableText =
        "This recording can't be opened on this device: its key isn't here.";

    PanicCopies(Api& api, QString username, KeepMine keepMine, std::shared_ptr<PanicClock> clock = nullptr);
    ~PanicCopies() override;

    // Recording id to the server's entry of the last good listing, in the server's order; each entry
    // carries "_done" once its copy needs no more work.
    const Json& copies() const { return copies_; }

    // Starts the 60-second timer (its passes ask the server only while some copy is unfinished) and
    // syncs once now; a second call does nothing.
    QCoro::Task<void> start();
    // Brings every copy up to date. A call during a pass asks for exactly one more pass. `quiet` passes do
    // nothing while every copy is done.
    QCoro::Task<void> sync(bool quiet = false);
    // Deletes the copy of the recording: only its own folder inside the panic folder.
    void forget(const QString& recordingId);
    // The recording's sound from the pieces here and on the server, opened with the recording key. Fails
    // with `kUnreadableText` when no key here opens it.
    static QCoro::Task<PanicAudio> assemble(Session& session, QString recordingId);

    void dispose() override;

private:
    // Brings one recording's copy up to date; the entry with its "_done".
    QCoro::Task<Json> copy(Json entry);

    Api& api_;
    QString username_;
    KeepMine keepMine_;
    std::shared_ptr<PanicClock> clock_;
    Json copies_ = Json::object();
    std::unique_ptr<PanicClock::Timer> timer_;
    bool running_ = false;
    bool again_ = false;
};
