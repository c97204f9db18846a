/*
 * Runs one call as a client of a call server, with a signalling client for messages and two peer
 * connections: the publisher sends local tracks, the subscriber receives remote ones. After
 * connect(), onResponse() routes each server message: the server makes the offers for the
 * subscriber, while this side makes them for the publisher. Coroutines and callbacks share the
 * lists of local tracks, announced tracks, participants and remote tracks, so code resuming after
 * a co_await must check that the room still exists and is not closed. Leaving, loss and
 * destruction all set m_closed first, which makes late messages and callbacks fall through.
 */
#include "core/calls/callserver/server_room.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <stdexcept>

#include "core/base/console.h"
#include "core/calls/both_cameras.h"
#include "core/calls/callserver/frame_transforms.h"
#include "core/calls/callserver/signal_client.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"

namespace callserver {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Values outside the three known sources become Unknown; remoteParticipants() then gets a second
// chance to classify audio by its type.
TrackSource sourceFrom(signal::TrackSource source) {
    switch (source) {
    case signal::CAMERA: return TrackSource::Camera;
    case signal::MICROPHONE: return TrackSource::Microphone;
    case signal::SCREEN_SHARE: return TrackSource::ScreenShare;
    default: return TrackSource::Unknown;
    }
}

// There is no default case, so a compiler that checks enum switches can point out a newly added
// source.
signal::TrackSource signalSource(TrackSource source) {
    switch (source) {
    case TrackSource::Camera: return signal::CAMERA;
    case TrackSource::Microphone: return signal::MICROPHONE;
    case TrackSource::ScreenShare: return signal::SCREEN_SHARE;
    case TrackSource::Unknown: break;
    }
    return signal::UNKNOWN;
}

QString trackName(TrackSource source) {
    switch (source) {
    case TrackSource::Camera: return QStringLiteral("camera");
    case TrackSource::Microphone: return QStringLiteral("microphone");
    case TrackSource::ScreenShare: return QStringLiteral("screen");
    case TrackSource::Unknown: break;
    }
    return QStringLiteral("track");
}

// "m<member id>" names a member of the chat; any other name names nobody we know.
std::optional<qint64> memberOf(const QString& name) {
    if (name.size() < 2 || name[0] != QLatin1Char('m')) return std::nullopt;
    // Checking the digits by hand rejects a sign such as "m-5", which toLongLong() would accept.
    // "m42" passes and gives 42; "m" alone and "m4x" give nothing.
    for (int i = 1; i < name.size(); ++i) {
        if (!name[i].isDigit()) return std::nullopt;
    }
    bool ok = false;
    const qint64 id = name.mid(1).toLongLong(&ok);
    // ok is false when the digits do not fit a qint64, as in "m9223372036854775808".
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

// A received stream's id, "<participant sid>|<track sid>".
std::pair<QString, QString> splitStreamId(const QString& id) {
    // The id is cut at the first bar, so "p1|t1" gives "p1" and "t1". Without a bar both halves
    // are empty, and callers test for that to fall back on the track's own id.
    const int bar = id.indexOf(QLatin1Char('|'));
    if (bar < 0) return {QString(), QString()};
    return {id.left(bar), id.mid(bar + 1)};
}

}  // namespace

// The camera side is read from m_settings because the parameter has been moved from by then, so
// m_settings must be declared before m_cameraFront.
ServerRoom::ServerRoom(RoomSettings settings, QObject* parent)
    : CallRoom(parent), m_settings(std::move(settings)), m_cameraFront(m_settings.frontCamera) {
    // The timer is created stopped; publish() starts it once a screen is shared.
    m_screenWatch = new QTimer(this);
    m_screenWatch->setInterval(kScreenWatch);
    QObject::connect(m_screenWatch, &QTimer::timeout, this, &ServerRoom::checkScreen);
}

void ServerRoom::checkScreen() {
    const Local* screen = localOf(TrackSource::ScreenShare);
    // The share can also end through setScreenShare(false) or the server, and neither stops the
    // timer. The next tick finds no entry and stops it here.
    if (!screen) {
        m_screenWatch->stop();
        return;
    }
    if (m_closed || !screen->track || screen->track->live()) return;
    // The capture ended outside the call (the screen went away or the system stopped it).
    unpublish(TrackSource::ScreenShare);
    // unpublish() has erased the entry, so the screen pointer must not be used from here on.
    m_screenWatch->stop();
    // unpublish() itself emits only changed(), since its other caller asked for the end. Here
    // nobody did, so listeners are told which source went away.
    emit localTrackUnpublished(TrackSource::ScreenShare);
}

// m_closed is set first so that lose() and onResponse() return at once if closing the signal
// client calls back into a half-destroyed room.
ServerRoom::~ServerRoom() {
    m_closed = true;
    if (m_signal) m_signal->close();
    closeConnections();
    stopLocalTracks();
}

// ---- joining and leaving ----

QCoro::Task<void> ServerRoom::connect(QString url, QString token) {
    // Nothing here resets m_closed, so a room that was left or lost cannot be joined again; a new
    // ServerRoom is needed.
    if (m_closed) throw std::runtime_error("The room was left.");
    // m_signal is set before the first co_await, so a second call is refused even while the first
    // is still joining.
    if (m_signal) throw std::runtime_error("The room is joined already.");
    // The coroutine can resume after the room was deleted. self must therefore be tested before
    // any member is read, which is why the checks are written as !self || m_closed, in that order.
    QPointer<ServerRoom> self(this);
    m_signal = new SignalClient(this);
    QObject::connect(m_signal, &SignalClient::response, this, &ServerRoom::onResponse);
    QObject::connect(m_signal, &SignalClient::disconnected, this, &ServerRoom::onSignalLost);
    SignalClient* client = m_signal;
    const signal::JoinResponse join = co_await client->connect(url, token);
    if (!self || m_closed) throw std::runtime_error("The room was left.");
    m_token = token;
    // Our own sid is needed before takeParticipants() runs, which uses it to leave us out of the
    // remote list. It also labels the encryption reports of sent tracks.
    m_localSid = qs(join.participant().sid());
    m_sifTrailer = QByteArray::fromStdString(join.sif_trailer());

    Json servers = Json::array();
    for (const signal::ICEServer& server : join.ice_servers()) {
        Json urls = Json::array();
        for (const std::string& u : server.urls()) urls.push_back(u);
        Json entry{{"urls", urls}};
        // User name and credential are left out of the entry when the server gives none, rather
        // than passed on empty.
        if (!server.username().empty()) entry["username"] = server.username();
        if (!server.credential().empty()) entry["credential"] = server.credential();
        servers.push_back(std::move(entry));
    }
    const Json configuration{{"iceServers", servers}, {"sdpSemantics", "unified-plan"}};
    try {
        // If the second construction throws, the first connection is already stored in
        // m_publisher, so closeConnections() in the handler disposes of both cases.
        m_publisher = new rtc::PeerConnection(configuration, this);
        m_subscriber = new rtc::PeerConnection(configuration, this);
    } catch (...) {
        // Joined but unable to send or receive: leave again at once.
        m_closed = true;
        m_signal->leave();
        closeConnections();
        throw;
    }
    // Frame encryption is all or nothing: with keys both connections get their transforms here and
    // publish() announces its tracks as GCM, without keys neither happens. The transforms are set
    // before the room counts as connected, so before publish() can add a track.
    if (m_settings.keys) {
        QPointer<ServerRoom> guard(this);
        const QString localSid = m_localSid;
        CryptorStateSink sendSink = [guard, localSid](const rtc::FrameTransformTarget& target, FrameCryptorState state) {
            const QString trackId = target.trackId;
            // A queued call runs on the application object's thread, so guard and m_locals are
            // read there and not wherever the sink was called. The values it needs are copied into
            // the lambda for that reason.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard, localSid, trackId, state] {
                    if (!guard) return;
                    // The local track's id is the client id its announcement named.
                    QString sid;
                    // Both ids are compared because restartCamera() and setCamera() can put a new
                    // track, with another id, into an entry that keeps its first cid. If no entry
                    // matches, the report goes out with an empty sid.
                    for (const Local& local : guard->m_locals) {
                        if (local.cid == trackId || (local.track && local.track->id() == trackId)) sid = local.sid;
                    }
                    guard->reportState(localSid, sid, false, state);
                },
                Qt::QueuedConnection);
        };
        CryptorStateSink receiveSink = [guard](const rtc::FrameTransformTarget& target, FrameCryptorState state) {
            QString participant;
            QString track = target.trackId;
            // A stream id with a bar supplies both sids. Without one the participant stays empty
            // and the connection's own track id stands in.
            for (const QString& id : target.streamIds) {
                const auto [p, t] = splitStreamId(id);
                if (!p.isEmpty()) {
                    participant = p;
                    track = t;
                }
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [guard, participant, track, state] {
                    if (guard) guard->reportState(participant, track, true, state);
                },
                Qt::QueuedConnection);
        };
        m_publisher->setSendTransforms(encryptingFactory(m_settings.keys, sendSink, m_sifTrailer));
        m_subscriber->setReceiveTransforms(decryptingFactory(m_settings.keys, receiveSink, m_sifTrailer));
    }
    // These handlers are all tied to this room, which lets closeConnections() cut them with one
    // disconnect(this) per connection.
    QObject::connect(m_publisher, &rtc::PeerConnection::iceCandidate, this,
                     [this](const rtc::IceCandidate& c) { sendCandidate(c, signal::PUBLISHER); });
    QObject::connect(m_subscriber, &rtc::PeerConnection::iceCandidate, this,
                     [this](const rtc::IceCandidate& c) { sendCandidate(c, signal::SUBSCRIBER); });
    QObject::connect(m_subscriber, &rtc::PeerConnection::track, this, &ServerRoom::onRemoteTrack);
    // Failure of either connection ends the whole room. If both fail, the second call to lose()
    // returns at once.
    for (rtc::PeerConnection* pc : {m_publisher.data(), m_subscriber.data()}) {
        QObject::connect(pc, &rtc::PeerConnection::connectionStateChanged, this, [this](rtc::ConnectionState s) {
            if (s == rtc::ConnectionState::failed) {
                consoleLine("callserver", QStringLiteral("a media connection to the server failed"));
                lose();
            }
        });
    }
    // Participants are filled in and m_connected is set before changed() goes out, so a listener
    // that reads the room at once sees it complete.
    takeParticipants(join.other_participants());
    m_connected = true;
    emit changed();
}

// Does nothing after an earlier disconnect() or a loss, as both set m_closed. Because the flag is
// set before leave(), a signal client that then reports its disconnection does not make lose()
// emit disconnected().
QCoro::Task<void> ServerRoom::disconnect() {
    if (m_closed) co_return;
    m_closed = true;
    m_connected = false;
    if (m_signal) m_signal->leave();
    closeConnections();
    stopLocalTracks();
    m_locals.clear();
    // Each publish() still waiting for the server's reply gets an error now instead of waiting for
    // its time limit.
    for (auto& [cid, waiting] : m_announced) waiting->fail(std::runtime_error("The room was left."));
    m_announced.clear();
    co_return;
}

void ServerRoom::onSignalLost() { lose(); }

// Common end for a lost signal connection and a failed media connection. The two often come
// together, and the flags let disconnected() go out only once.
void ServerRoom::lose() {
    if (m_closed || m_lost) return;
    m_lost = true;
    m_closed = true;
    m_connected = false;
    if (m_signal) m_signal->close();
    closeConnections();
    stopLocalTracks();
    for (auto& [cid, waiting] : m_announced) waiting->fail(std::runtime_error("The call server's connection was lost."));
    m_announced.clear();
    // Emitted last, so listeners find the room already closed and its tracks stopped.
    emit disconnected();
}

// Signals are cut before close() so that closing is not taken for a loss. Deletion is deferred
// because lose() can get here from inside a connection's own connectionStateChanged signal, where
// deleting the sender at once would pull it from under its running emit.
void ServerRoom::closeConnections() {
    for (QPointer<rtc::PeerConnection>* pc : {&m_publisher, &m_subscriber}) {
        if (!*pc) continue;
        (*pc)->disconnect(this);
        (*pc)->close();
        (*pc)->deleteLater();
        *pc = nullptr;
    }
    // The entries stay in the map; remoteParticipants() hands out a track only while it is live.
    for (const auto& track : std::as_const(m_remoteTracks)) {
        if (track) track->stop();
    }
}

// Stops the captures but leaves the entries in m_locals; disconnect() clears them itself
// afterwards.
void ServerRoom::stopLocalTracks() {
    for (Local& local : m_locals) {
        if (local.track) local.track->stop();
    }
}

// ---- signalling ----

void ServerRoom::onResponse(const signal::SignalResponse& message) {
    if (m_closed) return;
    switch (message.message_case()) {
    case signal::SignalResponse::kOffer:
        // Offers are queued and answered one after another, since each needs several asynchronous
        // steps on the same connection. If answerOffers() is already running, its loop picks up
        // the new one.
        m_offers << qs(message.offer().sdp());
        if (!m_answering) runDetached(answerOffers(), "call server");
        break;
    // An answer always belongs to the publisher, the one connection for which this side makes the
    // offers.
    case signal::SignalResponse::kAnswer:
        runDetached(takeAnswer(qs(message.answer().sdp())), "call server");
        break;
    case signal::SignalResponse::kTrickle:
        takeCandidate(message.trickle());
        break;
    case signal::SignalResponse::kUpdate:
        takeParticipants(message.update().participants());
        // takeParticipants() does not emit by itself, which lets connect() finish its own state
        // first.
        emit changed();
        break;
    case signal::SignalResponse::kTrackPublished:
        onPublished(message.track_published());
        break;
    case signal::SignalResponse::kTrackUnpublished:
        onUnpublished(qs(message.track_unpublished().track_sid()));
        break;
    case signal::SignalResponse::kMute:
        onServerMute(qs(message.mute().sid()), message.mute().muted());
        break;
    case signal::SignalResponse::kRefreshToken:
        m_token = qs(message.refresh_token());
        break;
    default:
        break;
    }
}

// Reached for each candidate a connection finds and again from described() for the held ones. An
// empty candidate only marks the end of gathering and is not passed on.
void ServerRoom::sendCandidate(const rtc::IceCandidate& candidate, signal::SignalTarget target) {
    if (m_closed || !m_signal || candidate.candidate.isEmpty()) return;
    // A connection's candidates follow its description: the server cannot place them before.
    Trickle& trickle = m_trickle[target == signal::SUBSCRIBER ? 1 : 0];
    if (!trickle.described) {
        trickle.held.push_back(candidate);
        return;
    }
    const Json init{{"candidate", candidate.candidate},
                    {"sdpMid", candidate.sdpMid},
                    {"sdpMLineIndex", candidate.sdpMLineIndex}};
    m_signal->sendTrickle(QString::fromUtf8(json::dump(init)), target);
}

void ServerRoom::described(signal::SignalTarget target) {
    Trickle& trickle = m_trickle[target == signal::SUBSCRIBER ? 1 : 0];
    if (trickle.described) return;
    // The flag must be set before the loop, or sendCandidate() would put the candidates straight
    // back into the held list. Swapping that list out first also keeps the loop off a vector that
    // could change under it.
    trickle.described = true;
    std::vector<rtc::IceCandidate> held;
    held.swap(trickle.held);
    for (const rtc::IceCandidate& candidate : held) sendCandidate(candidate, target);
}

void ServerRoom::takeCandidate(const signal::TrickleRequest& trickle) {
    const std::optional<Json> init = json::parse(QByteArray::fromStdString(trickle.candidateinit()));
    if (!init || !init->is_object()) return;
    rtc::IceCandidate candidate;
    candidate.candidate = json::string(*init, "candidate");
    candidate.sdpMid = json::string(*init, "sdpMid");
    // A missing line index counts as 0, the first media section.
    candidate.sdpMLineIndex = int(json::optInt(*init, "sdpMLineIndex").value_or(0));
    // The end of the server's candidates needs nothing here.
    if (candidate.candidate.isEmpty()) return;
    // The target names our connection the candidate is for; anything but SUBSCRIBER goes to the
    // publisher.
    rtc::PeerConnection* pc = trickle.target() == signal::SUBSCRIBER ? m_subscriber.data() : m_publisher.data();
    if (!pc) return;
    try {
        // One refused candidate is only logged, as the connection can still succeed with others.
        pc->addIceCandidate(candidate);
    } catch (const std::exception& e) {
        consoleLine("callserver", QStringLiteral("a candidate was refused: %1").arg(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<void> ServerRoom::answerOffers() {
    QPointer<ServerRoom> self(this);
    // Set before the first co_await, so an offer arriving in the meantime is queued and does not
    // start a second loop.
    m_answering = true;
    while (self && !m_closed && !m_offers.isEmpty() && m_subscriber) {
        const QString sdp = m_offers.takeFirst();
        QPointer<rtc::PeerConnection> pc = m_subscriber;
        try {
            rtc::SessionDescription offer{QStringLiteral("offer"), sdp};
            co_await pc->setRemoteDescription(offer);
            // Both the room and the connection can disappear during each wait, so both are tested
            // after every step.
            if (!self || !pc) co_return;
            rtc::SessionDescription answer = co_await pc->createAnswer();
            if (!self || !pc) co_return;
            co_await pc->setLocalDescription(answer);
            if (!self || !pc || m_closed) co_return;
            // The answer goes out before described() releases the held candidates, which keeps
            // them behind their description.
            m_signal->sendAnswer(answer.sdp);
            described(signal::SUBSCRIBER);
        } catch (const std::exception& e) {
            if (!self) co_return;
            // A failed offer is logged and the loop goes on with the next one in the queue.
            consoleLine("callserver", QStringLiteral("the server's offer was not answered: %1").arg(QString::fromUtf8(e.what())));
        }
    }
    if (self) m_answering = false;
}

// Keeps at most one publisher offer under way. If two tracks are added while an offer awaits its
// answer, both calls merely set m_offerAgain, and takeAnswer() then makes one further offer that
// covers both.
void ServerRoom::negotiatePublisher() {
    if (m_closed || !m_publisher) return;
    if (m_offering) {
        m_offerAgain = true;
        return;
    }
    runDetached(offerPublisher(), "call server");
}

QCoro::Task<void> ServerRoom::offerPublisher() {
    QPointer<ServerRoom> self(this);
    QPointer<rtc::PeerConnection> pc = m_publisher;
    // m_offering stays set after the offer is sent, until takeAnswer() clears it. m_offerAgain is
    // cleared before createOffer() because this offer covers the changes made so far; later ones
    // set it again.
    m_offering = true;
    m_offerAgain = false;
    try {
        rtc::SessionDescription offer = co_await pc->createOffer();
        if (!self || !pc) co_return;
        co_await pc->setLocalDescription(offer);
        if (!self || !pc || m_closed) co_return;
        m_signal->sendOffer(offer.sdp);
        described(signal::PUBLISHER);
    } catch (const std::exception& e) {
        if (!self) co_return;
        // No answer can come for an offer that was not sent, so the flag is released here.
        // Otherwise negotiatePublisher() would only note later requests and never offer again.
        m_offering = false;
        consoleLine("callserver", QStringLiteral("publishing could not be offered: %1").arg(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<void> ServerRoom::takeAnswer(QString sdp) {
    QPointer<ServerRoom> self(this);
    QPointer<rtc::PeerConnection> pc = m_publisher;
    if (!pc) co_return;
    try {
        rtc::SessionDescription answer{QStringLiteral("answer"), sdp};
        co_await pc->setRemoteDescription(answer);
    } catch (const std::exception& e) {
        if (!self) co_return;
        consoleLine("callserver", QStringLiteral("the server's answer was not taken: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!self) co_return;
    // Reached after a refused answer too, so one failure does not block later negotiation.
    m_offering = false;
    if (m_offerAgain) negotiatePublisher();
}

// ---- participants and their tracks ----

void ServerRoom::takeParticipants(const google::protobuf::RepeatedPtrField<signal::ParticipantInfo>& participants) {
    // An update is merged rather than taken as the full list: participants it does not mention
    // stay as they are, and only the DISCONNECTED state removes one.
    for (const signal::ParticipantInfo& info : participants) {
        const QString sid = qs(info.sid());
        if (sid.isEmpty() || sid == m_localSid) continue;
        auto it = std::find_if(m_participants.begin(), m_participants.end(),
                               [&](const Participant& p) { return qs(p.info.sid()) == sid; });
        if (info.state() == signal::ParticipantInfo::DISCONNECTED) {
            if (it != m_participants.end()) m_participants.erase(it);
            continue;
        }
        // Older news must not overwrite newer. With version 5 stored, an incoming 4 is dropped
        // while 5 or 6 replaces it; version 0 counts as unversioned and replaces it in any case.
        if (it == m_participants.end()) {
            m_participants.push_back(Participant{info});
        } else if (info.version() == 0 || info.version() >= it->info.version()) {
            it->info = info;
        }
    }
}

// The track is stored under its sid whether or not its participant is known yet.
// remoteParticipants() brings the two together by that sid, so media and participant updates may
// arrive in either order.
void ServerRoom::onRemoteTrack(const rtc::TrackEvent& event) {
    if (m_closed || !event.track) return;
    QString trackSid;
    for (const auto& stream : event.streams) {
        const auto [participant, track] = splitStreamId(stream->id());
        if (!track.isEmpty()) trackSid = track;
    }
    // Without a stream, the track's own id is the server's track sid.
    if (trackSid.isEmpty()) trackSid = event.track->id();
    m_remoteTracks.insert(trackSid, event.track);
    emit changed();
}

// Builds a fresh snapshot on each call from the server's participant data and the received tracks.
QList<RemoteParticipant> ServerRoom::remoteParticipants() const {
    QList<RemoteParticipant> out;
    for (const Participant& p : m_participants) {
        RemoteParticipant participant;
        participant.sid = qs(p.info.sid());
        participant.identity = qs(p.info.identity());
        participant.name = qs(p.info.name());
        participant.member = memberOf(participant.name);
        for (const signal::TrackInfo& info : p.info.tracks()) {
            RemotePublication publication;
            publication.sid = qs(info.sid());
            publication.source = sourceFrom(info.source());
            // Audio of unknown source counts as a microphone; video of unknown source stays
            // Unknown.
            if (publication.source == TrackSource::Unknown && info.type() == signal::AUDIO) {
                publication.source = TrackSource::Microphone;
            }
            publication.kind = info.type() == signal::VIDEO ? QStringLiteral("video") : QStringLiteral("audio");
            publication.muted = info.muted();
            const auto track = m_remoteTracks.value(publication.sid);
            // A publication is listed even when its media has not arrived or has ended; its track
            // is then left unset.
            if (track && track->live()) publication.track = track;
            participant.tracks << publication;
        }
        out << participant;
    }
    return out;
}

void ServerRoom::reportState(const QString& participantSid, const QString& trackSid, bool remote,
                             FrameCryptorState state) {
    // Reports are queued, so some can still arrive after the room was left; they are dropped.
    if (m_closed) return;
    emit encryptionState(participantSid, trackSid, remote, state);
}

// ---- publishing ----

ServerRoom::Local* ServerRoom::localOf(TrackSource source) {
    // The pointer refers to an entry inside m_locals. Another call can remove that entry during a
    // co_await, so callers look it up again afterwards instead of keeping the pointer.
    for (Local& local : m_locals) {
        if (local.source == source) return &local;
    }
    return nullptr;
}

const ServerRoom::Local* ServerRoom::localOf(TrackSource source) const {
    for (const Local& local : m_locals) {
        if (local.source == source) return &local;
    }
    return nullptr;
}

LocalPublication ServerRoom::publicationOf(const Local& local) const {
    return LocalPublication{local.sid, local.source, local.muted, local.track};
}

// Announces the track, waits for the server to give it a sid, and only then adds it to the
// publisher and negotiates. It takes charge of the capture: on the failures handled here the track
// is stopped, so the device is not left running.
QCoro::Task<void> ServerRoom::publish(TrackSource source, std::shared_ptr<rtc::MediaStreamTrack> track) {
    if (m_closed || !m_connected || !m_publisher) {
        track->stop();
        throw std::runtime_error("The room is not joined.");
    }
    QPointer<ServerRoom> self(this);
    const bool video = track->kind() == QLatin1String("video");
    // The track's id serves as client id. The server's reply repeats it, and onPublished() uses it
    // to find this waiting call.
    const QString cid = track->id();
    signal::SignalRequest request;
    signal::AddTrackRequest* add = request.mutable_add_track();
    add->set_cid(cid.toStdString());
    add->set_name(trackName(source).toStdString());
    add->set_type(video ? signal::VIDEO : signal::AUDIO);
    add->set_source(signalSource(source));
    if (video) {
        // The announced size comes from the settings, not from what the capture really delivers.
        const QSize size = source == TrackSource::ScreenShare ? m_settings.screenSize : m_settings.cameraSize;
        add->set_width(uint32_t(size.width()));
        add->set_height(uint32_t(size.height()));
    } else {
        add->set_disable_dtx(!m_settings.dtx);
    }
    // No redundant audio encoding is sent.
    add->set_disable_red(true);
    add->set_muted(false);
    if (m_settings.keys) add->set_encryption(signal::Encryption::GCM);
    auto waiting = std::make_shared<Completer<signal::TrackInfo>>();
    // Registered before the request is sent, so the reply finds its entry however soon it comes.
    m_announced[cid] = waiting;
    // The timer is not cancelled when the reply arrives, so fail() can come after complete(). It
    // holds its own share of the completer, which therefore still exists at that point.
    QTimer::singleShot(kPublishLimit, this, [waiting] {
        waiting->fail(std::runtime_error("The call server did not take the track."));
    });
    m_signal->send(request);
    signal::TrackInfo info;
    try {
        // Resumed by onPublished(), by the time limit, or by the room being left or lost; all but
        // the first arrive as exceptions.
        info = co_await *waiting;
    } catch (...) {
        track->stop();
        if (self) m_announced.erase(cid);
        throw;
    }
    if (!self || m_closed || !m_publisher) {
        track->stop();
        throw std::runtime_error("The room was left.");
    }
    m_announced.erase(cid);
    Local local;
    local.source = source;
    local.cid = cid;
    local.sid = qs(info.sid());
    local.track = track;
    local.sender = m_publisher->addTrack(track, QStringList{cid});
    if (source == TrackSource::Camera) local.sender->setMaxBitrate(m_settings.cameraBitrate);
    if (source == TrackSource::ScreenShare) local.sender->setMaxBitrate(m_settings.screenBitrate);
    if (source == TrackSource::Microphone) local.sender->setDiscontinuous(m_settings.dtx);
    m_locals.push_back(std::move(local));
    // Only a screen capture is polled for ending on its own; see checkScreen().
    if (source == TrackSource::ScreenShare) m_screenWatch->start();
    // Adding the sender reaches the server only through a new offer.
    negotiatePublisher();
    emit changed();
}

void ServerRoom::onPublished(const signal::TrackPublishedResponse& published) {
    const auto it = m_announced.find(qs(published.cid()));
    // A reply for a track no longer waiting, for instance after the time limit, is ignored.
    if (it == m_announced.end()) return;
    // A copy is taken because completing may resume publish() at once, and that erases the map
    // entry. The copy keeps the completer alive until complete() returns.
    auto waiting = it->second;
    waiting->complete(published.track());
}

void ServerRoom::onUnpublished(const QString& trackSid) {
    // A track already removed by unpublish() matches no entry, so the server's message about it
    // causes no second signal.
    for (auto it = m_locals.begin(); it != m_locals.end(); ++it) {
        if (it->sid != trackSid) continue;
        // Copied because the entry is erased before the source is emitted.
        const TrackSource source = it->source;
        if (it->track) it->track->stop();
        if (it->sender && m_publisher) m_publisher->removeTrack(it->sender);
        m_locals.erase(it);
        emit localTrackUnpublished(source);
        emit changed();
        return;
    }
}

// The change came from the server, so it is applied to the track without sending a mute message
// back.
void ServerRoom::onServerMute(const QString& trackSid, bool muted) {
    for (Local& local : m_locals) {
        if (local.sid != trackSid) continue;
        local.muted = muted;
        if (local.track) local.track->setEnabled(!muted);
        emit changed();
        return;
    }
}

// Ends the publication of one source at this side's request; without such a publication nothing
// happens, not even changed(). Returning right after the erase matters, as the loop's iterator is
// no longer valid.
void ServerRoom::unpublish(TrackSource source) {
    for (auto it = m_locals.begin(); it != m_locals.end(); ++it) {
        if (it->source != source) continue;
        if (it->track) it->track->stop();
        if (it->sender && m_publisher) m_publisher->removeTrack(it->sender);
        m_locals.erase(it);
        // The server unpublishes a track whose section went inactive.
        negotiatePublisher();
        emit changed();
        return;
    }
}

QCoro::Task<void> ServerRoom::setMicrophone(bool on) {
    // Once published, the microphone is only switched between enabled and disabled and the server
    // told. The capture keeps running, so turning it back on needs neither a new device request
    // nor negotiation.
    if (Local* local = localOf(TrackSource::Microphone)) {
        local->muted = !on;
        if (local->track) local->track->setEnabled(on);
        m_signal->sendMute(local->sid, !on);
        emit changed();
        co_return;
    }
    if (!on) co_return;
    if (m_closed || !m_connected) throw std::runtime_error("The room is not joined.");
    QPointer<ServerRoom> self(this);
    // One setting drives echo cancellation, noise suppression and gain control together; the
    // high-pass filter has its own.
    const bool processing = m_settings.voiceProcessing;
    Json constraints{{"audio",
                      {{"echoCancellation", processing},
                       {"noiseSuppression", processing},
                       {"autoGainControl", processing},
                       {"highPassFilter", m_settings.highPassFilter}}},
                     {"video", false}};
    std::shared_ptr<rtc::MediaStream> stream = co_await rtc::MediaDevices::getUserMedia(std::move(constraints));
    const auto tracks = stream->getAudioTracks();
    // While the device was opening, the room may have closed or another call may have published a
    // microphone. The surplus capture is stopped here, in the last case without an error.
    if (!self || m_closed || tracks.empty() || localOf(TrackSource::Microphone)) {
        for (const auto& track : stream->getTracks()) track->stop();
        if (!self || m_closed) throw std::runtime_error("The room was left.");
        if (tracks.empty()) throw rtc::MediaError(QStringLiteral("NotFoundError"), QStringLiteral("no microphone"));
        co_return;
    }
    std::shared_ptr<rtc::MediaStreamTrack> track = tracks.front();
    co_await publish(TrackSource::Microphone, track);
}

Json ServerRoom::cameraConstraints(bool front) const {
    return Json{{"facingMode", front ? "user" : "environment"},
                {"width", m_settings.cameraSize.width()},
                {"height", m_settings.cameraSize.height()},
                {"frameRate", m_settings.cameraFps}};
}

// Touches no member after the co_await, so it can finish even if the room is gone by then. Callers
// must check the room themselves and stop the returned track if they cannot use it.
QCoro::Task<std::shared_ptr<rtc::MediaStreamTrack>> ServerRoom::captureCamera(Json video) {
    Json constraints{{"audio", false}, {"video", std::move(video)}};
    std::shared_ptr<rtc::MediaStream> stream = co_await rtc::MediaDevices::getUserMedia(std::move(constraints));
    const auto tracks = stream->getVideoTracks();
    if (tracks.empty()) throw rtc::MediaError(QStringLiteral("NotFoundError"), QStringLiteral("no camera"));
    std::shared_ptr<rtc::MediaStreamTrack> track = tracks.front();
    co_return track;
}

// Turning off releases the device, unlike the microphone. Turning on again captures anew and puts
// the track into the existing sender, so the sid stays the same and no new offer is needed.
QCoro::Task<void> ServerRoom::setCamera(bool on) {
    QPointer<ServerRoom> self(this);
    if (Local* local = localOf(TrackSource::Camera)) {
        if (!on) {
            // The camera is let go (its light goes out); the publication stays, muted, for the way back.
            if (!local->muted) m_signal->sendMute(local->sid, true);
            local->muted = true;
            if (local->sender) local->sender->replaceTrack(nullptr);
            if (local->track) local->track->stop();
            emit changed();
            co_return;
        }
        // A camera that is unmuted but whose capture has died falls through and is captured again.
        if (!local->muted && local->track && local->track->live()) co_return;
        Json video = cameraConstraints(m_cameraFront);
        std::shared_ptr<rtc::MediaStreamTrack> track = co_await captureCamera(std::move(video));
        // Looked up anew because the earlier pointer may be stale after the wait.
        Local* again = self && !m_closed ? localOf(TrackSource::Camera) : nullptr;
        if (!again) {
            track->stop();
            throw std::runtime_error("The room was left.");
        }
        // Another call may have placed its own capture here meanwhile; it is stopped before being
        // replaced.
        if (again->track) again->track->stop();
        again->track = track;
        if (again->sender) again->sender->replaceTrack(track);
        again->muted = false;
        // The server is told of the unmute only once the sender has the new track.
        m_signal->sendMute(again->sid, false);
        emit changed();
        co_return;
    }
    if (!on) co_return;
    if (m_closed || !m_connected) throw std::runtime_error("The room is not joined.");
    Json video = cameraConstraints(m_cameraFront);
    std::shared_ptr<rtc::MediaStreamTrack> track = co_await captureCamera(std::move(video));
    if (!self || m_closed) {
        track->stop();
        throw std::runtime_error("The room was left.");
    }
    if (localOf(TrackSource::Camera)) {
        // Turned on twice at once: the first one publishes.
        track->stop();
        co_return;
    }
    co_await publish(TrackSource::Camera, track);
}

QCoro::Task<std::optional<LocalPublication>> ServerRoom::setScreenShare(bool on, QString screenId) {
    if (!on) {
        unpublish(TrackSource::ScreenShare);
        co_return std::nullopt;
    }
    // A running share is returned as it is, even if another screenId is asked for.
    if (const Local* local = localOf(TrackSource::ScreenShare)) {
        std::optional<LocalPublication> existing = publicationOf(*local);
        co_return existing;
    }
    if (m_closed || !m_connected) throw std::runtime_error("The room is not joined.");
    QPointer<ServerRoom> self(this);
    Json video{{"mandatory", {{"frameRate", double(m_settings.screenFps)}}}};
    // With a screenId only that very screen will do; otherwise no device is named in the request.
    if (!screenId.isEmpty()) video["deviceId"] = Json{{"exact", screenId}};
    Json constraints{{"audio", false}, {"video", std::move(video)}};
    std::shared_ptr<rtc::MediaStream> stream = co_await rtc::MediaDevices::getDisplayMedia(std::move(constraints));
    const auto tracks = stream->getVideoTracks();
    if (!self || m_closed || tracks.empty()) {
        for (const auto& track : stream->getTracks()) track->stop();
        if (tracks.empty()) throw rtc::MediaError(QStringLiteral("NotFoundError"), QStringLiteral("no screen"));
        throw std::runtime_error("The room was left.");
    }
    std::shared_ptr<rtc::MediaStreamTrack> track = tracks.front();
    co_await publish(TrackSource::ScreenShare, track);
    if (!self) throw std::runtime_error("The room was left.");
    // Looked up again for the sid the server gave, and because the share may have ended by the
    // time this resumes.
    const Local* published = localOf(TrackSource::ScreenShare);
    if (!published) throw std::runtime_error("The screen was not published.");
    std::optional<LocalPublication> out = publicationOf(*published);
    co_return out;
}

std::optional<LocalPublication> ServerRoom::cameraPublication() const {
    if (const Local* local = localOf(TrackSource::Camera)) return publicationOf(*local);
    return std::nullopt;
}

QList<LocalPublication> ServerRoom::localPublications() const {
    QList<LocalPublication> out;
    for (const Local& local : m_locals) out << publicationOf(local);
    return out;
}

QCoro::Task<void> ServerRoom::restartCamera() {
    const Local* local = localOf(TrackSource::Camera);
    // A muted camera has been released on purpose, so there is nothing to restart.
    if (!local || local->muted) co_return;
    QPointer<ServerRoom> self(this);
    Json video = cameraConstraints(m_cameraFront);
    const QString device = local->track ? local->track->deviceId() : QString();
    // Asks for the very device in use, since the facing mode alone could pick another camera on
    // the same side.
    if (!device.isEmpty()) video["deviceId"] = Json{{"exact", device}};
    const std::shared_ptr<rtc::MediaStreamTrack> old = local->track;
    // The stalled capture lets its device go before the new one opens it.
    if (old) old->stop();
    std::shared_ptr<rtc::MediaStreamTrack> track = co_await captureCamera(std::move(video));
    Local* again = self && !m_closed ? localOf(TrackSource::Camera) : nullptr;
    if (!again) {
        track->stop();
        co_return;
    }
    // The entry and its sender stay, so the new capture continues the same publication without a
    // new offer.
    again->track = track;
    if (again->sender) again->sender->replaceTrack(track);
    emit changed();
}

QCoro::Task<bool> ServerRoom::flipCamera(bool front) {
    const Local* local = localOf(TrackSource::Camera);
    if (!local || !local->track || !local->sender) throw std::runtime_error("The camera is off.");
    QPointer<ServerRoom> self(this);
    // These locals live in this coroutine's frame and so remain valid for the helper during the
    // whole wait.
    std::vector<rtc::RtpSender*> senders{local->sender.data()};
    std::shared_ptr<rtc::MediaStreamTrack> track = local->track;
    std::shared_ptr<rtc::MediaStream> noStream;
    const bool user = co_await both_cameras::flipCamera(track, front, senders, noStream);
    if (!self) co_return user;
    // The side the helper returns is kept, not the one requested, so later captures by setCamera()
    // and restartCamera() use it.
    m_cameraFront = user;
    if (Local* again = localOf(TrackSource::Camera)) {
        // The flip can leave another track in the sender, so the entry takes over whatever is
        // being sent now.
        if (again->sender && again->sender->track()) again->track = again->sender->track();
    }
    emit changed();
    co_return user;
}

// ---- statistics ----

QCoro::Task<Json> ServerRoom::receiverStats(QString trackSid) {
    // trackSid is the server's sid, while the reports name the track by its own id, so the map is
    // used to get from one to the other. An unknown sid, a closed subscriber or no matching report
    // gives an empty object.
    const auto track = m_remoteTracks.value(trackSid);
    QPointer<rtc::PeerConnection> pc = m_subscriber;
    if (!track || !pc) co_return Json::object();
    Json reports = co_await pc->stats();
    for (const auto& [id, report] : reports.items()) {
        if (json::string(report, "type") != QLatin1String("inbound-rtp")) continue;
        if (json::string(report, "trackIdentifier") != track->id()) continue;
        Json out = Json::object();
        // A counter missing from the report is left out rather than given as 0.
        if (const Json* bytes = json::find(report, "bytesReceived")) out["bytesReceived"] = *bytes;
        if (const Json* frames = json::find(report, "framesDecoded")) out["framesDecoded"] = *frames;
        co_return out;
    }
    co_return Json::object();
}

QCoro::Task<Json> ServerRoom::senderStats() {
    QPointer<rtc::PeerConnection> pc = m_publisher;
    if (!pc) co_return Json::object();
    Json reports = co_await pc->stats();
    co_return reports;
}

// The settings are copied into the room, which has no parent and belongs to the returned pointer
// alone.
std::unique_ptr<CallRoom> makeServerRoom(const RoomSettings& settings) {
    return std::make_unique<ServerRoom>(settings);
}

}  // namespace callserver
