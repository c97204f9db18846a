/*
 * Runs the state changes of the session's panic and web push services and announces them through
 * signals. Panic recording is handed to the session's recorder, with a discreet flag kept in step
 * around it, while the install hint is read from and written to secure storage. Disposal only
 * marks the service, so coroutines that resume later check that mark before emitting.
 */
#include "core/session/session_services.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/safety/panic_catch_up.h"
#include "core/safety/panic_key_share.h"
#include "core/safety/panic_recorder.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/secure_key_value.h"

// ---- SessionService ----

void SessionService::dispose() {
    if (disposed_) return;
    // Marked before the signal, so a listener that calls back in finds the service disposed and a
    // second call does nothing.
    disposed_ = true;
    for (QTimer* timer : findChildren<QTimer*>()) timer->stop();
    emit disposing();
}

// ---- Panic services, web push, history transfer ----

void PanicV2::setDiscreet(bool on) {
    if (discreet_ == on) return;
    discreet_ = on;
    emit changed();
}

QCoro::Task<std::optional<QString>> PanicV2::start(bool discreet) {
    PanicRecorder& recorder = session_.panic();
    if (recorder.recording() || recorder.starting()) co_return std::nullopt;
    // Set before the recorder is awaited, so the mode already holds while the recording starts;
    // any returned text undoes it below.
    setDiscreet(discreet);
    std::optional<QString> result;
    try {
        result = co_await recorder.start();
    } catch (const std::exception& error) {
        // a start that throws records nothing: say so instead of leaving a black screen over nothing
        consoleLine("panic", QStringLiteral("start failed: %1").arg(errorText(error)));
        result = QString::fromUtf8(kStartFailedText);
    }
    if (result) setDiscreet(false);
    co_return result;
}

QCoro::Task<void> PanicV2::stop() {
    co_await session_.panic().stop();
    if (!isDisposed()) emit changed();
}

// A plain stop leaves the discreet flag as it was; only this path clears it, after the recorder
// has finished.
QCoro::Task<void> PanicV2::stopFromLock() {
    co_await stop();
    setDiscreet(false);
}

void PanicV2::setLatestAlert(Json alert) {
    latestAlert_ = std::move(alert);
    emit changed();
}

QCoro::Task<void> WebPushSync::start() {
    if (started_) co_return;
    // Set before the read suspends, so an overlapping second call returns at once, possibly before
    // the hint is known.
    started_ = true;
    QPointer<WebPushSync> self(this);
    const std::optional<QString> hint = co_await secure_.read(QStringLiteral("web_install_hint"));
    if (!self || isDisposed()) co_return;
    // A key that was never stored compares unequal and counts as not done.
    hintDone_ = hint == QStringLiteral("done");
    emit changed();
}

QCoro::Task<bool> WebPushSync::install() {
    // No browser here to install the program into.
    const bool installed = false;
    co_await hintDealtWith();
    co_return installed;
}

QCoro::Task<void> WebPushSync::dismissInstall() {
    co_await hintDealtWith();
}

QCoro::Task<void> WebPushSync::hintDealtWith() {
    // Listeners hear of the change before the write, so they need not wait for storage.
    hintDone_ = true;
    if (!isDisposed()) emit changed();
    co_await secure_.write(QStringLiteral("web_install_hint"), QStringLiteral("done"));
}

namespace panic_plans {

void keyShareLater(Session& session, std::chrono::seconds delay) {
    PanicKeyShare::later(session, delay);
}

std::chrono::seconds soonDelay(qint64 deviceId) {
    return PanicKeyShare::soonDelay(deviceId);
}

void catchUpLater(Session& session) {
    PanicCatchUp::later(session);
}

}  // namespace panic_plans
