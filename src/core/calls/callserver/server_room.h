// The room of our call server: a signalling connection, a publishing connection (we offer, the server
// answers) and a subscribing connection (the server offers, we answer), both with trickled ICE. Local
// microphone, camera and screen are announced with AddTrackRequest and sent once the server has taken the
// announcement; the other participants' tracks arrive on the subscribing connection in streams named
// "<participant sid>|<track sid>".
#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <map>
#include <vector>

#include "platform/rtc/peer_connection.h"
#include <memory>

#include "core/base/completer.h"
#include "core/calls/callserver/call_room.h"
#include "callserver_signal.pb.h"

namespace callserver {

class SignalClient;

class ServerRoom : public CallRoom {
    Q_OBJECT
public:
    explicit ServerRoom(RoomSettings settings, QObject* parent = nullptr);
    ~ServerRoom() override;

    QCoro::Task<void> connect(QString url, QString token) override;
    bool connected() const override { return m_connected; }
    QCoro::Task<void> disconnect() override;

    QCoro::Task<void> setMicrophone(bool on) override;
    QCoro::Task<void> setCamera(bool on) override;
    QCoro::Task<std::optional<LocalPublication>> setScreenShare(bool on, QString screenId = {}) override;
    std::optional<LocalPublication> cameraPublication() const override;
    QList<LocalPublication> localPublications() const override;
    QCoro::Task<void> restartCamera() override;
    QCoro::Task<bool> flipCamera(bool front) override;

    QList<RemoteParticipant> remoteParticipants() const override;
    QCoro::Task<Json> receiverStats(QString trackSid) override;
    QCoro::Task<Json> senderStats() override;

    // The local participant's sid once joined.
    QString localSid() const { return m_localSid; }
    // How long the server may take to take a track's announcement.
    static constexpr std::chrono::milliseconds kPublishLimit{10'000};
    // How often a shared screen's capture is looked at; one that ended is unpublished.
    static constexpr std::chrono::milliseconds kScreenWatch{1'000};

private:
    struct Local {
        TrackSource source = TrackSource::Unknown;
        QString cid;
        QString sid;
        bool muted = false;
        std::shared_ptr<rtc::MediaStreamTrack> track;
        QPointer<rtc::RtpSender> sender;
    };
    struct Participant {
        signal::ParticipantInfo info;
    };

    void onResponse(const signal::SignalResponse& message);
    void onSignalLost();
    void lose();
    void sendCandidate(const rtc::IceCandidate& candidate, signal::SignalTarget target);
    // The connection's first description went to the server: its held candidates follow.
    void described(signal::SignalTarget target);
    void takeCandidate(const signal::TrickleRequest& trickle);
    void takeParticipants(const google::protobuf::RepeatedPtrField<signal::ParticipantInfo>& participants);
    void onRemoteTrack(const rtc::TrackEvent& event);
    void checkScreen();
    void onPublished(const signal::TrackPublishedResponse& published);
    void onUnpublished(const QString& trackSid);
    void onServerMute(const QString& trackSid, bool muted);
    void reportState(const QString& participantSid, const QString& trackSid, bool remote, FrameCryptorState state);
    QCoro::Task<void> answerOffers();
    void negotiatePublisher();
    QCoro::Task<void> offerPublisher();
    QCoro::Task<void> takeAnswer(QString sdp);
    // Announces the track, waits for the server to take it and sends it; throws when it cannot.
    QCoro::Task<void> publish(TrackSource source, std::shared_ptr<rtc::MediaStreamTrack> track);
    QCoro::Task<std::shared_ptr<rtc::MediaStreamTrack>> captureCamera(Json video);
    Json cameraConstraints(bool front) const;
    void unpublish(TrackSource source);
    Local* localOf(TrackSource source);
    const Local* localOf(TrackSource source) const;
    void stopLocalTracks();
    void closeConnections();
    LocalPublication publicationOf(const Local& local) const;

    RoomSettings m_settings;
    SignalClient* m_signal = nullptr;
    QPointer<rtc::PeerConnection> m_publisher;
    QPointer<rtc::PeerConnection> m_subscriber;
    bool m_connected = false;
    bool m_closed = false;
    bool m_lost = false;
    QString m_localSid;
    QByteArray m_sifTrailer;
    QString m_token;
    std::vector<Local> m_locals;
    // Announcements waiting for the server, by the track's client id.
    std::map<QString, std::shared_ptr<Completer<signal::TrackInfo>>> m_announced;
    QList<Participant> m_participants;
    // Received tracks by the track sid their stream names.
    QHash<QString, std::shared_ptr<rtc::MediaStreamTrack>> m_remoteTracks;
    // Publisher negotiation: one offer at a time; another one follows when asked meanwhile.
    bool m_offering = false;
    bool m_offerAgain = false;
    // The server's offers are answered one after another.
    QList<QString> m_offers;
    bool m_answering = false;
    bool m_cameraFront = true;
    QTimer* m_screenWatch = nullptr;
    // Local candidates of the publisher [0] and the subscriber [1].
    struct Trickle {
        bool described = false;
        std::vector<rtc::IceCandidate> held;
    };
    Trickle m_trickle[2];
};

}  // namespace callserver
