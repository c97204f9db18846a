// The mesh of a joined group call: one WebRTC peer connection to each other device. The device with the
// smaller id offers; offers and answers carry the whole description after gathering and a connection id
// ("pc") that tells a renegotiation from a fresh connection. A heal pass re-offers stalled connections and
// gives up devices that stay unreachable.
#pragma once

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "core/calls/group_call_host.h"
#include "core/calls/group_call_media.h"
#include "core/calls/group_calls.h"
#include "core/calls/track_route.h"

namespace rtc {
class MediaStream;
class PeerConnection;
class RtpSender;
class VideoRenderer;
struct TrackEvent;
enum class ConnectionState;
}  // namespace rtc

// One other device of the mesh.
struct GroupPeer {
    qint64 device = 0;
    std::optional<qint64> member;
    QPointer<rtc::PeerConnection> connection;
    std::shared_ptr<rtc::MediaStream> stream;  // the main remote stream of the device's tile
    bool connected = false;
    std::optional<QString> pcId;
    bool creating = false;
    std::optional<QDateTime> downSince;
    bool dead = false;
    std::shared_ptr<rtc::MediaStream> secondStream;
    std::optional<QString> mainVideoTrackId;
    bool mineAdded = false;
    qint64 lost = 0;
    qint64 received = 0;
};

class GroupMesh : public QObject, public GroupMeshMedia {
    Q_OBJECT
public:
    // What the mesh asks of its engine.
    struct Owner {
        std::function<qint64()> me;
        // The joined call, or null.
        std::function<const GroupCall*()> current;
        // The engine is joining or moving, so a connection may wait for local media.
        std::function<bool()> settingUp;
        std::function<void()> notify;
    };
    GroupMesh(std::shared_ptr<GroupCallHost> host, Owner owner, QObject* parent = nullptr);
    ~GroupMesh() override;

    QCoro::Task<void> openLocal(const GroupCall& call) override;
    QCoro::Task<void> checkRoute(qint64 chatId) override;
    void offer(const GroupCall& call, qint64 device) override;
    void offerOnJoin(const GroupCall& call, qint64 device) override;
    bool hasPeer(qint64 device) const override { return m_peers.contains(device); }
    QCoro::Task<void> closePeer(qint64 device) override;
    void onSignal(const GroupCall& call, qint64 from, const QString& kind, const Json& body) override;
    QCoro::Task<bool> heal(GroupCall& call) override;
    QCoro::Task<MeshQuality> quality() override;
    void clearHeal() override { m_heal.clear(); }
    QCoro::Task<void> teardown() override;

    // ---- This device's media ----
    bool hasLocal() const override { return m_local != nullptr; }
    QCoro::Task<void> openStream(bool video) override;
    void enableAudio(bool on) override;
    void enableVideo(bool on) override;
    bool rendererReady() const override { return m_localRenderer != nullptr; }
    void refreshLocal() override;
    QCoro::Task<bool> cameraBack(bool enabled, bool front) override;
    QCoro::Task<QMap<qint64, qint64>> cameraFrames() override;
    QCoro::Task<std::optional<bool>> flipCamera(bool front) override;
    QCoro::Task<bool> shareScreen(std::optional<QString> screenId) override;
    void restoreCamera() override;
    void dropScreen() override;
    QCoro::Task<bool> openSecond() override;
    QCoro::Task<void> sendSecond(const GroupCall& call) override;
    QCoro::Task<void> stopSecond(const GroupCall* tellIn) override;
    bool swapCameras() override;

    // The sender of the peer's connection that carries the main camera (or the screen in its place): the
    // first video sender that does not send the second camera.
    rtc::RtpSender* videoSender(const GroupPeer& peer) const;

    const QHash<qint64, std::shared_ptr<GroupPeer>>& peers() const { return m_peers; }
    // Test seam for screens: a peer as the mesh would hold it, without a connection.
    void putPeer(std::shared_ptr<GroupPeer> peer) { m_peers.insert(peer->device, std::move(peer)); }
    const std::shared_ptr<rtc::MediaStream>& localStream() const { return m_local; }
    const std::shared_ptr<rtc::MediaStream>& screenStream() const { return m_screen; }
    const std::shared_ptr<rtc::MediaStream>& secondStream() const { return m_second; }
    // Devices that were sent the second camera, with its sender on their connection.
    const QHash<qint64, QPointer<rtc::RtpSender>>& secondSenders() const { return m_secondSenders; }
    // Made with the local media (none before): this device's picture and its second camera.
    rtc::VideoRenderer* localRenderer() const { return m_localRenderer; }
    rtc::VideoRenderer* secondRenderer() const { return m_secondRenderer; }
    bool ipHidden() const override { return m_ipHidden; }

private:
    using PeerPtr = std::shared_ptr<GroupPeer>;
    // What an offer or answer needs of the call; the call itself may change meanwhile.
    struct CallRef {
        QString id;
        qint64 chatId = 0;
        std::optional<qint64> member;  // the call's member of the device
        std::optional<qint64> myMember;
    };
    CallRef refOf(const GroupCall& call, qint64 device) const;

    QCoro::Task<PeerPtr> peerFor(CallRef call, qint64 device);
    QCoro::Task<Json> configFor(qint64 chatId);
    QCoro::Task<void> makeOffer(CallRef call, qint64 device);
    QCoro::Task<void> answer(CallRef call, qint64 device, QString sdp, std::optional<QString> pcId);
    QCoro::Task<void> applyAnswer(qint64 device, QString sdp, std::optional<QString> pcId);
    QCoro::Task<void> addMine(CallRef call, PeerPtr peer);
    QCoro::Task<void> closeAndOffer(CallRef call, PeerPtr peer, qint64 device);
    QCoro::Task<void> failed(PeerPtr peer);
    void onState(const PeerPtr& peer, rtc::ConnectionState state);
    void onTrack(const PeerPtr& peer, const rtc::TrackEvent& event);
    void addMineAll(const GroupCall& call);
    // Adds the local tracks to a connection, the screen in place of the camera while it is shared.
    void addLocalTracks(rtc::PeerConnection& connection, qint64 device);
    std::vector<rtc::RtpSender*> mainSenders() const;

    std::shared_ptr<GroupCallHost> m_host;
    Owner m_owner;
    QHash<qint64, PeerPtr> m_peers;
    QSet<qint64> m_offering;
    QHash<qint64, int> m_heal;
    QSet<qint64> m_renegotiate;
    std::optional<Json> m_iceServers;
    std::optional<QDateTime> m_iceExpiry;
    std::shared_ptr<rtc::MediaStream> m_local;
    std::shared_ptr<rtc::MediaStream> m_screen;
    std::shared_ptr<rtc::MediaStream> m_second;
    QHash<qint64, QPointer<rtc::RtpSender>> m_secondSenders;
    rtc::VideoRenderer* m_localRenderer = nullptr;
    rtc::VideoRenderer* m_secondRenderer = nullptr;
    bool m_ipHidden = false;
    // Counts teardowns: media that opens after the call it was opened for ended is not kept.
    quint64 m_round = 0;
};

// Gives one incoming track of a peer its place on the peer's tile: the main stream (the first track of
// any kind; later only video that is not a second camera), the second camera (video of another stream
// beside a known main video track), or nowhere (such as the audio of a second stream, or a track without
// a stream). Updates the peer and answers the place.
TrackRoute routeGroupTrack(GroupPeer& peer, const rtc::TrackEvent& event);

// Closes one peer: marks it dead, closes and drops its connection (waiting at most 3 s) and forgets its
// streams.
QCoro::Task<void> closeGroupPeer(std::shared_ptr<GroupPeer> peer);
