// The call server's client against a scripted server in this process: a WebSocket server that speaks the
// signalling, and for media a forwarding unit made of two bare webrtcbins, one ending the client's
// publishing connection and one feeding the client's subscribing connection. Received RTP is linked
// straight from the one to the other, so frames pass through unread, as a real forwarding server's do.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QPointer>
#include <QSignalSpy>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>
#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include "callserver_signal.pb.h"
#include "core/base/clock_timer.h"
#include "core/base/json.h"
#include "core/calls/callserver/key_provider.h"
#include "core/calls/callserver/server_room.h"
#include "core/calls/callserver/signal_client.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "support/await.h"

namespace {

namespace sig = callserver::signal;
using Case = sig::SignalRequest::MessageCase;

// ---- the scripted signalling server ----

class FakeServer : public QObject {
public:
    QWebSocketServer ws{QStringLiteral("fake call server"), QWebSocketServer::NonSecureMode};
    // The latest connection. It turns null by itself when the socket is deleted, and send() then
    // drops the message instead of touching a dead socket.
    QPointer<QWebSocket> client;
    int connections = 0;
    QUrl requestUrl;
    // Requests in order of arrival, kept over all connections and not cleared here. Tests compare
    // positions in this list to check what the client sent first, and take a count beforehand when
    // they wait for something new.
    std::vector<sig::SignalRequest> received;
    // The greeting, copied into a response at the moment a client connects. A test that wants
    // other participants, ping times or a trailer in it must fill them in before calling connect.
    sig::JoinResponse join;
    // When false the socket opens but no greeting follows, which leaves the client's connect
    // waiting.
    bool sendJoin = true;
    bool answerPings = true;
    // Called last for each parsed request, after it has been recorded and any pong has been sent,
    // so a script can already find the request in the list.
    std::function<void(const sig::SignalRequest&)> script;

    // Port 0 lets the system choose a free one, so tests can run side by side. The greeting goes
    // out as soon as the socket is accepted; the address is only recorded, and the token in it is
    // not checked here.
    FakeServer() {
        join.mutable_participant()->set_sid("PA_me");
        join.mutable_participant()->set_name("m1");
        join.mutable_room()->set_name("room");
        EXPECT_TRUE(ws.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&ws, &QWebSocketServer::newConnection, this, [this] {
            QWebSocket* socket = ws.nextPendingConnection();
            // Moves the socket from the listener to this object. The listener is a member and is
            // destroyed before the QObject base deletes its children, so the socket outlives it.
            socket->setParent(this);
            client = socket;
            ++connections;
            requestUrl = socket->request().url();
            QObject::connect(socket, &QWebSocket::binaryMessageReceived, this,
                             [this](const QByteArray& bytes) { onMessage(bytes); });
            if (sendJoin) {
                sig::SignalResponse response;
                *response.mutable_join() = join;
                send(response);
            }
        });
    }

    // An http address, although the server speaks WebSocket: the client's joinUrl() turns http
    // into ws and appends the path and query.
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(ws.serverPort()); }

    // Serialises the response into one binary message. With no client connected it does nothing
    // and reports nothing.
    void send(const sig::SignalResponse& response) {
        std::string bytes;
        response.SerializeToString(&bytes);
        if (client) client->sendBinaryMessage(QByteArray::fromStdString(bytes));
    }

    int count(Case which) const {
        return int(std::count_if(received.begin(), received.end(),
                                 [which](const sig::SignalRequest& r) { return r.message_case() == which; }));
    }
    // Position of the first request of this kind, or -1 when there is none. Since -1 is below
    // every real position, an order check such as "add track before offer" means something only
    // once both kinds are known to have arrived.
    int firstIndex(Case which) const {
        for (size_t i = 0; i < received.size(); ++i) {
            if (received[i].message_case() == which) return int(i);
        }
        return -1;
    }
    // Counts candidates by the client connection they belong to, as both connections trickle over
    // the same socket under the same message case.
    int trickles(sig::SignalTarget target) const {
        return int(std::count_if(received.begin(), received.end(), [target](const sig::SignalRequest& r) {
            return r.has_trickle() && r.trickle().target() == target;
        }));
    }

private:
    // Takes one client message through parsing, recording, the pong and the script, in that order.
    // A message that does not parse fails the test and returns from this function only, so it is
    // neither recorded nor handed to the script.
    void onMessage(const QByteArray& bytes) {
        sig::SignalRequest request;
        ASSERT_TRUE(request.ParseFromArray(bytes.constData(), int(bytes.size())));
        received.push_back(request);
        // The client pings in two forms, a bare number and a request with a timestamp, and each
        // gets its own form of pong with the value sent back. One switch silences both, so that
        // neither form can keep a connection alive alone.
        if (answerPings && request.message_case() == sig::SignalRequest::kPing) {
            sig::SignalResponse pong;
            pong.set_pong(request.ping());
            send(pong);
        } else if (answerPings && request.has_ping_req()) {
            sig::SignalResponse pong;
            pong.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp());
            send(pong);
        }
        if (script) script(request);
    }
};

sig::TrackInfo trackInfo(const char* sid, sig::TrackType type, sig::TrackSource source, bool muted = false) {
    sig::TrackInfo info;
    info.set_sid(sid);
    info.set_type(type);
    info.set_source(source);
    info.set_muted(muted);
    return info;
}

// Builds an active participant. The identity comes from the sid ("PA_17" gives "id-PA_17"), while
// the name, such as "m17", is what the room reads a member number from. A test that needs a
// departure changes the state to DISCONNECTED afterwards.
sig::ParticipantInfo participant(const char* sid, const char* name, std::vector<sig::TrackInfo> tracks = {}) {
    sig::ParticipantInfo info;
    info.set_sid(sid);
    info.set_identity(std::string("id-") + sid);
    info.set_name(name);
    info.set_state(sig::ParticipantInfo::ACTIVE);
    for (auto& t : tracks) *info.add_tracks() = t;
    return info;
}

// ---- the forwarding unit ----

QString sdpText(const GstWebRTCSessionDescription* description) {
    // The text is a fresh allocation that belongs to the caller, so it is copied into the QString
    // and then released with g_free.
    gchar* text = gst_sdp_message_as_text(description->sdp);
    QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

// Sends the client's media back to it as another participant's. The client's offer is answered on
// pub_; each RTP pad that then appears there is linked to a new pad of sub_, and sub_ is offered
// to the client. Signalling and negotiation state stay on this object's Qt thread; GStreamer's
// callbacks arrive on other threads and post their work there. The server passed in must outlive
// this object.
class EchoSfu : public QObject {
public:
    // The participant the client's own media comes back from, and its tracks' sids by kind.
    static constexpr const char* kParticipant = "PA_echo";
    // Keys are the "media" values of the RTP caps. A camera and a screen both arrive as "video"
    // and so come back under the same sid.
    std::map<QString, QString> sidOfKind{{QStringLiteral("video"), QStringLiteral("TR_echo_cam")},
                                         {QStringLiteral("audio"), QStringLiteral("TR_echo_mic")}};
    // Raised on a GStreamer thread in onPubPad and read by the test thread, hence atomic.
    std::atomic<int> forwardedPads{0};
    int subscriberOffers = 0;

    // The callbacks are connected before the pipeline starts playing, so no candidate or pad can
    // slip by unnoticed. Only pub_ needs "pad-added", since sub_ just sends.
    explicit EchoSfu(FakeServer& server) : server_(server) {
        gst_init(nullptr, nullptr);
        pipeline_ = gst_pipeline_new("echo-sfu");
        pub_ = makeWebrtc("pub");
        sub_ = makeWebrtc("sub");
        g_signal_connect(pub_, "on-ice-candidate", G_CALLBACK(&EchoSfu::onPubCandidate), this);
        g_signal_connect(sub_, "on-ice-candidate", G_CALLBACK(&EchoSfu::onSubCandidate), this);
        g_signal_connect(pub_, "pad-added", G_CALLBACK(&EchoSfu::onPubPad), this);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }

    // Order matters: first the callbacks are cut off, so none can start with a pointer to a dying
    // object, then the NULL state stops the streaming threads, and only then is the pipeline
    // released, with both webrtcbins in it. Calls still queued for this object are discarded by
    // Qt.
    ~EchoSfu() override {
        g_signal_handlers_disconnect_by_data(pub_, this);
        g_signal_handlers_disconnect_by_data(sub_, this);
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }

    // Entry point for the client's side of the signalling, called from the server's script. Offers
    // concern the publishing connection, answers the subscribing one, and candidates name theirs;
    // other requests pass without effect.
    void onClientMessage(const sig::SignalRequest& request) {
        if (request.has_offer()) {
            answerPublisher(QString::fromStdString(request.offer().sdp()));
        } else if (request.has_answer()) {
            takeSubscriberAnswer(QString::fromStdString(request.answer().sdp()));
        } else if (request.has_trickle()) {
            // The candidate travels as JSON text inside the protobuf message. A missing
            // "sdpMLineIndex" counts as 0, the first media section.
            const auto init = json::parse(QByteArray::fromStdString(request.trickle().candidateinit()));
            ASSERT_TRUE(init && init->is_object());
            const bool publisher = request.trickle().target() == sig::PUBLISHER;
            // The target names the client's connection, so a PUBLISHER candidate goes to pub_, the
            // far end of that connection. Each one is put in the list first and passed on at once
            // only if the remote description is in place; earlier ones wait for flush().
            Pending& pending = publisher ? pubPending_ : subPending_;
            pending.list.emplace_back(int(json::optInt(*init, "sdpMLineIndex").value_or(0)),
                                      json::string(*init, "candidate"));
            if (pending.ready) flush(publisher ? pub_ : sub_, pending);
        }
    }

private:
    // Candidates of one connection, as pairs of media section index and candidate text. ready
    // becomes true at the first flush() and stays so, which means that candidates arriving during
    // a later renegotiation are not held back.
    struct Pending {
        bool ready = false;
        std::vector<std::pair<int, QString>> list;
    };

    // The bin takes over the new element's floating reference, so the returned pointer is borrowed
    // and stays valid for as long as the pipeline does.
    GstElement* makeWebrtc(const char* name) {
        GstElement* webrtc = gst_element_factory_make("webrtcbin", name);
        // Bundles all media over one transport, so audio and video share a single set of
        // candidates.
        g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc);
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc, "ice-agent", &ice, nullptr);
        if (ice) {
            gboolean added = FALSE;
            // Naming a local address keeps candidate gathering to loopback, matching what
            // useLoopbackOnly() does for the client's side. The agent was handed out with a
            // reference of its own, which is released below.
            g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
            gst_object_unref(ice);
        }
        return webrtc;
    }

    // Emits a webrtcbin action and blocks the calling thread until its promise is settled. The
    // reply belongs to the promise and ends with it, so the caller gets a copy that it must free,
    // or null if there was no reply. Because the Qt thread is blocked here, candidates posted in
    // the meantime are sent only after the running negotiation step has sent its own answer or
    // offer.
    static GstStructure* await(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description) {
        GstPromise* promise = gst_promise_new();
        if (description) {
            g_signal_emit_by_name(webrtc, action, description, promise);
        } else {
            // For create-offer and create-answer the first argument is an options structure, left
            // out here.
            g_signal_emit_by_name(webrtc, action, nullptr, promise);
        }
        gst_promise_wait(promise);
        const GstStructure* reply = gst_promise_get_reply(promise);
        GstStructure* out = reply ? gst_structure_copy(reply) : nullptr;
        gst_promise_unref(promise);
        return out;
    }

    // The new description takes ownership of the parsed message, so freeing the description
    // releases both.
    static GstWebRTCSessionDescription* parse(GstWebRTCSDPType type, const QString& text) {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new(&sdp);
        const QByteArray bytes = text.toUtf8();
        gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(bytes.constData()), guint(bytes.size()), sdp);
        return gst_webrtc_session_description_new(type, sdp);
    }

    // Takes the offer or answer out of a reply and frees the reply. The description read out is a
    // copy and belongs to the caller. Null comes back when there was no reply or it lacks the
    // field, as an error reply does; the callers assert on that.
    static GstWebRTCSessionDescription* created(GstStructure* reply, const char* field) {
        GstWebRTCSessionDescription* description = nullptr;
        if (reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
        if (reply) gst_structure_free(reply);
        return description;
    }

    // Waiting for the reply makes sure that the description has been processed before the next
    // step builds on it. The reply's content is not looked at.
    void setDescription(GstElement* webrtc, const char* action, GstWebRTCSessionDescription* description) {
        if (GstStructure* reply = await(webrtc, action, description)) gst_structure_free(reply);
    }

    // Marks the connection as ready and hands over the candidates in the order they came. Called
    // after a remote description has been set, and again at each renegotiation, when the list is
    // normally empty already.
    void flush(GstElement* webrtc, Pending& pending) {
        pending.ready = true;
        for (const auto& [index, candidate] : pending.list) {
            g_signal_emit_by_name(webrtc, "add-ice-candidate", guint(index), candidate.toUtf8().constData());
        }
        pending.list.clear();
    }

    // Answers one offer for the client's publishing connection, the first or a later one. The
    // remote description must be set before the candidates are flushed and the answer created,
    // since both refer to its media sections. The answer's text is taken before the description is
    // freed.
    void answerPublisher(const QString& sdp) {
        GstWebRTCSessionDescription* offer = parse(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        setDescription(pub_, "set-remote-description", offer);
        gst_webrtc_session_description_free(offer);
        flush(pub_, pubPending_);
        GstWebRTCSessionDescription* answer = created(await(pub_, "create-answer", nullptr), "answer");
        ASSERT_NE(answer, nullptr);
        setDescription(pub_, "set-local-description", answer);
        sig::SignalResponse response;
        response.mutable_answer()->set_type("answer");
        response.mutable_answer()->set_sdp(sdpText(answer).toStdString());
        gst_webrtc_session_description_free(answer);
        server_.send(response);
    }

    // Keeps at most one offer in flight. If microphone and camera pads appear together, the first
    // call sends an offer and the second only sets offerAgain_; once the answer is in, one further
    // offer covers whatever was added meanwhile, however many pads that was.
    void offerSubscriber() {
        if (offering_) {
            offerAgain_ = true;
            return;
        }
        offering_ = true;
        offerAgain_ = false;
        GstWebRTCSessionDescription* offer = created(await(sub_, "create-offer", nullptr), "offer");
        ASSERT_NE(offer, nullptr);
        setDescription(sub_, "set-local-description", offer);
        sig::SignalResponse response;
        response.mutable_offer()->set_type("offer");
        response.mutable_offer()->set_sdp(sdpText(offer).toStdString());
        gst_webrtc_session_description_free(offer);
        ++subscriberOffers;
        server_.send(response);
    }

    // Completes the round begun by offerSubscriber(). offering_ has to be cleared before the next
    // call, which would otherwise see a round still running and merely set offerAgain_ again, so
    // that the added pads would never be offered.
    void takeSubscriberAnswer(const QString& sdp) {
        GstWebRTCSessionDescription* answer = parse(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        setDescription(sub_, "set-remote-description", answer);
        gst_webrtc_session_description_free(answer);
        flush(sub_, subPending_);
        offering_ = false;
        if (offerAgain_) offerSubscriber();
    }

    // Sends a candidate in the JSON shape that onClientMessage() reads from the client. The target
    // again names the client's connection, so candidates gathered by pub_ go out as PUBLISHER.
    void sendCandidate(guint index, const QString& candidate, sig::SignalTarget target) {
        sig::SignalResponse response;
        const Json init{{"candidate", candidate}, {"sdpMLineIndex", int(index)}};
        response.mutable_trickle()->set_candidateinit(json::dump(init).toStdString());
        response.mutable_trickle()->set_target(target);
        server_.send(response);
    }

    // Runs on a thread of webrtcbin's. The text is copied because it is only lent for the duration
    // of the callback, and the sending is queued to this object's thread, where the socket lives.
    static void onPubCandidate(GstElement*, guint index, gchar* candidate, gpointer data) {
        auto* self = static_cast<EchoSfu*>(data);
        const QString text = QString::fromUtf8(candidate);
        QMetaObject::invokeMethod(self, [self, index, text] { self->sendCandidate(index, text, sig::PUBLISHER); },
                                  Qt::QueuedConnection);
    }
    static void onSubCandidate(GstElement*, guint index, gchar* candidate, gpointer data) {
        auto* self = static_cast<EchoSfu*>(data);
        const QString text = QString::fromUtf8(candidate);
        QMetaObject::invokeMethod(self, [self, index, text] { self->sendCandidate(index, text, sig::SUBSCRIBER); },
                                  Qt::QueuedConnection);
    }

    // A track the client publishes: its RTP goes, as it is, into a new sending pad of the subscriber side,
    // in the stream "<participant>|<track>" that names the echo participant's publication.
    static void onPubPad(GstElement*, GstPad* pad, gpointer data) {
        auto* self = static_cast<EchoSfu*>(data);
        // Only source pads carry media received from the client.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
        // The pad may not have fixed caps yet when it is announced; the query then tells what it
        // can produce. Either way the caps are owned here and released once their fields have been
        // read.
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (!caps) caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        const QString media = QString::fromUtf8(gst_structure_get_string(s, "media"));
        GstCaps* out = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, gst_structure_get_string(s, "media"),
                                           "encoding-name", G_TYPE_STRING, gst_structure_get_string(s, "encoding-name"),
                                           nullptr);
        // The packets are forwarded unchanged, so the offer must announce the payload number that
        // already stands in their headers, along with the matching clock rate. Fields the pad does
        // not have are left out.
        for (const char* field : {"payload", "clock-rate"}) {
            int value = 0;
            if (gst_structure_get_int(s, field, &value)) gst_caps_set_simple(out, field, G_TYPE_INT, value, nullptr);
        }
        // For audio this holds the channel count, which is part of what identifies the codec in
        // the SDP. Video normally has none.
        if (const char* params = gst_structure_get_string(s, "encoding-params")) {
            gst_caps_set_simple(out, "encoding-params", G_TYPE_STRING, params, nullptr);
        }
        // Caps store the SSRC as an unsigned value, so it needs a getter of its own. It is kept
        // because the forwarded packets carry it.
        guint ssrc = 0;
        if (gst_structure_get_uint(s, "ssrc", &ssrc)) gst_caps_set_simple(out, "ssrc", G_TYPE_UINT, ssrc, nullptr);
        gst_caps_unref(caps);
        GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self->sub_), "sink_%u");
        // Requesting a pad makes webrtcbin add a transceiver for it, and so a media section in the
        // next offer. The pad comes with a reference, released after linking.
        GstPad* sink = gst_element_request_pad(self->sub_, templ, nullptr, out);
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            // Limits the offer to the codec being forwarded and makes the section send-only, so
            // the client is not asked to send anything on its subscribing connection.
            g_object_set(transceiver, "codec-preferences", out, "direction",
                         GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
            gst_object_unref(transceiver);
        }
        gst_caps_unref(out);
        // For a camera this gives "PA_echo|TR_echo_cam", the same participant and track sids that
        // the join response announces, which is how the received track finds its publication.
        const QString streamId = QString::fromLatin1(kParticipant) + QLatin1Char('|') + self->sidOfKind[media];
        // Looked up first because setting a property the pad class lacks would only log a warning.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid")) {
            g_object_set(sink, "msid", streamId.toUtf8().constData(), nullptr);
        }
        // Through a queue of its own, as a real server keeps each subscriber apart from the publisher: the
        // subscriber side holds back data until it is negotiated, and that must not stall the publisher's
        // thread while the publisher side renegotiates (which waits on that thread's pads).
        GstElement* queue = gst_element_factory_make("queue", nullptr);
        // When full, a leaky queue drops buffers instead of blocking the thread that fills it.
        g_object_set(queue, "leaky", 2, nullptr);
        gst_bin_add(GST_BIN(self->pipeline_), queue);
        // The pipeline is already playing, but a newly added element starts out stopped and would
        // refuse data until its state is brought up.
        gst_element_sync_state_with_parent(queue);
        GstPad* queueIn = gst_element_get_static_pad(queue, "sink");
        GstPad* queueOut = gst_element_get_static_pad(queue, "src");
        // Linked from the far end backwards, so that the first buffer to leave the publisher's pad
        // finds the whole path in place.
        gst_pad_link(queueOut, sink);
        gst_pad_link(pad, queueIn);
        gst_object_unref(queueIn);
        gst_object_unref(queueOut);
        gst_object_unref(sink);
        ++self->forwardedPads;
        // Queued rather than called directly: creating an offer blocks on a promise, which must
        // not happen on this streaming thread, and the offer flags are used without a lock on the
        // object's own thread.
        QMetaObject::invokeMethod(self, [self] { self->offerSubscriber(); }, Qt::QueuedConnection);
    }

    FakeServer& server_;
    // The only one of the three elements that is owned; pub_ and sub_ are borrowed from it.
    GstElement* pipeline_ = nullptr;
    GstElement* pub_ = nullptr;
    GstElement* sub_ = nullptr;
    Pending pubPending_;
    Pending subPending_;
    // True from the sending of an offer until its answer has been applied.
    bool offering_ = false;
    bool offerAgain_ = false;
};

class ServerRoomTest : public ::testing::Test {
protected:
    // These settings hold for the whole process, so once per suite is enough. The sink discards
    // the sound but, with sync on, does so at playback speed, so no sound device is needed.
    static void SetUpTestSuite() {
        rtctest::useLoopbackOnly();
        rtc::MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    }
    // Set before each test, as expectMediaEnded() in TearDown clears the fake devices again.
    void SetUp() override {
        rtc::MediaDevices::setFakeDevices({{QStringLiteral("videoinput"), QStringLiteral("Front camera"), {}},
                                           {QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}});
    }
    void TearDown() override { rtctest::expectMediaEnded(); }
};

// The server takes every announced track under the sid "TR_mine_<n>" and hands the rest to the unit.
void scriptPublishing(FakeServer& server, EchoSfu& sfu, int& published) {
    // Sids count up in order of announcement: microphone first and camera second gives "TR_mine_1"
    // and "TR_mine_2". The cid is sent back so the client can match the reply to its announcement.
    // The script holds references, so the unit and the counter must live as long as messages can
    // arrive.
    server.script = [&server, &sfu, &published](const sig::SignalRequest& request) {
        if (request.has_add_track()) {
            sig::SignalResponse response;
            response.mutable_track_published()->set_cid(request.add_track().cid());
            sig::TrackInfo* info = response.mutable_track_published()->mutable_track();
            info->set_sid("TR_mine_" + std::to_string(++published));
            info->set_type(request.add_track().type());
            info->set_source(request.add_track().source());
            server.send(response);
        }
        sfu.onClientMessage(request);
    };
}

std::shared_ptr<callserver::KeyProvider> testKeys() {
    auto keys = std::make_shared<callserver::KeyProvider>();
    // The key provider takes the 32 key bytes as base64 text. One key serves both directions,
    // since the frames that come back were encrypted by the same room.
    keys->setKey(QString::fromLatin1(QByteArray(32, '\x2a').toBase64()));
    return keys;
}

// ---- signalling ----

TEST_F(ServerRoomTest, JoinAddressCarriesTheTokenAndProtocol) {
    const QUrl url = callserver::SignalClient::joinUrl(QStringLiteral("https://calls.example.org/sfu/"),
                                                       QStringLiteral("a.b+c/d"));
    EXPECT_EQ(url.scheme(), QStringLiteral("wss"));
    EXPECT_EQ(url.path(), QStringLiteral("/sfu/rtc"));
    const QUrlQuery query(url);
    // Compared after decoding, because characters such as "+" and "/" may stand percent-encoded in
    // the address and must still reach the server unchanged.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("access_token"), QUrl::FullyDecoded), QStringLiteral("a.b+c/d"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("auto_subscribe")), QStringLiteral("1"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("protocol")), QString::number(callserver::SignalClient::kProtocolVersion));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("sdk")), QStringLiteral("cpp"));
    EXPECT_EQ(callserver::SignalClient::joinUrl(QStringLiteral("http://h:7880"), QStringLiteral("t")).scheme(),
              QStringLiteral("ws"));
    // An address that is neither http nor https gives an empty URL.
    EXPECT_TRUE(callserver::SignalClient::joinUrl(QStringLiteral("ftp://h"), QStringLiteral("t")).isEmpty());
}

TEST_F(ServerRoomTest, PingsFollowTheJoinsIntervalAndAMissingPongIsADisconnection) {
    FakeServer server;
    server.join.set_ping_interval(5);
    server.join.set_ping_timeout(12);
    // From here on the client's timers move only through advanceForTest(), while the sockets still
    // run in real time. That is why short real waits follow some of the steps: they give messages
    // time to travel. The inner block destroys the client before the manual clock is switched off.
    ClockTimer::useManualTimeForTest(true);
    {
        callserver::SignalClient client;
        QSignalSpy lost(&client, &callserver::SignalClient::disconnected);
        const sig::JoinResponse join = test::await(client.connect(server.url(), QStringLiteral("tok-1")));
        EXPECT_EQ(join.participant().sid(), "PA_me");
        const QUrlQuery query(server.requestUrl);
        EXPECT_EQ(server.requestUrl.path(), QStringLiteral("/rtc"));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("access_token")), QStringLiteral("tok-1"));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("protocol")),
                  QString::number(callserver::SignalClient::kProtocolVersion));

        EXPECT_EQ(server.count(sig::SignalRequest::kPing), 0);
        // The interval is 5 s: after 4 s nothing may have been sent, and the next second brings
        // the first ping.
        ClockTimer::advanceForTest(std::chrono::seconds(4));
        QTest::qWait(50);
        EXPECT_EQ(server.count(sig::SignalRequest::kPing), 0) << "pinged before the interval";
        ClockTimer::advanceForTest(std::chrono::seconds(1));
        // A round trip that is no longer negative shows that a pong has come back, so the pings
        // can be counted.
        ASSERT_TRUE(rtctest::waitFor([&] { return client.roundTrip() >= 0; }, 20000));
        EXPECT_EQ(server.count(sig::SignalRequest::kPing), 1);
        EXPECT_EQ(server.count(sig::SignalRequest::kPingReq), 1);

        // Answered pings keep the connection; unanswered ones end it once the timeout has passed.
        ClockTimer::advanceForTest(std::chrono::seconds(15));
        // The 15 s just passed are longer than the 12 s timeout. This wait lets the pongs arrive
        // before the test turns them off.
        QTest::qWait(50);
        EXPECT_EQ(lost.count(), 0);
        server.answerPings = false;
        // Taken before the clock moves, so that the wait below ends on a new, unanswered ping and
        // not on an earlier one.
        const int before = server.count(sig::SignalRequest::kPing);
        ClockTimer::advanceForTest(std::chrono::seconds(5));
        ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kPing) > before; }, 20000));
        // Eleven seconds after the unanswered ping the connection must still stand; one more makes
        // 12, the timeout. The signal is expected during the advance itself, so the count is read
        // without running the event loop.
        ClockTimer::advanceForTest(std::chrono::seconds(11));
        EXPECT_EQ(lost.count(), 0);
        ClockTimer::advanceForTest(std::chrono::seconds(1));
        EXPECT_EQ(lost.count(), 1);
        EXPECT_FALSE(client.isConnected());
        // A client that has given up must not report the loss a second time.
        ClockTimer::advanceForTest(std::chrono::seconds(30));
        EXPECT_EQ(lost.count(), 1);
    }
    ClockTimer::useManualTimeForTest(false);
}

TEST_F(ServerRoomTest, ParticipantsAndTheirPublicationsFollowJoinAndUpdates) {
    FakeServer server;
    *server.join.add_other_participants() = participant("PA_early", "m3");
    callserver::ServerRoom room{callserver::RoomSettings{}};
    QSignalSpy changed(&room, &callserver::CallRoom::changed);
    test::await(room.connect(server.url(), QStringLiteral("tok")));
    ASSERT_TRUE(room.connected());
    auto people = room.remoteParticipants();
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0].member, std::optional<qint64>(3));
    EXPECT_TRUE(people[0].tracks.isEmpty());

    // The update brings a camera and a muted microphone; the first participant left meanwhile.
    sig::SignalResponse arrival;
    sig::ParticipantInfo early = participant("PA_early", "m3");
    early.set_state(sig::ParticipantInfo::DISCONNECTED);
    *arrival.mutable_update()->add_participants() = early;
    *arrival.mutable_update()->add_participants() =
        participant("PA_17", "m17",
                    {trackInfo("TR_cam", sig::VIDEO, sig::CAMERA), trackInfo("TR_mic", sig::AUDIO, sig::MICROPHONE, true)});
    // Read after connecting, because joining may already have emitted the signal; only a further
    // one shows that the update was handled.
    const int first = changed.count();
    server.send(arrival);
    ASSERT_TRUE(rtctest::waitFor([&] { return changed.count() > first; }, 20000));
    people = room.remoteParticipants();
    // One update removed "PA_early" and added "PA_17", so the count stays at one while the person
    // changes.
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0].sid, QStringLiteral("PA_17"));
    EXPECT_EQ(people[0].member, std::optional<qint64>(17));
    ASSERT_EQ(people[0].tracks.size(), 2);
    EXPECT_EQ(people[0].tracks[0].source, callserver::TrackSource::Camera);
    EXPECT_EQ(people[0].tracks[0].kind, QStringLiteral("video"));
    EXPECT_FALSE(people[0].tracks[0].muted);
    EXPECT_EQ(people[0].tracks[1].source, callserver::TrackSource::Microphone);
    EXPECT_EQ(people[0].tracks[1].kind, QStringLiteral("audio"));
    EXPECT_TRUE(people[0].tracks[1].muted);

    // Names that are not "m<number>" name nobody; a participant that left goes.
    const std::vector<std::pair<const char*, std::optional<qint64>>> names{
        {"guest", std::nullopt}, {"m", std::nullopt}, {"m17x", std::nullopt}, {"M5", std::nullopt}, {"m5", 5}};
    // Each round sends the same sid with another name, so the entry must be renamed in place: the
    // list stays at two, and the entry at index 1 shows the new name.
    for (const auto& [name, member] : names) {
        sig::SignalResponse update;
        *update.mutable_update()->add_participants() = participant("PA_x", name);
        const int before = changed.count();
        server.send(update);
        ASSERT_TRUE(rtctest::waitFor([&] { return changed.count() > before; }, 20000));
        people = room.remoteParticipants();
        ASSERT_EQ(people.size(), 2);
        EXPECT_EQ(people[1].name, QString::fromLatin1(name));
        EXPECT_EQ(people[1].member, member) << name;
    }
    sig::SignalResponse gone;
    sig::ParticipantInfo left = participant("PA_x", "m5");
    // A departure is an ordinary update with this state, not a message of its own.
    left.set_state(sig::ParticipantInfo::DISCONNECTED);
    *gone.mutable_update()->add_participants() = left;
    const int before = changed.count();
    server.send(gone);
    ASSERT_TRUE(rtctest::waitFor([&] { return changed.count() > before; }, 20000));
    EXPECT_EQ(room.remoteParticipants().size(), 1);
    test::await(room.disconnect());
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kLeave) == 1; }, 20000));
}

TEST_F(ServerRoomTest, AServerLeaveOrAClosedSocketIsOneDisconnection) {
    for (const bool byLeave : {true, false}) {
        SCOPED_TRACE(byLeave ? "leave" : "socket closed");
        FakeServer server;
        callserver::ServerRoom room{callserver::RoomSettings{}};
        QSignalSpy lost(&room, &callserver::CallRoom::disconnected);
        test::await(room.connect(server.url(), QStringLiteral("tok")));
        if (byLeave) {
            sig::SignalResponse leave;
            leave.mutable_leave()->set_reason(5);
            server.send(leave);
            // The server closes its end after saying goodbye; still one disconnection.
            ASSERT_TRUE(rtctest::waitFor([&] { return lost.count() > 0; }, 20000));
            // Both the goodbye and the closing socket could be taken for the end of the
            // connection, and together they must count as one.
            server.client->close();
        } else {
            server.client->close();
        }
        ASSERT_TRUE(rtctest::waitFor([&] { return lost.count() > 0; }, 20000));
        // Leaves time for a second signal to show up, as the wait above already ends at the first.
        QTest::qWait(100);
        EXPECT_EQ(lost.count(), 1);
        EXPECT_FALSE(room.connected());
        EXPECT_EQ(rtc::PeerConnection::liveCount(), 0);
        // Leaving afterwards says nothing more.
        test::await(room.disconnect());
        EXPECT_EQ(lost.count(), 1);
    }
}

TEST_F(ServerRoomTest, LeavingWhileJoiningLeavesNothingRunning) {
    FakeServer server;
    // Without the greeting, connect() stays suspended, which is the state this test needs.
    server.sendJoin = false;
    auto room = std::make_unique<callserver::ServerRoom>(callserver::RoomSettings{});
    QSignalSpy lost(room.get(), &callserver::CallRoom::disconnected);
    bool failed = false;
    // The coroutine reaches its captures through the lambda object, so the lambda is a named
    // variable that outlives it; calling a temporary lambda would leave the captures dangling
    // after the first suspension. The failure is turned into a flag the test can wait for.
    auto joining = [&]() -> QCoro::Task<void> {
        try {
            co_await room->connect(server.url(), QStringLiteral("tok"));
        } catch (const std::exception&) {
            failed = true;
        }
    };
    auto task = joining();
    // The server having accepted the socket places the departure between the opening of the
    // connection and the greeting.
    ASSERT_TRUE(rtctest::waitFor([&] { return server.client != nullptr; }, 20000));
    test::await(room->disconnect());
    ASSERT_TRUE(rtctest::waitFor([&] { return failed; }, 20000));
    EXPECT_FALSE(room->connected());
    // A join that never completed is reported by connect() throwing, not by the signal for a lost
    // connection.
    EXPECT_EQ(lost.count(), 0);
    // A join the server sends late changes nothing.
    sig::SignalResponse join;
    *join.mutable_join() = server.join;
    // If the socket is already gone, send() drops this; if not, the room must ignore it. The
    // result has to be the same.
    server.send(join);
    QTest::qWait(50);
    EXPECT_FALSE(room->connected());
    room.reset();
}

// ---- media through the forwarding unit ----

TEST_F(ServerRoomTest, AJoinedClientRendersItsEchoedEncryptedVideoAndAudio) {
    FakeServer server;
    server.join.set_sif_trailer("\x01\x02\x03");
    *server.join.add_other_participants() = participant(
        EchoSfu::kParticipant, "m42",
        {trackInfo("TR_echo_cam", sig::VIDEO, sig::CAMERA), trackInfo("TR_echo_mic", sig::AUDIO, sig::MICROPHONE)});
    EchoSfu sfu(server);
    int published = 0;
    scriptPublishing(server, sfu, published);

    callserver::RoomSettings settings;
    settings.keys = testKeys();
    auto room = std::make_unique<callserver::ServerRoom>(settings);
    QSignalSpy lost(room.get(), &callserver::CallRoom::disconnected);
    // Told from the media threads' cryptors, delivered here with the publication they belong to.
    QStringList locked;
    // Remote states must name the echo participant and its tracks, local ones this client and the
    // sids handed out by the script. Any state that counts as locked is noted as "<track>
    // <state>", and the list must still be empty once frames flow.
    QObject::connect(room.get(), &callserver::CallRoom::encryptionState,
                     [&](const QString& participant, const QString& track, bool remote, callserver::FrameCryptorState state) {
                         const bool known = remote ? participant == QLatin1String(EchoSfu::kParticipant) &&
                                                         track.startsWith(QLatin1String("TR_echo_"))
                                                   : participant == QLatin1String("PA_me") &&
                                                         track.startsWith(QLatin1String("TR_mine_"));
                         EXPECT_TRUE(known) << participant.toStdString() << " " << track.toStdString();
                         if (callserver::isLocked(state)) locked << track + QLatin1Char(' ') + callserver::stateName(state);
                     });
    test::await(room->connect(server.url(), QStringLiteral("tok")));
    // The order fixes the sids: the microphone becomes "TR_mine_1" and the camera "TR_mine_2",
    // which the checks further down rely on.
    test::await(room->setMicrophone(true));
    test::await(room->setCamera(true));
    ASSERT_EQ(room->localPublications().size(), 2);
    ASSERT_TRUE(room->cameraPublication());
    EXPECT_EQ(room->cameraPublication()->sid, QStringLiteral("TR_mine_2"));

    // The announcement goes first, encrypted with the shared key, and the offer follows it.
    ASSERT_EQ(server.count(sig::SignalRequest::kAddTrack), 2);
    const int firstAdd = server.firstIndex(sig::SignalRequest::kAddTrack);
    // The offer may follow after setCamera() has returned, so it is waited for; without one,
    // firstIndex() would give -1.
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kOffer) > 0; }, 20000));
    EXPECT_LT(firstAdd, server.firstIndex(sig::SignalRequest::kOffer));
    for (const auto& request : server.received) {
        if (request.has_add_track()) {
            EXPECT_EQ(request.add_track().encryption(), sig::Encryption::GCM);
        }
    }

    // Frames received so far on the remote publication with this sid. Zero also stands for a
    // publication that is absent or has no track yet, so it can be polled from the start.
    const auto frames = [&](const QString& sid) -> quint64 {
        for (const auto& p : room->remoteParticipants()) {
            for (const auto& t : p.tracks) {
                if (t.sid == sid && t.track) return t.track->frames();
            }
        }
        return 0;
    };
    // Both kinds must come all the way round: encrypted, published, forwarded, subscribed and
    // decrypted. The result is kept in a variable so that a failure can print how far each kind
    // got.
    const bool flowing = rtctest::waitFor(
        [&] { return frames(QStringLiteral("TR_echo_cam")) >= 10 && frames(QStringLiteral("TR_echo_mic")) >= 10; },
        30000);
    ASSERT_TRUE(flowing) << "video frames " << frames(QStringLiteral("TR_echo_cam")) << ", audio buffers "
                         << frames(QStringLiteral("TR_echo_mic")) << ", forwarded " << sfu.forwardedPads.load();
    const auto people = room->remoteParticipants();
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0].member, std::optional<qint64>(42));
    EXPECT_TRUE(locked.isEmpty()) << locked.join(QStringLiteral(", ")).toStdString();

    // Both connections trickled their candidates, and the server's offers were answered.
    EXPECT_GT(server.trickles(sig::PUBLISHER), 0);
    EXPECT_GT(server.trickles(sig::SUBSCRIBER), 0);
    EXPECT_GE(server.count(sig::SignalRequest::kAnswer), 1);
    // Like firstIndex(), but for the candidates of one connection only.
    const auto firstTrickle = [&](sig::SignalTarget target) {
        for (size_t i = 0; i < server.received.size(); ++i) {
            if (server.received[i].has_trickle() && server.received[i].trickle().target() == target) return int(i);
        }
        return -1;
    };
    // Candidates refer to a description the other side must have first, so the client has to send
    // its offer or answer ahead of them. The counts above make sure that neither position is -1.
    EXPECT_GT(firstTrickle(sig::PUBLISHER), server.firstIndex(sig::SignalRequest::kOffer));
    EXPECT_GT(firstTrickle(sig::SUBSCRIBER), server.firstIndex(sig::SignalRequest::kAnswer));
    EXPECT_GE(sfu.subscriberOffers, 1);

    const Json received = test::await(room->receiverStats(QStringLiteral("TR_echo_cam")));
    EXPECT_GT(json::optInt(received, "bytesReceived").value_or(0), 0) << json::dump(received).toStdString();
    EXPECT_GT(json::optInt(received, "framesDecoded").value_or(0), 0);
    const Json sent = test::await(room->senderStats());
    EXPECT_FALSE(sent.empty());
    // A sid nobody publishes gives empty statistics, not an error.
    EXPECT_TRUE(test::await(room->receiverStats(QStringLiteral("TR_unknown"))).empty());

    // Muting the microphone tells the server and keeps the publication.
    test::await(room->setMicrophone(false));
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kMute) == 1; }, 20000));
    // Can be dereferenced without a check, as the wait above has seen exactly one such request.
    const auto mute = std::find_if(server.received.begin(), server.received.end(),
                                   [](const sig::SignalRequest& r) { return r.has_mute(); });
    EXPECT_EQ(mute->mute().sid(), "TR_mine_1");
    EXPECT_TRUE(mute->mute().muted());
    EXPECT_EQ(room->localPublications().size(), 2);

    test::await(room->disconnect());
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kLeave) == 1; }, 20000));
    // Leaving by one's own choice is not reported as a lost connection.
    EXPECT_EQ(lost.count(), 0);
    room.reset();
}

TEST_F(ServerRoomTest, CameraAndScreenSwitchesKeepOrEndTheirPublications) {
    // Replaces the fixture's devices: flipping needs a second camera, and sharing needs a screen.
    rtc::MediaDevices::setFakeDevices({{QStringLiteral("videoinput"), QStringLiteral("Front camera"), {}},
                                       {QStringLiteral("videoinput"), QStringLiteral("Back camera"), {}},
                                       {QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}},
                                       {QStringLiteral("screen"), QStringLiteral("Screen 1"), {}}});
    FakeServer server;
    EchoSfu sfu(server);
    int published = 0;
    scriptPublishing(server, sfu, published);
    auto room = std::make_unique<callserver::ServerRoom>(callserver::RoomSettings{});
    QSignalSpy unpublished(room.get(), &callserver::CallRoom::localTrackUnpublished);
    test::await(room->connect(server.url(), QStringLiteral("tok")));
    test::await(room->setCamera(true));
    const auto camera = room->cameraPublication();
    ASSERT_TRUE(camera && camera->track);
    EXPECT_EQ(camera->source, callserver::TrackSource::Camera);
    EXPECT_EQ(rtc::MediaDevices::liveCaptures(), 1);
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kOffer) == 1; }, 20000));
    // A forwarded pad proves that media has reached the unit, so the first negotiation is complete
    // before the camera is switched.
    ASSERT_TRUE(rtctest::waitFor([&] { return room->connected() && sfu.forwardedPads.load() == 1; }, 20000));

    // The newest mute request, or an empty one if there is none; the callers wait for the expected
    // count first.
    const auto lastMute = [&]() -> sig::MuteTrackRequest {
        for (auto it = server.received.rbegin(); it != server.received.rend(); ++it) {
            if (it->has_mute()) return it->mute();
        }
        return {};
    };
    // Off: the server hears of it and the camera is let go; the publication stays for the way back.
    test::await(room->setCamera(false));
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kMute) == 1; }, 20000));
    EXPECT_EQ(lastMute().sid(), camera->sid.toStdString());
    EXPECT_TRUE(lastMute().muted());
    EXPECT_TRUE(room->cameraPublication()->muted);
    // The capture pipeline may end a little after the call returns, so this is polled.
    EXPECT_TRUE(rtctest::waitFor([] { return rtc::MediaDevices::liveCaptures() == 0; }, 20000));
    test::await(room->setCamera(true));
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kMute) == 2; }, 20000));
    EXPECT_FALSE(lastMute().muted());
    EXPECT_EQ(room->cameraPublication()->sid, camera->sid);
    EXPECT_FALSE(room->cameraPublication()->muted);
    EXPECT_TRUE(room->cameraPublication()->track->live());
    // Still one announcement: switching off and on again went through two mute requests on the
    // same publication.
    EXPECT_EQ(server.count(sig::SignalRequest::kAddTrack), 1);

    // Flipping moves to the back camera in the same publication; restarting captures it anew.
    const QString frontDevice = room->cameraPublication()->track->deviceId();
    // The call is given true while the first camera is in use and returns false after the switch;
    // the device check below shows that the camera really changed.
    EXPECT_FALSE(test::await(room->flipCamera(true)));
    const auto flipped = room->cameraPublication()->track;
    EXPECT_NE(flipped->deviceId(), frontDevice);
    EXPECT_TRUE(flipped->live());
    test::await(room->restartCamera());
    const auto restarted = room->cameraPublication()->track;
    // A restart gives a new track object on the same device and ends the old one, while the sid,
    // and so the publication the server knows, stays the same.
    EXPECT_NE(restarted, flipped);
    EXPECT_FALSE(flipped->live());
    EXPECT_TRUE(restarted->live());
    EXPECT_EQ(restarted->deviceId(), flipped->deviceId());
    EXPECT_EQ(room->cameraPublication()->sid, camera->sid);

    // A screen is announced and offered; stopping it renegotiates without it.
    const auto screens = rtc::MediaDevices::screens();
    ASSERT_FALSE(screens.empty());
    const auto screen = test::await(room->setScreenShare(true, screens.front().id));
    ASSERT_TRUE(screen && screen->track);
    EXPECT_EQ(screen->source, callserver::TrackSource::ScreenShare);
    ASSERT_EQ(server.count(sig::SignalRequest::kAddTrack), 2);
    EXPECT_EQ(server.received[size_t(server.firstIndex(sig::SignalRequest::kAddTrack))].add_track().source(), sig::CAMERA);
    // Offers are counted exactly: the first was for the camera, the second is for the screen. The
    // off, on, flip and restart steps in between must therefore have sent none.
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kOffer) == 2; }, 20000));
    EXPECT_FALSE(test::await(room->setScreenShare(false)));
    EXPECT_FALSE(screen->track->live());
    EXPECT_EQ(room->localPublications().size(), 1);
    // The third offer leaves the screen out; sharing it again brings the fourth, and the capture
    // ending by itself the fifth.
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kOffer) == 3; }, 20000));

    // A screen whose capture ends outside the call is unpublished and told.
    const auto again = test::await(room->setScreenShare(true, screens.front().id));
    ASSERT_TRUE(again && again->track);
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kOffer) == 4; }, 20000));
    // Stops the track directly, behind the room's back, as happens when the capture ends from
    // outside.
    again->track->stop();
    // A count of one also shows that the earlier setScreenShare(false) did not emit this signal:
    // it tells of endings the caller did not ask for. takeFirst() below empties the spy, so the
    // next wait starts from zero again.
    ASSERT_TRUE(rtctest::waitFor([&] { return unpublished.count() == 1; }, 20000));
    EXPECT_EQ(unpublished.takeFirst().first().value<callserver::TrackSource>(), callserver::TrackSource::ScreenShare);
    EXPECT_EQ(room->localPublications().size(), 1);
    ASSERT_TRUE(rtctest::waitFor([&] { return server.count(sig::SignalRequest::kOffer) == 5; }, 20000));

    // The server ends a publication itself.
    sig::SignalResponse ended;
    // Names the sid the server itself gave the camera. The room has to drop the publication,
    // leaving none, and tell which source ended.
    ended.mutable_track_unpublished()->set_track_sid(camera->sid.toStdString());
    server.send(ended);
    ASSERT_TRUE(rtctest::waitFor([&] { return unpublished.count() == 1; }, 20000));
    EXPECT_EQ(unpublished.first().first().value<callserver::TrackSource>(), callserver::TrackSource::Camera);
    EXPECT_TRUE(room->localPublications().isEmpty());
    EXPECT_FALSE(room->cameraPublication());
    test::await(room->disconnect());
    room.reset();
}

}  // namespace
