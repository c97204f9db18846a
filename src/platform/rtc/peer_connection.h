// WebRTC peer connections, data channels and media senders and receivers over GStreamer's webrtcbin.
// (Capture, tracks and streams: media.h; drawing received pictures: video_renderer.h.)
//
// Every call is made on the main thread and every event is delivered there: webrtcbin raises its signals
// and resolves its promises on its own threads, and each of those is posted to the main thread's event
// loop, where it is dropped when its object has gone meanwhile. Destroying a connection stops its pipeline
// at once; operations still awaited on it then fail with RtcError("closed").
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QCoro/QCoroTask>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/base/json.h"

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace rtc {

class MediaStreamTrack;
class MediaStream;

// A failure of the WebRTC stack; what() is a short English text, never containing credentials.
class RtcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SignalingState { stable, haveLocalOffer, haveRemoteOffer, haveLocalPranswer, haveRemotePranswer, closed };
enum class IceGatheringState { newState, gathering, complete };
enum class ConnectionState { newState, connecting, connected, disconnected, failed, closed };

// The W3C texts: "stable", "have-local-offer", ...; "new", "gathering", "complete"; "new", "connecting",
// "connected", "disconnected", "failed", "closed".
QString toText(SignalingState state);
QString toText(IceGatheringState state);
QString toText(ConnectionState state);

struct SessionDescription {
    QString type;  // "offer" or "answer"
    QString sdp;
};

// The largest message this build receives whole on a data channel, advertised in every local
// description: 8 + 65,536 bytes, a 64 KiB block with a small header. (webrtcbin 1.22 hands on a longer
// message in pieces of 66,304 bytes, so promising more than that would break longer messages.)
inline constexpr qint64 kLocalMaxMessageSize = 65544;
// What a peer accepts when its description names no limit (the SCTP default).
inline constexpr qint64 kDefaultMaxMessageSize = 65536;

// Adds "a=max-message-size" with our limit to every application (data channel) section that names
// none; other sections and an existing limit are left alone.
QString withMaxMessageSize(const QString& sdp, qint64 limit = kLocalMaxMessageSize);
// The limit that the application section of the description names; kDefaultMaxMessageSize when it names
// none; 0 means "no limit".
qint64 maxMessageSizeOf(const QString& sdp);

// A TURN url of the configuration ("turn:host:port?transport=udp", "turns:...") in the form webrtcbin
// takes, with the credentials percent-encoded: "turn://user:pass@host:port?transport=udp".
QString turnServerUri(const QString& url, const QString& username, const QString& credential);

struct DataChannelOptions {
    bool ordered = true;
    int maxRetransmits = -1;     // -1: no limit (reliable)
    int maxPacketLifeTime = -1;  // -1: no limit
    QString protocol;
    bool negotiated = false;  // false: announced in-band, the peer sees a new channel
    int id = -1;
};

// One ICE candidate as trickled to or from the peer (connections that do not wait for gathering).
struct IceCandidate {
    QString candidate;  // the "candidate:..." line without "a="
    QString sdpMid;
    int sdpMLineIndex = 0;
    bool operator==(const IceCandidate&) const = default;
};

// One encoded frame on its way between the encoder and the RTP payloader (sending), or between the
// depayloader and the decoder (receiving).
struct EncodedFrame {
    QString kind;           // "audio" or "video"
    QString codec;          // "VP8" or "OPUS"
    bool keyFrame = false;  // video only
    quint32 ssrc = 0;
    quint32 timestamp = 0;  // in the RTP clock of the codec
    QByteArray data;
};

// Changes encoded frames on their way (end-to-end encryption in a forwarding server's room). It runs on a
// streaming thread of the connection, one frame at a time for each sender or receiver, and answers the
// frame to pass on, or none to drop it.
using FrameTransform = std::function<std::optional<QByteArray>(const EncodedFrame&)>;

// What a transform is made for.
struct FrameTransformTarget {
    QString kind;          // "audio" or "video"
    QString mid;           // the transceiver's media id, when known
    QString trackId;       // sending: the local track's id; receiving: the track id the peer announced
    QStringList streamIds;  // the stream ids of the sender or the ones the peer announced
};
// Makes the transform of one sender or receiver; none passes its frames as they are. Called on the thread
// that sets the sender or receiver up, so it must be safe to call from any thread.
using FrameTransformFactory = std::function<FrameTransform(const FrameTransformTarget&)>;

class PeerConnection;
class PeerConnectionEvents;

// What sends one local track: an encoder fed by the track, on one transceiver of the connection.
class RtpSender : public QObject {
    Q_OBJECT
public:
    ~RtpSender() override;

    QString kind() const { return kind_; }
    // The track sent now; none after removeTrack or replaceTrack(nullptr).
    std::shared_ptr<MediaStreamTrack> track() const { return track_; }
    QStringList streamIds() const { return streamIds_; }
    // The transceiver's media id once negotiated; empty before.
    QString mid() const;

    // Sends another track of the same kind from now on (or nothing, with none); the peer keeps receiving
    // on the same track, so nothing is renegotiated. Throws RtcError for a track of the other kind.
    void replaceTrack(std::shared_ptr<MediaStreamTrack> track);
    // Frames handed to the encoder so far.
    quint64 framesSent() const;
    // The encoder's target bitrate in bits per second (a video sender starts at 800,000); takes effect at
    // once, without renegotiating.
    void setMaxBitrate(int bitsPerSecond);
    int maxBitrate() const;
    // Sound: the encoder sends (almost) nothing while it is quiet; no effect on video.
    void setDiscontinuous(bool on);

public:
    struct Chain;

private:
    friend class PeerConnection;
    friend class PeerConnectionEvents;
    RtpSender(PeerConnection* owner, QString kind, QStringList streamIds, std::unique_ptr<Chain> chain);
    void release();

    QString kind_;
    QStringList streamIds_;
    std::shared_ptr<MediaStreamTrack> track_;
    std::unique_ptr<Chain> chain_;
};

// A track the peer started sending, with the streams the peer put it in.
struct TrackEvent {
    std::shared_ptr<MediaStreamTrack> track;
    std::vector<std::shared_ptr<MediaStream>> streams;
    QString mid;
};

class DataChannel : public QObject {
    Q_OBJECT
public:
    enum class State { connecting, open, closing, closed };

    ~DataChannel() override;

    QString label() const { return label_; }
    State state() const { return state_; }
    // The amount queued in the channel as last reported to the main thread.
    quint64 bufferedAmount() const { return bufferedAmount_; }
    // Asks the channel now; throws RtcError when the channel is gone.
    quint64 queryBufferedAmount();
    // The largest message the peer accepts (0 = no limit); known once the remote description is set.
    qint64 maxMessageSize() const;

    // Both throw RtcError when the channel is not open, the message is empty (the stack cannot send one)
    // or the stack refuses the message.
    void sendText(const QString& text);
    void sendBytes(const QByteArray& bytes);
    void close();

signals:
    void stateChanged(rtc::DataChannel::State state);
    void textMessage(const QString& text);
    void binaryMessage(const QByteArray& bytes);

public:
    // Internal: the stack's side of a channel, its handlers and its reference, released together.
    struct Binding;

private:
    friend class PeerConnection;
    friend class PeerConnectionEvents;
    DataChannel(PeerConnection* owner, std::shared_ptr<Binding> binding);
    void setState(State state);
    void release();

    QPointer<PeerConnection> owner_;
    std::shared_ptr<Binding> binding_;
    QString label_;
    State state_ = State::connecting;
    quint64 bufferedAmount_ = 0;
};

class PeerConnection : public QObject {
    Q_OBJECT
public:
    // The configuration map: "iceServers" (entries with "urls", optional "username" and "credential"),
    // "sdpSemantics" (always unified plan here) and optionally "iceTransportPolicy" "relay". Throws
    // RtcError when the stack is not installed.
    explicit PeerConnection(const Json& configuration, QObject* parent = nullptr);
    ~PeerConnection() override;

    // Local addresses that ICE gathers host candidates on; empty (the default) = every interface. Applies
    // to connections made afterwards. Tests pin it to the loopback address.
    static void setHostAddresses(QStringList addresses);
    // Connections that exist now, in the whole process (each owns one running pipeline).
    static int liveCount();

    // A connected peer that goes silent (its program hangs or ended without closing, its network went)
    // makes the connection "disconnected" after half of the limit and "failed" at the limit; hearing from
    // it again before then makes it "connected" again. A connection that carries media hears its peer
    // several times a second (media, and control reports every few seconds even when nothing is sent);
    // one with data channels only at least at each SCTP heartbeat, every 30 s when nothing else flows.
    static constexpr std::chrono::milliseconds kMediaSilenceLimit{10000};
    static constexpr std::chrono::milliseconds kDataSilenceLimit{45000};
    // Tests shorten the limits; they apply to connections made afterwards.
    static void setSilenceLimits(std::chrono::milliseconds media, std::chrono::milliseconds dataOnly);
    // Tests: drop every packet of the connection both ways from now on (or no longer), as if its program
    // hung; takes effect once the connection is connected.
    void dropTrafficForTest(bool drop) { dropping_->store(drop); }

    DataChannel* createDataChannel(const QString& label, const DataChannelOptions& options = {});

    // Encoded frames of every sender added afterwards pass through the transform the factory makes; video
    // is then payloaded without reading the frame (a transformed frame cannot be parsed).
    void setSendTransforms(FrameTransformFactory factory);
    // Encoded frames of every track received afterwards pass through the transform before decoding.
    void setReceiveTransforms(FrameTransformFactory factory);

    // Trickle ICE: a candidate the peer found. Throws RtcError when the connection is closed.
    void addIceCandidate(const IceCandidate& candidate);

    // Sends the track to the peer in the given streams (their ids go into the description, so the peer
    // sees the same stream ids); takes effect with the next offer or answer. Throws RtcError when the
    // connection is closed or the track is of no known kind. The sender is owned by the connection.
    RtpSender* addTrack(std::shared_ptr<MediaStreamTrack> track, const QStringList& streamIds);
    RtpSender* addTrack(std::shared_ptr<MediaStreamTrack> track, const std::shared_ptr<MediaStream>& stream);
    // Stops sending the sender's track and marks its transceiver inactive; the peer learns of it with the
    // next offer or answer. The sender stays in getSenders with no track.
    void removeTrack(RtpSender* sender);
    std::vector<RtpSender*> getSenders() const;
    // Tracks the peer sends, as reported by the track signal; they end when the connection closes.
    std::vector<std::shared_ptr<MediaStreamTrack>> remoteTracks() const;

    QCoro::Task<SessionDescription> createOffer();
    QCoro::Task<SessionDescription> createAnswer();
    // The local description goes out with our max-message-size added.
    QCoro::Task<void> setLocalDescription(SessionDescription description);
    QCoro::Task<void> setRemoteDescription(SessionDescription description);
    std::optional<SessionDescription> localDescription() const;
    std::optional<SessionDescription> remoteDescription() const;

    // The local SDP once ICE gathering is complete, or after `limit` with the candidates found so far;
    // the empty text when there is no local description.
    QCoro::Task<QString> gatheredLocalSdp(std::chrono::milliseconds limit = std::chrono::seconds(4));

    SignalingState signalingState() const { return signalingState_; }
    IceGatheringState iceGatheringState() const { return gatheringState_; }
    ConnectionState connectionState() const { return connectionState_; }

    // The stack's statistics: report id to a map with "type", "id", "timestamp" and the report's fields,
    // keys in camelCase ("transport", "candidate-pair", "local-candidate", "remote-candidate", ...).
    // Completed as callers read them: the selected pair (the transport's "selectedCandidatePairId") has
    // "state" "succeeded", "nominated" true and "currentRoundTripTime" (seconds) when the peer has
    // reported one; every sender's track has a "media-source" report ("kind", "trackIdentifier", "frames"
    // for video, counted as captured); "outbound-rtp" reports name their "mediaSourceId" and, for video,
    // "framesEncoded"; video "inbound-rtp" reports have "framesDecoded" and "trackIdentifier".
    QCoro::Task<Json> stats();

    // Stops the pipeline; channels close, awaited operations fail. Safe to call more than once.
    void close();
    bool isClosed() const { return closed_; }

signals:
    void signalingStateChanged(rtc::SignalingState state);
    void iceGatheringStateChanged(rtc::IceGatheringState state);
    void connectionStateChanged(rtc::ConnectionState state);
    // A channel that the peer opened; owned by this connection.
    void dataChannel(rtc::DataChannel* channel);
    // A track the peer sends, once per track.
    void track(const rtc::TrackEvent& event);
    // Senders or channels were added or changed in a way that needs a new offer.
    void negotiationNeeded();
    // Trickle ICE: a local candidate was found (also while the description waits for gathering).
    void iceCandidate(const rtc::IceCandidate& candidate);

public:
    // Internal: the event carrier of the connection (shared with the stack's callbacks).
    struct Relay;

private:
    friend class DataChannel;
    friend class PeerConnectionEvents;
    struct Operation;
    struct Reply;

    std::shared_ptr<Operation> startOperation();
    void finishOperation(quint64 id, bool ok, QString text, Json value);
    void setConnectionState(ConnectionState state);
    // The state reported: the stack's, unless the peer has gone silent.
    void reportConnectionState();
    // Starts listening for the peer once the stack is connected.
    void watchPeer();
    void checkPeerHeard();
    void setGatheringState(IceGatheringState state);
    DataChannel* adoptChannel(std::shared_ptr<DataChannel::Binding> binding);
    QCoro::Task<SessionDescription> create(bool offer);
    QCoro::Task<void> setDescription(bool local, SessionDescription description);
    std::optional<SessionDescription> description(const char* property) const;
    // True when a server of the list is on this machine's loopback.
    bool applyIceServers(const Json& servers);
    void failPending();
    void shutdown(bool notify);
    struct Remote;
    void adoptRemote(std::shared_ptr<Remote> remote);
    // Keeps the remote description for the streaming thread that sets up received tracks.
    void noteRemoteSdp(const QString& sdp);
    void endSilentRemotes();
    Json completeStats(Json reports) const;
    void applyIceCandidate(const IceCandidate& candidate);
    void addPendingCandidates();

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::shared_ptr<Relay> relay_;
    std::vector<unsigned long> handlers_;
    std::vector<std::shared_ptr<Operation>> pending_;
    quint64 nextOperation_ = 1;
    std::vector<QPointer<DataChannel>> channels_;
    std::vector<RtpSender*> senders_;
    std::vector<std::shared_ptr<Remote>> remotes_;
    std::vector<std::shared_ptr<MediaStream>> remoteStreams_;
    SignalingState signalingState_ = SignalingState::stable;
    IceGatheringState gatheringState_ = IceGatheringState::newState;
    ConnectionState connectionState_ = ConnectionState::newState;
    ConnectionState stackState_ = ConnectionState::newState;
    // When a packet last came from the peer (steady clock, ms), written by the streaming threads.
    std::shared_ptr<std::atomic<qint64>> heard_ = std::make_shared<std::atomic<qint64>>(0);
    // The ICE sources and sinks that carry the probes above.
    std::vector<GstElement*> watched_;
    std::shared_ptr<std::atomic<bool>> dropping_ = std::make_shared<std::atomic<bool>>(false);
    QTimer heardTimer_;
    std::chrono::milliseconds mediaSilence_;
    std::chrono::milliseconds dataSilence_;
    bool peerQuiet_ = false;  // silent for half the limit
    bool peerLost_ = false;   // silent for the whole limit: failed for good
    qint64 remoteMaxMessageSize_ = kDefaultMaxMessageSize;
    // Trickled candidates that came before the remote description.
    std::vector<IceCandidate> pendingCandidates_;
    FrameTransformFactory sendTransforms_;
    FrameTransformFactory receiveTransforms_;
    bool closed_ = false;
};

}  // namespace rtc
