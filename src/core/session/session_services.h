// The per-account services a session owns: each is made by the session on first use, lives as long as the
// session and, where listed, is disposed with it. Services whose own feature is not written yet keep only
// what the session calls on them; each such class says which work fills it in.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "core/crypto/device_keys.h"
#include "core/base/json.h"
#include "core/chat/scheduled_sends.h"
#include "core/media/stickers.h"
#include "core/notify/closed_app_notices.h"
#include "core/session/history_transfer.h"
#include "core/safety/panic_where.h"

class Api;
class LocalStore;
class SecureKeyValue;
class Session;

// A service that is disposed together with its session: disposing marks it, stops its timers and tells
// the `disposing` listeners once.
class SessionService : public QObject {
    Q_OBJECT
public:
    bool isDisposed() const { return disposed_; }
    virtual void dispose();

Q_SIGNALS:
    void changed();
    void disposing();

private:
    bool disposed_ = false;
};


// The panic alarm of this account (its latest alert and where recordings were made); the panic work
// fills it in.
class PanicV2 : public SessionService {
    Q_OBJECT
public:
    static constexpr const char* kStartFailedText = "Couldn't start the panic recording.";

    explicit PanicV2(Session& session) : session_(session) {}

    // The latest "panic_alert" payload, or null.
    const Json& latestAlert() const { return latestAlert_; }
    void setLatestAlert(Json alert);
    // Keeps the payload's location in the where-book; true only when that recording had none before.
    bool addLocation(const Json& payload) { return where_.add(payload); }
    // The latest location received for each watched recording.
    PanicWhereBook& where() { return where_; }
    // Every open parts feed of the recording fetches its new pieces.
    void pollParts(const QString& recordingId) { emit partsArrived(recordingId); }
    // True while a discreet panic recording runs (the lock screen then shows an all-black screen); tells
    // the `changed` listeners when it changes. The recording itself is the panic work's.
    bool discreet() const { return discreet_; }
    void setDiscreet(bool on);
    // Starts a panic recording, discreet or not: the text to show when it cannot start, else nothing.
    // Nothing, changing nothing, while the recorder records or starts. A start that fails in any way
    // leaves discreet mode again, so the lock screen never stays black over nothing.
    QCoro::Task<std::optional<QString>> start(bool discreet = false);
    // Stops the running recording; its last piece is kept when this returns.
    QCoro::Task<void> stop();
    // Stops the running recording from the lock screen and leaves discreet mode.
    QCoro::Task<void> stopFromLock();

Q_SIGNALS:
    void partsArrived(QString recordingId);

private:
    Session& session_;
    Json latestAlert_;
    PanicWhereBook where_;
    bool discreet_ = false;
};

// The recorder of panic audio pieces lives with the panic work (core/safety).
class PanicRecorder;

// The panic space reserve and the panic vault index live with the panic work (core/safety).
class PanicReserve;
class PanicVault;

// Copies of panic recordings this device keeps for the account and for people who trust the user
// (core/safety).
class PanicCopies;

// Web push for this account: unsupported on this platform beyond remembering the install hint.
enum class WebPushState { unsupported };

class WebPushSync : public SessionService {
    Q_OBJECT
public:
    explicit WebPushSync(SecureKeyValue& secure) : secure_(secure) {}
    // Once per object: reads the secure key "web_install_hint" and notes whether it is "done".
    QCoro::Task<void> start();
    bool started() const { return started_; }
    bool installHintDone() const { return hintDone_; }
    WebPushState state() const { return WebPushState::unsupported; }
    // Whether the offer to install the program as an app shows: never on this desktop.
    bool showInstall() const { return installOffered_ && !hintDone_; }
    // Asks to be installed as an app (this desktop cannot), and deals with the hint; answers the outcome.
    QCoro::Task<bool> install();
    // The offer is dealt with without installing.
    QCoro::Task<void> dismissInstall();
    // Drops the browser's push subscription at sign-out: there is none on this desktop.
    QCoro::Task<void> signOut() { co_return; }

private:
    QCoro::Task<void> hintDealtWith();

    SecureKeyValue& secure_;
    bool started_ = false;
    bool hintDone_ = false;
    bool installOffered_ = false;
};

// The panic key share and catch-up, planned at session start (core/safety does the work).
namespace panic_plans {
inline constexpr std::chrono::seconds kKeyShareDelay{20};
inline constexpr std::chrono::seconds kCatchUpDelay{30};
// Seals recording keys again to the holders that miss them, after the delay.
void keyShareLater(Session& session, std::chrono::seconds delay);
// The delay of a key share soon after a trusted contact accepted: 5 s plus 4 s times the device id modulo 4.
std::chrono::seconds soonDelay(qint64 deviceId);
// Uploads again the pieces of own recordings that the server lacks, after 30 s.
void catchUpLater(Session& session);
}  // namespace panic_plans
