// Recording consent of calls. Nobody records a call without everyone in it knowing: a recording is
// announced to each other participant over the call's own signalling ("rec" in a one-to-one call, "gc-rec"
// to each device of a group call), each device answers that it shows the notice ("rec_ok", "gc-rec-ok"),
// and every start and stop of someone else's recording plays a tone and shows the "● Recording" pill.
// `CallRecording` serves the one-to-one engine, `GroupRecording` the group engine; each engine makes its
// own on first use and passes its changes on.
//
// This build has no control that starts a recording: the engines only answer and show other
// participants' recordings. `start` is the recorder's side as the rest of the program (and the tests)
// reach it; its capture begins only after every other participant acknowledged the announcement.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/completer.h"
#include "core/base/json.h"

class CallRecordings;
class ClockTimer;

namespace rtc {
class MediaStreamTrack;
}

// One recorder that writes a track to a file.
class MediaRecorder {
public:
    virtual ~MediaRecorder() = default;
    // Ends the recording and closes its file; throws when the file is not whole.
    virtual QCoro::Task<void> stop() = 0;
};

// The running recorders of one recording, by kind, with their output files.
class WebrtcCapture {
public:
    using Files = QList<std::pair<QString, QString>>;

    void add(QString kind, QString path, std::unique_ptr<MediaRecorder> recorder);
    // Stops every recorder in order: the finished files, kind to path. A recorder that fails to stop loses
    // only its own file, which is deleted.
    QCoro::Task<Files> stop();

private:
    struct Entry {
        QString kind;
        QString path;
        std::unique_ptr<MediaRecorder> recorder;
    };
    std::vector<Entry> m_recorders;
};

// Makes the capture of a recording once consent is given; none when nothing can be captured.
using CaptureFactory = std::function<std::unique_ptr<WebrtcCapture>()>;

// A one-to-one call as the consent object sees it.
struct RecCall {
    QString callId;
    std::optional<qint64> chatId;
    QString name;  // the chat's shown name, "" when the session has no such chat
    bool video = false;
    std::shared_ptr<rtc::MediaStreamTrack> localTrack;
    std::shared_ptr<rtc::MediaStreamTrack> remoteTrack;
};

// A joined group call as the consent object sees it.
struct GroupRecCall {
    QString callId;
    qint64 chatId = 0;
    bool allowed = false;       // the chat allows call recording
    QList<qint64> devices;      // every device in the call but this one
    QString name;
    std::function<QString(qint64 device)> who;
};

namespace call_recording_notice {
// The notice of a start or stop: the "chime" tone, then a short vibration where there is a vibrator.
void play();
// The vibration; the screens' layer sets it (a desktop has none).
inline std::function<void()> vibrate;
}  // namespace call_recording_notice

class CallRecording : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds ackWait{5'000};

    using Snapshot = std::function<std::optional<RecCall>()>;
    using Store = std::function<CallRecordings*()>;
    // Posts the body as a "call" payload in the call's chat; does nothing without one.
    using Send = std::function<QCoro::Task<void>(Json body)>;

    CallRecording(Snapshot snapshot, Store store, Send send, QObject* parent = nullptr);

    bool recording() const { return m_recording; }
    bool asking() const { return m_asking; }
    bool peerRecording() const { return m_peerRecording; }

    // "rec" and "rec_ok" of the current call.
    void onSignal(const QString& kind, const Json& body);
    // Announces a recording and waits at most ackWait for the other side to show the notice; only then
    // does the capture start. True when it records.
    QCoro::Task<bool> start(CaptureFactory capture);
    // Stops this device's recording (telling the other side unless `tell` is false) and keeps its files.
    QCoro::Task<void> stop(bool tell = true);
    // The engine's clean-up at the end of every call.
    void callOver();

signals:
    void changed();

private:
    void clearAsk(bool quiet = false);
    void sendQuietly(Json body);
    static QCoro::Task<void> sendIgnoringFailure(Send send, Json body);

    Snapshot m_snapshot;
    Store m_store;
    Send m_send;
    bool m_recording = false;
    bool m_asking = false;
    bool m_peerRecording = false;
    std::optional<Completer<bool>> m_ack;
    std::optional<QString> m_awaited;
    ClockTimer* m_ackTimer;
    std::unique_ptr<WebrtcCapture> m_capture;
    std::optional<QDateTime> m_started;
    std::optional<RecCall> m_startSnapshot;
};

class GroupRecording : public QObject {
    Q_OBJECT
public:
    using Snapshot = std::function<std::optional<GroupRecCall>()>;
    using Store = std::function<CallRecordings*()>;
    // Sends the body to one device of the joined call; does nothing without one.
    using Send = std::function<QCoro::Task<void>(qint64 device, Json body)>;

    GroupRecording(Snapshot snapshot, Store store, Send send, QObject* parent = nullptr);

    bool recording() const { return m_recording; }
    bool asking() const { return m_asking; }
    const QSet<qint64>& recorders() const { return m_recorders; }
    // This device records, or another one does.
    bool showPill() const { return m_recording || !m_recorders.isEmpty(); }
    // The one-shot text for the call screen; cleared.
    std::optional<QString> takeNote() { return std::exchange(m_note, std::nullopt); }

    // "gc-rec" and "gc-rec-ok" of the joined call from the device.
    void onSignal(qint64 fromDevice, const Json& body);
    // Asks every other device of the joined call and starts the capture only when each acknowledged within
    // CallRecording::ackWait. True when it records.
    QCoro::Task<bool> start(CaptureFactory capture);
    // A device announced joining while this device records: it must acknowledge in time.
    QCoro::Task<void> joined(qint64 device);
    // A device announced leaving.
    void left(qint64 device);
    // The 5-second check: the recording stops when the chat no longer allows it.
    void recheck();
    // The engine's teardown of the joined call.
    void callOver();
    QCoro::Task<void> stop(bool tell = true);

signals:
    void changed();

private:
    // Asks the devices in order; answers those that did not acknowledge.
    QCoro::Task<QList<qint64>> ask(QString callId, QList<qint64> devices);
    QCoro::Task<void> stopTurnedOff();
    void tellAll(const QString& callId, const QList<qint64>& devices);
    void sendQuietly(qint64 device, Json body);
    static QCoro::Task<void> sendIgnoringFailure(Send send, qint64 device, Json body);

    Snapshot m_snapshot;
    Store m_store;
    Send m_send;
    bool m_recording = false;
    bool m_asking = false;
    QSet<qint64> m_recorders;
    QHash<qint64, Completer<bool>> m_pending;
    std::unique_ptr<WebrtcCapture> m_capture;
    std::optional<QDateTime> m_started;
    std::optional<GroupRecCall> m_startSnapshot;
    std::optional<QString> m_note;
};
