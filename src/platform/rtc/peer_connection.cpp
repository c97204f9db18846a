// GStreamer comes first: GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "platform/rtc/peer_connection.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "core/base/completer.h"
#include "core/base/console.h"
#include "core/calls/calls.h"
#include "platform/rtc/frame_probe.h"
#include "platform/rtc/media.h"
#include "platform/rtc/media_internal.h"
#include "platform/rtc/vp8_payloader.h"

namespace rtc {

namespace {

// Counts connections that still hold a pipeline, not objects in memory. The constructor raises it
// once the pipeline exists and shutdown lowers it in the branch that frees the pipeline, so a
// closed connection that has not been deleted yet is no longer counted.
std::atomic<int> liveConnections{0};
// Guards the list below. The constructor copies the list under this lock and lets go before it
// calls into the ICE agent, so no foreign code runs while the lock is held.
std::mutex hostAddressesMutex;
// Addresses that later connections hand to their ICE agent. An empty list leaves the choice to the
// agent, unless one of the ICE servers is on the loopback interface. A connection that already
// exists does not look here again.
QStringList hostAddresses;

// Carries events from GStreamer's threads to one object on the main thread. Events raised before the
// object exists are kept and delivered, in order, once it is attached; after detach everything is
// dropped. The object itself is reached only through a queued call that Qt drops when the object has
// been deleted meanwhile.
template <class T>
struct Relay {
    // Guards the three fields below: events are posted from GStreamer's threads while the main
    // thread attaches and detaches.
    std::mutex mutex;
    T* target = nullptr;
    // Tells "not attached yet" from "detached", since the target is null in both cases. It is
    // never set back, so an attach that comes after a detach has no effect.
    bool gone = false;
    std::vector<std::function<void(T*)>> early;

    // Has three outcomes under one lock: dropped after detach, stored before attach, queued in
    // between. The event never runs inside this call, not even when it is posted from the main
    // thread. Because std::function must be copyable, whatever an event captures must be copyable
    // too, which is why larger things travel in shared pointers.
    void post(std::function<void(T*)> event) {
        std::lock_guard lock(mutex);
        if (gone) return;
        if (!target) {
            early.push_back(std::move(event));
            return;
        }
        queue(std::move(event));
    }

    // The target is set and the stored events are queued under the same lock, which keeps the
    // order. If A and B are stored and another thread posts C during the attach, C waits for the
    // lock and is queued behind B.
    void attach(T* object) {
        std::lock_guard lock(mutex);
        if (gone) return;
        target = object;
        for (auto& event : early) queue(std::move(event));
        early.clear();
    }

    void detach() {
        // Declared outside the locked block, so the stored events are destroyed only after the
        // lock is released. An event may own a data channel binding, whose destructor disconnects
        // signal handlers, and that work should not happen under this lock.
        std::vector<std::function<void(T*)>> dropped;
        {
            std::lock_guard lock(mutex);
            target = nullptr;
            gone = true;
            dropped.swap(early);
        }
    }

private:
    // Called with the lock held, so the target cannot be deleted while the guard is made.
    void queue(std::function<void(T*)> event) {
        QPointer<T> guard(target);
        QMetaObject::invokeMethod(
            target,
            [guard, event = std::move(event)] {
                // Detaching stops new events, but one that was queued before still runs as long as
                // the object lives. Handlers that must stay silent after a close therefore check
                // the closed state themselves.
                if (guard) event(guard.data());
            },
            Qt::QueuedConnection);
    }
};

// GLib calls this when the closure of a handler is finalized. A signal emission holds the closure
// while it runs, so the relay stays alive for a callback that is still busy when its handler is
// disconnected.
template <class R>
void destroyRelayRef(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<R>*>(data);
}

// The cast is unchecked: R must be the same type that connectRelay was given for this handler. The
// reference is good for the length of the callback only, since the shared pointer behind it
// belongs to the handler.
template <class R>
R& relayOf(gpointer data) {
    return **static_cast<std::shared_ptr<R>*>(data);
}

// Each handler gets its own heap copy of the shared pointer, freed by destroyRelayRef. The
// returned id has to be kept, because the owners disconnect their handlers one by one before they
// give up the object.
template <class R>
gulong connectRelay(gpointer object, const char* signal, GCallback callback, const std::shared_ptr<R>& relay) {
    return g_signal_connect_data(object, signal, callback, new std::shared_ptr<R>(relay), &destroyRelayRef<R>,
                                 GConnectFlags(0));
}

// Copies the message and leaves the error itself to the caller, who still has to free it. The
// fallback also covers calls that fail without filling in an error.
QString gerrorText(GError* error, const char* fallback) {
    return error && error->message ? QString::fromUtf8(error->message) : QString::fromLatin1(fallback);
}

// "have-local-offer" -> "haveLocalOffer"
QString camelCase(const char* dashed) {
    QString out;
    bool upper = false;
    for (const char* c = dashed; *c; ++c) {
        if (*c == '-' || *c == '_') {
            // The separator only sets a flag, so several in a row count as one and a trailing one
            // vanishes. "round-trip-time" becomes "roundTripTime", one of the keys that
            // completeStats looks up.
            upper = true;
            continue;
        }
        out += upper ? QChar(*c).toUpper() : QChar(*c);
        upper = false;
    }
    return out;
}

// Translates the basic GLib types. Any other type, and a null string, gives a null Json, which
// reportToJson takes as the sign to leave the field out.
Json valueToJson(const GValue* value) {
    const GType type = G_VALUE_TYPE(value);
    if (type == G_TYPE_STRING) {
        const char* s = g_value_get_string(value);
        return s ? Json(std::string(s)) : Json();
    }
    if (type == G_TYPE_BOOLEAN) return bool(g_value_get_boolean(value));
    if (type == G_TYPE_INT) return g_value_get_int(value);
    if (type == G_TYPE_UINT) return g_value_get_uint(value);
    if (type == G_TYPE_INT64) return g_value_get_int64(value);
    if (type == G_TYPE_UINT64) return g_value_get_uint64(value);
    if (type == G_TYPE_DOUBLE) return g_value_get_double(value);
    if (type == G_TYPE_FLOAT) return double(g_value_get_float(value));
    if (G_TYPE_IS_ENUM(type)) {
        GEnumClass* klass = G_ENUM_CLASS(g_type_class_ref(type));
        GEnumValue* v = g_enum_get_value(klass, g_value_get_enum(value));
        // Enumerations go out by their short text name, copied into the Json before the class
        // reference is dropped. A value that the enumeration does not list goes out as its plain
        // number.
        Json out = v ? Json(std::string(v->value_nick)) : Json(g_value_get_enum(value));
        g_type_class_unref(klass);
        return out;
    }
    return Json();
}

// One statistics report of webrtcbin as a map with camelCase keys.
Json reportToJson(const GstStructure* report) {
    Json out = Json::object();
    const int n = gst_structure_n_fields(report);
    for (int i = 0; i < n; ++i) {
        const char* name = gst_structure_nth_field_name(report, i);
        const GValue* value = gst_structure_get_value(report, name);
        // Nested structures are left out, so a report stays one flat level of plain values.
        if (G_VALUE_TYPE(value) == GST_TYPE_STRUCTURE) continue;
        Json v = valueToJson(value);
        if (v.is_null()) continue;
        out[camelCase(name).toStdString()] = std::move(v);
    }
    return out;
}

// Each structure inside the reply becomes one report under its field name, and other fields of the
// reply are ignored. A missing reply gives an empty object, which completeStats can still add to.
Json statsToJson(const GstStructure* reply) {
    Json out = Json::object();
    if (!reply) return out;
    const int n = gst_structure_n_fields(reply);
    for (int i = 0; i < n; ++i) {
        const char* name = gst_structure_nth_field_name(reply, i);
        const GValue* value = gst_structure_get_value(reply, name);
        if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) continue;
        Json report = reportToJson(gst_value_get_structure(value));
        // The field name stands in for a missing id, so each report can be referred to by its "id"
        // as well as by its key.
        if (!report.contains("id")) report["id"] = name;
        out[name] = std::move(report);
    }
    return out;
}

}  // namespace

QString turnServerUri(const QString& url, const QString& username, const QString& credential) {
    const int colon = url.indexOf(QLatin1Char(':'));
    const QString scheme = url.left(colon);
    QString rest = url.mid(colon + 1);
    if (rest.startsWith(QLatin1String("//"))) rest = rest.mid(2);
    const QString user = QString::fromLatin1(QUrl::toPercentEncoding(username));
    const QString pass = QString::fromLatin1(QUrl::toPercentEncoding(credential));
    return scheme + QLatin1String("://") + user + QLatin1Char(':') + pass + QLatin1Char('@') + rest;
}

namespace {

// The switch has no default, so a compiler can warn when the GStreamer enumeration gains a value.
// The return after it answers for a number outside the enumeration.
SignalingState signalingFrom(GstWebRTCSignalingState state) {
    switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE: return SignalingState::stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED: return SignalingState::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER: return SignalingState::haveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER: return SignalingState::haveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER: return SignalingState::haveLocalPranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER: return SignalingState::haveRemotePranswer;
    }
    return SignalingState::stable;
}

IceGatheringState gatheringFrom(GstWebRTCICEGatheringState state) {
    switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW: return IceGatheringState::newState;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING: return IceGatheringState::gathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE: return IceGatheringState::complete;
    }
    return IceGatheringState::newState;
}

ConnectionState connectionFrom(GstWebRTCPeerConnectionState state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::newState;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::closed;
    }
    return ConnectionState::newState;
}

// Unlike the other translations this one has a default: whatever is not open, closing or closed
// counts as connecting. Since sending requires the open state, an unknown value can never permit a
// send.
DataChannel::State channelStateFrom(GstWebRTCDataChannelState state) {
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return DataChannel::State::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return DataChannel::State::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED: return DataChannel::State::closed;
    default: return DataChannel::State::connecting;
    }
}

// Calls the function with every element inside the bin, at any depth, made by the named factory.
void forEachElementOf(GstElement* bin, const char* factoryName, const std::function<void(GstElement*)>& fn) {
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(bin));
    GValue item = G_VALUE_INIT;
    bool more = true;
    while (more) {
        switch (gst_iterator_next(elements, &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory* factory = gst_element_get_factory(element);
            // Elements are recognized by the factory that made them, because their instance names
            // are generated and differ from one to the next. An element without a factory is
            // passed over.
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), factoryName)) fn(element);
            // Drops the iterator's reference to the element. The function that was called must
            // take its own reference if it wants the element to stay alive beyond the call.
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            // The bin changed during the walk, and iteration starts over from the beginning. The
            // function may then see the same element twice and has to bear it: watchPeer keeps a
            // list of the ones it has handled, and a repeated flush changes nothing more.
            gst_iterator_resync(elements);
            break;
        default:
            more = false;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
}

// A data channel's sender may be waiting inside sctpenc for room in the SCTP send buffer, which never
// comes once the peer has gone silent; stopping the pipeline would then wait until SCTP gives the
// association up, minutes later. Flushing sctpenc's inputs releases such a sender at once.
void releaseBlockedSenders(GstElement* pipeline) {
    forEachElementOf(pipeline, "sctpenc", [](GstElement* element) {
        GstIterator* pads = gst_element_iterate_sink_pads(element);
        GValue pad = G_VALUE_INIT;
        while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
            // No flush-stop follows, so these pads refuse data from now on. That makes this a step
            // for the very end, right before the pipeline goes to the NULL state, as shutdown does
            // it.
            gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
            g_value_reset(&pad);
        }
        g_value_unset(&pad);
        gst_iterator_free(pads);
    });
}

// ---- hearing from the peer ----

qint64 steadyMs() {
    // Milliseconds of the monotonic clock, meaningful only when compared with each other. A change
    // of the system's wall clock therefore cannot make a peer look silent.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Guards the two limits below. Each connection copies them once in its constructor, so new limits
// reach only connections that are made afterwards.
std::mutex silenceMutex;
std::chrono::milliseconds mediaSilenceLimit = PeerConnection::kMediaSilenceLimit;
std::chrono::milliseconds dataSilenceLimit = PeerConnection::kDataSilenceLimit;

// When the peer was last heard from: every packet that reaches the connection from the network (media,
// control reports, data channel traffic and its heartbeats) passes a probe on the ICE source. Tests may
// have the connection drop its traffic.
struct Hearing {
    // Null for the outgoing direction, where a packet says nothing about the peer. Shared with the
    // connection because a probe runs on a streaming thread and must not depend on the connection
    // object itself.
    std::shared_ptr<std::atomic<qint64>> heardAt;
    // One flag serves both directions, so setting it cuts off what arrives and what leaves
    // together.
    std::shared_ptr<std::atomic<bool>> dropping;
};

GstPadProbeReturn onHeard(GstPad*, GstPadProbeInfo*, gpointer data) {
    const auto* hearing = static_cast<const Hearing*>(data);
    // Checked before the time is noted: a dropped packet must not count as a sign of life, or the
    // silence that dropping is meant to produce would never be noticed.
    if (hearing->dropping->load(std::memory_order_relaxed)) return GST_PAD_PROBE_DROP;
    if (hearing->heardAt) hearing->heardAt->store(steadyMs(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

void freeHearing(gpointer data) { delete static_cast<Hearing*>(data); }

// Both probe types are needed, because an element may push single buffers or whole lists of them.
// The probe owns the heap copy of the hearing and frees it through freeHearing. An element without
// the named pad is quietly left without a probe.
void addHearing(GstElement* element, const char* padName, Hearing hearing) {
    GstPad* pad = gst_element_get_static_pad(element, padName);
    if (!pad) return;
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), &onHeard,
                      new Hearing(std::move(hearing)), &freeHearing);
    gst_object_unref(pad);
}

}  // namespace

// Trickle ICE: a local candidate webrtcbin found, told on the main thread with its media id.
void onLocalIceCandidate(GstElement* webrtc, guint index, gchar* candidate, gpointer data);

namespace {

// Whether a "stun:", "turn:" or "turns:" URL names a host on the loopback interface.
bool onLoopback(const QString& url) {
    const qsizetype colon = url.indexOf(u':');
    if (colon < 0) return false;
    QString rest = url.mid(colon + 1);
    if (rest.startsWith(QLatin1String("//"))) rest = rest.mid(2);
    // Without a '?' the search gives -1, and left() then returns the whole string; the cut at the
    // port below relies on the same behaviour. "turn:user@localhost:3478?transport=udp" shrinks to
    // "user@localhost:3478", then to "localhost:3478", then to "localhost".
    rest = rest.left(rest.indexOf(u'?'));
    if (const qsizetype at = rest.lastIndexOf(u'@'); at >= 0) rest = rest.mid(at + 1);
    QString host;
    if (rest.startsWith(u'[')) {
        // An IPv6 address stands in brackets because it has colons of its own. For "[::1]:3478"
        // the closing bracket is at index 4, so three characters from index 1 are taken: "::1".
        host = rest.mid(1, rest.indexOf(u']') - 1);
    } else {
        host = rest.left(rest.indexOf(u':'));
    }
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    // Names are not looked up. A host name other than "localhost" gives a null address here and
    // counts as not being on the loopback interface.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// This machine's addresses for ICE, the loopback one first.
QStringList addressesWithLoopback() {
    QStringList addresses{QStringLiteral("127.0.0.1")};
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        // The IPv4 loopback address is in the list already, and the IPv6 one is left out with it.
        // Link-local addresses are skipped as well.
        if (address.isLoopback() || address.isLinkLocal()) continue;
        addresses << address.toString();
    }
    return addresses;
}

}  // namespace

// ---- texts and descriptions ----

QString toText(SignalingState state) {
    // With each enumerator handled in the switch, the empty text after it is reached only by a
    // number outside the enumeration. The two overloads below work the same way.
    switch (state) {
    case SignalingState::stable: return QStringLiteral("stable");
    case SignalingState::haveLocalOffer: return QStringLiteral("have-local-offer");
    case SignalingState::haveRemoteOffer: return QStringLiteral("have-remote-offer");
    case SignalingState::haveLocalPranswer: return QStringLiteral("have-local-pranswer");
    case SignalingState::haveRemotePranswer: return QStringLiteral("have-remote-pranswer");
    case SignalingState::closed: return QStringLiteral("closed");
    }
    return {};
}

QString toText(IceGatheringState state) {
    switch (state) {
    case IceGatheringState::newState: return QStringLiteral("new");
    case IceGatheringState::gathering: return QStringLiteral("gathering");
    case IceGatheringState::complete: return QStringLiteral("complete");
    }
    return {};
}

QString toText(ConnectionState state) {
    switch (state) {
    case ConnectionState::newState: return QStringLiteral("new");
    case ConnectionState::connecting: return QStringLiteral("connecting");
    case ConnectionState::connected: return QStringLiteral("connected");
    case ConnectionState::disconnected: return QStringLiteral("disconnected");
    case ConnectionState::failed: return QStringLiteral("failed");
    case ConnectionState::closed: return QStringLiteral("closed");
    }
    return {};
}

// Adds the message size limit to each application section that does not state one. The line ending
// found in the text is kept for the split and the join alike. A limit that is already there stays
// as it is, so running the result through again changes nothing.
QString withMaxMessageSize(const QString& sdp, qint64 limit) {
    const bool crlf = sdp.contains(QLatin1String("\r\n"));
    QStringList lines = sdp.split(crlf ? QStringLiteral("\r\n") : QStringLiteral("\n"));
    QStringList out;
    bool inApplication = false;
    bool hasLimit = false;
    // Runs when a section is complete, which is at the next "m=" line or at the end of the text.
    // At that moment the list holds nothing beyond the finished section, so the limit lands at
    // that section's end.
    auto endSection = [&] {
        if (inApplication && !hasLimit) {
            // Before the trailing empty element that the final line break leaves.
            int at = out.size();
            while (at > 0 && out[at - 1].isEmpty()) --at;
            // A text that ends in a line break splits into a last element that is empty. With n
            // elements the position moves from n back to n-1, the limit goes in there, and the
            // joined text still ends with a line break.
            out.insert(at, QStringLiteral("a=max-message-size:%1").arg(limit));
        }
    };
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("m="))) {
            // Must come before the two flags change, since they still describe the section that is
            // ending.
            endSection();
            inApplication = line.startsWith(QLatin1String("m=application"));
            hasLimit = false;
        } else if (inApplication && line.startsWith(QLatin1String("a=max-message-size:"))) {
            hasLimit = true;
        }
        out << line;
    }
    endSection();
    return out.join(crlf ? QStringLiteral("\r\n") : QStringLiteral("\n"));
}

// Gives the first usable limit found in an application section. One that is negative or not a
// number is passed over, and without any the default applies. A stated 0 is returned as 0, so
// callers must tell it apart from the default.
qint64 maxMessageSizeOf(const QString& sdp) {
    bool inApplication = false;
    for (QStringView line : QStringView(sdp).split(QLatin1Char('\n'))) {
        // The text is split at the line feed only; trimming takes off the carriage return, which
        // would otherwise stand behind the number.
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m="))) {
            inApplication = line.startsWith(QLatin1String("m=application"));
        } else if (inApplication && line.startsWith(QLatin1String("a=max-message-size:"))) {
            bool ok = false;
            // 19 is the length of "a=max-message-size:".
            const qint64 limit = line.mid(19).toLongLong(&ok);
            if (ok && limit >= 0) return limit;
        }
    }
    return kDefaultMaxMessageSize;
}

// ---- data channels ----

struct ChannelRelay : Relay<DataChannel> {};

// Ties one GStreamer channel to its relay. A binding can exist before its DataChannel does,
// because a channel opened by the peer is bound on a GStreamer thread and the object follows later
// on the main thread. Until then the relay stores the events.
struct DataChannel::Binding {
    GstWebRTCDataChannel* channel = nullptr;
    std::shared_ptr<ChannelRelay> relay = std::make_shared<ChannelRelay>();
    std::vector<gulong> handlers;

    // Takes over the reference it is given. onDataChannel adds one to the borrowed pointer for
    // this purpose, while createDataChannel passes on the one that the signal returned to it.
    explicit Binding(GstWebRTCDataChannel* channelRef) : channel(channelRef) {
        handlers.push_back(connectRelay(channel, "on-open", G_CALLBACK(&Binding::onOpen), relay));
        handlers.push_back(connectRelay(channel, "on-close", G_CALLBACK(&Binding::onClose), relay));
        handlers.push_back(connectRelay(channel, "on-error", G_CALLBACK(&Binding::onError), relay));
        handlers.push_back(connectRelay(channel, "on-message-string", G_CALLBACK(&Binding::onString), relay));
        handlers.push_back(connectRelay(channel, "on-message-data", G_CALLBACK(&Binding::onData), relay));
        handlers.push_back(
            connectRelay(channel, "on-buffered-amount-low", G_CALLBACK(&Binding::onBufferedLow), relay));
    }

    ~Binding() {
        // The order matters. Detaching first makes a callback that is running right now drop its
        // event, the handlers are disconnected while the channel still exists, and the reference
        // goes last.
        relay->detach();
        for (gulong handler : handlers) g_signal_handler_disconnect(channel, handler);
        gst_object_unref(channel);
    }

    static void onOpen(GstWebRTCDataChannel*, gpointer data) {
        relayOf<ChannelRelay>(data).post([](DataChannel* c) { c->setState(State::open); });
    }
    static void onClose(GstWebRTCDataChannel*, gpointer data) {
        relayOf<ChannelRelay>(data).post([](DataChannel* c) { c->setState(State::closed); });
    }
    // An error ends the channel in the same way as a close. Its text is not passed on, and if a
    // close event follows, setState ignores it.
    static void onError(GstWebRTCDataChannel*, GError*, gpointer data) {
        relayOf<ChannelRelay>(data).post([](DataChannel* c) { c->setState(State::closed); });
    }
    static void onString(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
        // The characters belong to the callback and are gone when it returns, so they are copied
        // before the event is posted.
        QString message = QString::fromUtf8(text ? text : "");
        relayOf<ChannelRelay>(data).post([message](DataChannel* c) {
            // Messages can still sit in the event queue when the channel closes. They are dropped
            // here, so nobody receives a message after being told that the channel is closed.
            if (c->state_ != State::closed) emit c->textMessage(message);
        });
    }
    static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
        QByteArray message;
        if (bytes) {
            gsize size = 0;
            const void* raw = g_bytes_get_data(bytes, &size);
            // A deep copy: the raw pointer belongs to the GBytes, which may be freed before the
            // main thread gets to the event. Without any bytes the message is empty.
            message = QByteArray(static_cast<const char*>(raw), qsizetype(size));
        }
        relayOf<ChannelRelay>(data).post([message](DataChannel* c) {
            if (c->state_ != State::closed) emit c->binaryMessage(message);
        });
    }
    static void onBufferedLow(GstWebRTCDataChannel* channel, gpointer data) {
        guint64 amount = 0;
        // Read on the signalling thread, so the main thread receives the amount as it was when the
        // signal fired. queryBufferedAmount fetches the current one.
        g_object_get(channel, "buffered-amount", &amount, nullptr);
        relayOf<ChannelRelay>(data).post([amount](DataChannel* c) { c->bufferedAmount_ = amount; });
    }
};

DataChannel::DataChannel(PeerConnection* owner, std::shared_ptr<Binding> binding)
    : QObject(owner), owner_(owner), binding_(std::move(binding)) {
    gchar* label = nullptr;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    // A channel from the peer may already be open by now, so the state is read here instead of
    // being assumed. If an open event is also waiting in the relay, setState finds the state
    // unchanged and emits nothing.
    g_object_get(binding_->channel, "label", &label, "ready-state", &state, nullptr);
    label_ = QString::fromUtf8(label ? label : "");
    g_free(label);
    state_ = channelStateFrom(state);
}

DataChannel::~DataChannel() { release(); }

// Letting go of the binding disconnects the handlers and returns the channel reference. The null
// binding then marks the channel as unusable: sending throws and close does nothing. Calling it
// again is harmless.
void DataChannel::release() { binding_.reset(); }

// Closed is final: no later event leads out of it. The binding is released before the signal goes
// out, so a slot that tries to send in response already gets the "closed" error.
void DataChannel::setState(State state) {
    if (state_ == state || state_ == State::closed) return;
    state_ = state;
    if (state == State::closed) release();
    emit stateChanged(state);
}

// Asks the channel itself and refreshes the stored amount on the way. It throws once the binding
// is gone, so it cannot serve to ask about a closed channel.
quint64 DataChannel::queryBufferedAmount() {
    if (!binding_) throw RtcError("closed");
    guint64 amount = 0;
    g_object_get(binding_->channel, "buffered-amount", &amount, nullptr);
    bufferedAmount_ = amount;
    return amount;
}

// The limit belongs to the connection, not to the channel: it is taken from the peer's description
// each time one is applied. Before that, or without an owner, the caller gets what the connection
// started with or the default.
qint64 DataChannel::maxMessageSize() const {
    return owner_ ? owner_->remoteMaxMessageSize_ : kDefaultMaxMessageSize;
}

void DataChannel::sendText(const QString& text) {
    if (!binding_ || state_ != State::open) throw RtcError("closed");
    // webrtcbin turns an empty message into a stream error that closes the channel.
    if (text.isEmpty()) throw RtcError("An empty message cannot be sent.");
    GError* error = nullptr;
    const QByteArray utf8 = text.toUtf8();
    if (!gst_webrtc_data_channel_send_string_full(binding_->channel, utf8.constData(), &error)) {
        // The message has to be copied out of the error before the error is freed.
        const QString message = gerrorText(error, "send failed");
        if (error) g_error_free(error);
        throw RtcError(message.toStdString());
    }
    // Brings the stored amount up to date, so that it includes the message just handed over.
    queryBufferedAmount();
}

void DataChannel::sendBytes(const QByteArray& bytes) {
    if (!binding_ || state_ != State::open) throw RtcError("closed");
    if (bytes.isEmpty()) throw RtcError("An empty message cannot be sent.");
    GError* error = nullptr;
    // Makes its own copy of the bytes, so the caller's array need not outlive the call. The
    // reference from here is dropped right after the send, whether it worked or not.
    GBytes* data = g_bytes_new(bytes.constData(), gsize(bytes.size()));
    const bool ok = gst_webrtc_data_channel_send_data_full(binding_->channel, data, &error);
    g_bytes_unref(data);
    if (!ok) {
        const QString message = gerrorText(error, "send failed");
        if (error) g_error_free(error);
        throw RtcError(message.toStdString());
    }
    queryBufferedAmount();
}

void DataChannel::close() {
    if (!binding_) return;
    // Only asks for the close. The state changes when the channel reports it through onClose, so
    // the object still has its binding when this returns.
    gst_webrtc_data_channel_close(binding_->channel);
}

// ---- peer connections ----

struct PeerConnection::Relay : rtc::Relay<PeerConnection> {
    // What the streaming thread that sets up a received track reads: the receive transforms and the
    // remote description last given (for the ids the peer announced).
    std::mutex receiveMutex;
    FrameTransformFactory receiveTransforms;
    QString remoteSdp;
};

// What a finished operation yields: the SDP text for a created description, the value for
// statistics, neither for a description that was set. A failure does not travel in here;
// finishOperation turns its text into an RtcError.
struct PeerConnection::Reply {
    QString text;
    Json value;
};

// Filled in two steps on two threads. onPadAdded sets the kind, the ids and the source on a
// streaming thread; adoptRemote adds the speaker and the track on the main thread. The hand-over
// goes through the relay as the last step of the first part, so the two never write at the same
// time.
struct PeerConnection::Remote {
    QString kind;
    QString mid;
    QString streamId;
    std::shared_ptr<TrackSource> source;
    std::shared_ptr<FrameConsumer> speaker;
    std::shared_ptr<MediaStreamTrack> track;
};

// One waiting coroutine. A GStreamer callback knows only the number, never the object, so a reply
// for an operation that has been failed in the meantime simply finds nothing.
struct PeerConnection::Operation {
    quint64 id = 0;
    Completer<Reply> done;
};

// Friends cannot name the private nested types from a free function, so the GStreamer callbacks of a
// connection live in this class.
class PeerConnectionEvents {
public:
    using Relay = PeerConnection::Relay;

    // Tells onPromise how to read the reply: a description, nothing but success, or statistics.
    enum class PromiseKind { create, set, stats };
    struct PromiseData {
        // Keeps the relay alive until the promise is done, because the reply may come after the
        // connection has been closed and deleted.
        std::shared_ptr<Relay> relay;
        quint64 id;
        PromiseKind kind;
    };

    static void onSignaling(GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCSignalingState state;
        g_object_get(webrtc, "signaling-state", &state, nullptr);
        const SignalingState s = signalingFrom(state);
        relayOf<Relay>(data).post([s](PeerConnection* pc) {
            // Two notifications in quick succession can both read the newer state; the second one
            // is then dropped here.
            if (pc->signalingState_ == s) return;
            pc->signalingState_ = s;
            emit pc->signalingStateChanged(s);
        });
    }

    static void onGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCICEGatheringState state;
        g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
        const IceGatheringState s = gatheringFrom(state);
        relayOf<Relay>(data).post([s](PeerConnection* pc) { pc->setGatheringState(s); });
    }

    static void onConnection(GstElement* webrtc, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        const ConnectionState s = connectionFrom(state);
        relayOf<Relay>(data).post([s](PeerConnection* pc) { pc->setConnectionState(s); });
    }

    static void onNegotiationNeeded(GstElement*, gpointer data) {
        relayOf<Relay>(data).post([](PeerConnection* pc) {
            // The event may have been queued before the connection was closed.
            if (!pc->closed_) emit pc->negotiationNeeded();
        });
    }

    static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
        // Bind at once, on this thread: the peer may send right after opening, before the main thread
        // has seen the channel. Events wait in the binding until the channel object exists.
        auto binding = std::make_shared<DataChannel::Binding>(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)));
        relayOf<Relay>(data).post([binding](PeerConnection* pc) {
            // A connection that closed in the meantime gives no channel. The binding then goes
            // away with this event, which disconnects its handlers.
            if (DataChannel* c = pc->adoptChannel(binding)) emit pc->dataChannel(c);
        });
    }

    // Runs on whichever thread settles the promise. It turns the reply into plain values there and
    // leaves the rest to finishOperation on the main thread, so no GStreamer object crosses over.
    // An interrupted or expired promise counts as a failure too, so the waiting coroutine is
    // always answered while the connection lives.
    static void onPromise(GstPromise* promise, gpointer data) {
        auto* info = static_cast<PromiseData*>(data);
        bool ok = true;
        QString text;
        Json value;
        // Does not really wait: the callback runs when the promise has already left its pending
        // state, and this only reads the outcome.
        const GstPromiseResult result = gst_promise_wait(promise);
        const GstStructure* reply = result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(promise) : nullptr;
        GError* error = nullptr;
        if (result != GST_PROMISE_RESULT_REPLIED) {
            ok = false;
            text = QStringLiteral("closed");
        } else if (reply && gst_structure_has_field(reply, "error")) {
            gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
            ok = false;
            text = gerrorText(error, "failed");
            if (error) g_error_free(error);
        } else if (info->kind == PromiseKind::create) {
            GstWebRTCSessionDescription* description = nullptr;
            // create-offer answers in the field "offer" and create-answer in "answer", so the
            // field that is present tells which of the two was asked for.
            const char* field = reply && gst_structure_has_field(reply, "offer") ? "offer" : "answer";
            if (reply) {
                gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
            }
            if (description) {
                gchar* sdp = gst_sdp_message_as_text(description->sdp);
                text = QString::fromUtf8(sdp);
                g_free(sdp);
                // gst_structure_get returned a copy of the description, and both it and the text
                // made from it have to be freed here.
                gst_webrtc_session_description_free(description);
            } else {
                ok = false;
                text = QStringLiteral("no description");
            }
        } else if (info->kind == PromiseKind::stats) {
            value = statsToJson(reply);
        }
        // The number is copied out because the event may run after the promise has freed its data.
        const quint64 id = info->id;
        info->relay->post([id, ok, text, value](PeerConnection* pc) { pc->finishOperation(id, ok, text, value); });
    }

    static void freePromiseData(gpointer data) { delete static_cast<PromiseData*>(data); }

    // Builds the decoder of a track the peer sends, on this streaming thread (frames may follow at once),
    // and tells the main thread about the new track.
    static void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data);
    // The transform of a received track, none when there is none; on the streaming thread.
    static FrameTransform receiveTransformOf(Relay& relay, const QString& kind, const QString& mid,
                                             const QString& streamId);
};

// Builds the pipeline, configures webrtcbin, connects the signals and only then starts playing, so
// that no early event is missed. Settings that come from shared state, such as the addresses and
// the silence limits, are copied once and stay fixed for this connection.
PeerConnection::PeerConnection(const Json& configuration, QObject* parent)
    : QObject(parent), relay_(std::make_shared<Relay>()) {
    initGstreamer();
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc_) throw RtcError("WebRTC is not available on this system.");
    pipeline_ = gst_pipeline_new(nullptr);
    // The bin takes ownership of the element. From here on webrtc_ is a borrowed pointer that is
    // valid as long as the pipeline, which is why shutdown releases only the pipeline and then
    // clears both.
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // Nobody reads the bus: drop its messages instead of letting them pile up.
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    ++liveConnections;

    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (json::text(configuration.value("iceTransportPolicy", Json())) == QLatin1String("relay")) {
        g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    }
    bool loopbackServer = false;
    if (const Json* servers = json::find(configuration, "iceServers"); servers && servers->is_array()) {
        loopbackServer = applyIceServers(*servers);
    }
    QStringList addresses;
    {
        // Copies the list so that the lock is not held during the signal calls to the ICE agent
        // further down.
        std::lock_guard lock(hostAddressesMutex);
        addresses = hostAddresses;
    }
    // The ICE agent leaves the loopback interface out of its own choice of addresses, and from the others
    // it cannot reach a relay on this machine (the local server's): with such a relay it is given the
    // loopback address beside the rest.
    if (addresses.isEmpty() && loopbackServer) addresses = addressesWithLoopback();
    if (!addresses.isEmpty()) {
        GstWebRTCICE* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (ice) {
            for (const QString& address : addresses) {
                gboolean added = FALSE;
                g_signal_emit_by_name(ice, "add-local-ip-address", address.toUtf8().constData(), &added);
            }
            // The agent came from g_object_get, which hands out a reference of its own.
            gst_object_unref(ice);
        }
    }

    using E = PeerConnectionEvents;
    // The ids are collected so that shutdown can disconnect each handler. An event that fires
    // before the relay is attached below is stored, not lost.
    handlers_.push_back(connectRelay(webrtc_, "notify::signaling-state", G_CALLBACK(&E::onSignaling), relay_));
    handlers_.push_back(connectRelay(webrtc_, "notify::ice-gathering-state", G_CALLBACK(&E::onGathering), relay_));
    handlers_.push_back(connectRelay(webrtc_, "notify::connection-state", G_CALLBACK(&E::onConnection), relay_));
    handlers_.push_back(connectRelay(webrtc_, "on-data-channel", G_CALLBACK(&E::onDataChannel), relay_));
    handlers_.push_back(connectRelay(webrtc_, "pad-added", G_CALLBACK(&E::onPadAdded), relay_));
    handlers_.push_back(
        connectRelay(webrtc_, "on-negotiation-needed", G_CALLBACK(&E::onNegotiationNeeded), relay_));
    handlers_.push_back(connectRelay(webrtc_, "on-ice-candidate", G_CALLBACK(&onLocalIceCandidate), relay_));
    // A short jitter buffer: calls want the picture and the voice now.
    g_object_set(webrtc_, "latency", guint(80), nullptr);
    // Stored events are only queued by this, so they arrive from the event loop. Whoever creates
    // the connection can still connect its own slots after the constructor returns and miss
    // nothing.
    relay_->attach(this);
    {
        std::lock_guard lock(silenceMutex);
        mediaSilence_ = mediaSilenceLimit;
        dataSilence_ = dataSilenceLimit;
    }
    // The check runs at an eighth of the shorter limit, held between 50 and 1000 ms. A limit of
    // 2000 ms gives 250 ms, one of 200 ms gives 50 and not 25, and one of 20000 ms gives 1000 and
    // not 2500. Silence is thus noticed about one interval late at most.
    heardTimer_.setInterval(std::clamp(std::min(mediaSilence_, dataSilence_) / 8, std::chrono::milliseconds(50), std::chrono::milliseconds(1000)));
    connect(&heardTimer_, &QTimer::timeout, this, &PeerConnection::checkPeerHeard);

    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // A constructor that throws gets no destructor call, so the pipeline, the handlers and the
        // count have to be undone by hand first.
        shutdown(false);
        throw RtcError("The WebRTC pipeline did not start.");
    }
}

// Closes without emitting anything: a slot that ran now would meet an object that is half
// destroyed.
PeerConnection::~PeerConnection() { shutdown(false); }

// Replaces the whole list. Passing an empty one goes back to letting the ICE agent choose.
void PeerConnection::setHostAddresses(QStringList addresses) {
    std::lock_guard lock(hostAddressesMutex);
    hostAddresses = std::move(addresses);
}

int PeerConnection::liveCount() { return liveConnections.load(); }

void PeerConnection::setSilenceLimits(std::chrono::milliseconds media, std::chrono::milliseconds dataOnly) {
    std::lock_guard lock(silenceMutex);
    mediaSilenceLimit = media;
    dataSilenceLimit = dataOnly;
}

// Hands the STUN and TURN servers to webrtcbin and reports whether any URL named a host on the
// loopback interface, which decides if the agent needs the loopback address. URLs that are then
// not used count for that as well, because the test comes before the choice. Other schemes are
// ignored.
bool PeerConnection::applyIceServers(const Json& servers) {
    bool haveStun = false;
    bool loopback = false;
    for (const Json& entry : servers) {
        if (!entry.is_object()) continue;
        const QString username = json::string(entry, "username");
        const QString credential = json::string(entry, "credential");
        for (const QString& url : calls::urlsOf(entry)) {
            loopback = loopback || onLoopback(url);
            if (url.startsWith(QLatin1String("stun:"))) {
                if (haveStun) {
                    // webrtcbin takes a single STUN server.
                    consoleLine("rtc", QStringLiteral("only the first STUN server is used"));
                    continue;
                }
                QString rest = url.mid(5);
                if (rest.startsWith(QLatin1String("//"))) rest = rest.mid(2);
                g_object_set(webrtc_, "stun-server", ("stun://" + rest).toUtf8().constData(), nullptr);
                haveStun = true;
            } else if (url.startsWith(QLatin1String("turn:")) || url.startsWith(QLatin1String("turns:"))) {
                gboolean added = FALSE;
                g_signal_emit_by_name(webrtc_, "add-turn-server",
                                      turnServerUri(url, username, credential).toUtf8().constData(), &added);
                // The URI holds the credentials: never print it.
                if (!added) consoleLine("rtc", QStringLiteral("a TURN server was refused"));
            }
        }
    }
    return loopback;
}

// Takes the connection apart in a fixed order: first the event paths, then the users of the
// pipeline, then the pipeline, then whoever still waits, and the signals last. Only the first call
// does anything. The destructor and a failed start use it without signals, close() with them.
void PeerConnection::shutdown(bool notify) {
    if (closed_) return;
    // Set before anything else, so a slot or callback that calls back into close() during the
    // teardown returns at once.
    closed_ = true;
    heardTimer_.stop();
    watched_.clear();
    // From here on nothing that the streaming threads report can reach this object, even though
    // the pipeline is still running.
    relay_->detach();
    if (webrtc_) {
        for (gulong handler : handlers_) g_signal_handler_disconnect(webrtc_, handler);
    }
    handlers_.clear();
    std::vector<QPointer<DataChannel>> channels;
    // Moved into a local list, held through guarded pointers because a slot may delete a channel
    // while the list is being walked further down.
    channels.swap(channels_);
    for (auto& channel : channels) {
        // Gives up the binding but leaves the channel's state alone. The loop at the end uses that
        // state to tell which channels still have to announce their close.
        if (channel) channel->release();
    }
    // Detaches each sender from its source, so that a capture thread stops pushing into a pipeline
    // that is about to go away.
    for (RtpSender* sender : senders_) sender->release();
    std::vector<std::shared_ptr<Remote>> remotes;
    remotes.swap(remotes_);
    if (pipeline_) {
        // Has to come before the state change, which waits for the streaming threads to finish and
        // would otherwise wait for a blocked one.
        releaseBlockedSenders(pipeline_);
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        webrtc_ = nullptr;
        --liveConnections;
    }
    // Remote tracks end with their connection.
    for (auto& remote : remotes) remote->source->stop();
    // Needed in the destructor as well: a coroutine that waits for an operation would otherwise
    // never be resumed.
    failPending();
    if (notify) {
        // Signals go out last, when the object is in its final state, so slots can ask it anything
        // and get the answers of a closed connection.
        for (auto& channel : channels) {
            if (channel && channel->state_ != DataChannel::State::closed) {
                channel->state_ = DataChannel::State::closed;
                emit channel->stateChanged(DataChannel::State::closed);
            }
        }
        if (connectionState_ != ConnectionState::closed) {
            // Written directly, because setConnectionState does nothing once the connection is
            // closed.
            connectionState_ = ConnectionState::closed;
            emit connectionStateChanged(ConnectionState::closed);
        }
    }
}

void PeerConnection::close() { shutdown(true); }

// Frame transforms are kept for the senders and receivers set up afterwards.
void PeerConnection::setSendTransforms(FrameTransformFactory factory) { sendTransforms_ = std::move(factory); }

// setRemoteDescription calls this before webrtcbin gets the description. A pad that appears as a
// result is set up on a streaming thread, and receiveTransformOf must find the matching text by
// then.
void PeerConnection::noteRemoteSdp(const QString& sdp) {
    std::lock_guard lock(relay_->receiveMutex);
    relay_->remoteSdp = sdp;
}

// The copy under the lock is the one that streaming threads read. A new factory applies to tracks
// whose pads appear later; decoders that are already built keep the transform they have.
void PeerConnection::setReceiveTransforms(FrameTransformFactory factory) {
    receiveTransforms_ = factory;
    std::lock_guard lock(relay_->receiveMutex);
    relay_->receiveTransforms = std::move(factory);
}

void PeerConnection::addIceCandidate(const IceCandidate& candidate) {
    if (closed_) throw RtcError("closed");
    // Candidates that come before the peer's description wait for it: until then the stack knows no
    // media section to add them to.
    if (!description("remote-description")) {
        // Kept in order of arrival and passed on by addPendingCandidates when setDescription has
        // applied the peer's description.
        pendingCandidates_.push_back(candidate);
        return;
    }
    applyIceCandidate(candidate);
}

void PeerConnection::failPending() {
    // Emptied before anyone is resumed, so each operation is failed exactly once and a late reply
    // no longer finds its number.
    auto pending = std::move(pending_);
    pending_.clear();
    if (pending.empty()) return;
    // Resumed from the event loop, never from inside the caller (or a destructor) that closed us.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [pending] {
            // The application object is the context of this call, not the connection, because Qt
            // would drop the call together with a deleted connection and leave the coroutines
            // hanging. The connection may therefore be gone when they resume with this error, so
            // their error path must not touch it.
            for (auto& operation : pending) operation->done.fail(RtcError("closed"));
        },
        Qt::QueuedConnection);
}

// Registers the operation and gives the caller a share of it. It comes before the request goes to
// webrtcbin, so the number exists by the time a reply is handled. Numbers are not reused, which
// keeps a late reply from settling a newer operation.
std::shared_ptr<PeerConnection::Operation> PeerConnection::startOperation() {
    auto operation = std::make_shared<Operation>();
    operation->id = nextOperation_++;
    pending_.push_back(operation);
    return operation;
}

// Settles the operation with this number. An unknown number is ignored on purpose: replies can
// arrive twice or late, such as the time limit in gatheredLocalSdp after gathering has completed.
void PeerConnection::finishOperation(quint64 id, bool ok, QString text, Json value) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if ((*it)->id != id) continue;
        auto operation = *it;
        // Taken off the list before it is settled, so that whatever the coroutine does next meets
        // a list without it. The local shared pointer keeps the operation alive, and the return
        // below is needed because the iterator is no longer valid.
        pending_.erase(it);
        if (ok) {
            operation->done.complete(Reply{std::move(text), std::move(value)});
        } else {
            operation->done.fail(RtcError(text.toStdString()));
        }
        return;
    }
}

// Two states are kept: stackState_ is what webrtcbin says, connectionState_ is what listeners were
// told. This records the first, starts or stops the silence watch, and leaves the second to
// reportConnectionState.
void PeerConnection::setConnectionState(ConnectionState state) {
    if (closed_) return;
    // Worked out before the stored state is overwritten. It is true on each move into connected,
    // so a connection that recovers is watched afresh.
    const bool connectedNow = state == ConnectionState::connected && stackState_ != ConnectionState::connected;
    stackState_ = state;
    if (connectedNow) watchPeer();
    // Outside the connected state the stack's own judgement counts, and silence is to be expected.
    if (state != ConnectionState::connected) heardTimer_.stop();
    reportConnectionState();
}

// Merges the stack's state with the silence watch. A lost peer turns everything except closed into
// failed; a quiet one turns connected into disconnected and leaves other states alone. If the
// stack says connected throughout, listeners see disconnected when the peer goes quiet and
// connected again when it is heard. Only a real change is emitted.
void PeerConnection::reportConnectionState() {
    ConnectionState state = stackState_;
    if (peerLost_ && state != ConnectionState::closed) {
        state = ConnectionState::failed;
    } else if (peerQuiet_ && state == ConnectionState::connected) {
        state = ConnectionState::disconnected;
    }
    if (connectionState_ == state) return;
    connectionState_ = state;
    emit connectionStateChanged(state);
}

void PeerConnection::watchPeer() {
    if (peerLost_ || !webrtc_) return;
    // Starts the silence from now. An older time, from before a break in the connection, could
    // otherwise exceed the limit at the very first check.
    heard_->store(steadyMs(), std::memory_order_relaxed);
    peerQuiet_ = false;
    // The ICE sources exist once the transport does; a renegotiation may add none, or a new one.
    forEachElementOf(webrtc_, "nicesink", [this](GstElement* sink) {
        // The list is compared by address only and holds no references. It keeps an element from
        // getting a second probe when the connection is established again or when the element walk
        // starts over.
        if (std::find(watched_.begin(), watched_.end(), sink) != watched_.end()) return;
        watched_.push_back(sink);
        // No time is noted for outgoing packets. The probe is there only so that dropping works in
        // this direction too.
        addHearing(sink, "sink", Hearing{nullptr, dropping_});
    });
    forEachElementOf(webrtc_, "nicesrc", [this](GstElement* source) {
        if (std::find(watched_.begin(), watched_.end(), source) != watched_.end()) return;
        watched_.push_back(source);
        addHearing(source, "src", Hearing{heard_, dropping_});
        // Keep-alives that the peer must answer: the ICE agent itself then gives the pair up when they
        // go unanswered (and nothing else came), a second line behind the silence limit.
        GObject* agent = nullptr;
        // Both properties are looked up before use because not each version of the element and the
        // agent has them. Without them the silence limit works alone.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(source), "agent")) g_object_get(source, "agent", &agent, nullptr);
        if (agent) {
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
                g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
            g_object_unref(agent);
        }
    });
    heardTimer_.start();
}

// Compares the time since the last packet with the limit that fits the connection. With a limit of
// 8000 ms, 3999 ms of silence is fine, 4000 ms reports disconnected and 8000 ms reports failed.
// Being quiet is undone by the next packet, being lost is not: this check and watchPeer both
// return early from then on.
void PeerConnection::checkPeerHeard() {
    if (closed_ || peerLost_ || stackState_ != ConnectionState::connected) return;
    // Media in either direction selects the media limit; a connection that only carries data
    // channels gets the other one.
    const bool media = !senders_.empty() || !remotes_.empty();
    const qint64 limit = (media ? mediaSilence_ : dataSilence_).count();
    const qint64 quiet = steadyMs() - heard_->load(std::memory_order_relaxed);
    if (quiet >= limit) {
        peerLost_ = true;
        heardTimer_.stop();
        consoleLine("rtc", QStringLiteral("the peer stopped answering"));
    } else {
        peerQuiet_ = quiet >= limit / 2;
    }
    reportConnectionState();
}

void PeerConnection::setGatheringState(IceGatheringState state) {
    if (gatheringState_ == state) return;
    gatheringState_ = state;
    emit iceGatheringStateChanged(state);
}

// Makes the channel object for a binding, whichever side opened the channel. The connection
// becomes its Qt parent and also lists it for shutdown.
DataChannel* PeerConnection::adoptChannel(std::shared_ptr<DataChannel::Binding> binding) {
    if (closed_) return nullptr;
    // Copied out first, because the binding is moved into the channel on the next line.
    auto relay = binding->relay;
    auto* channel = new DataChannel(this, std::move(binding));
    channels_.push_back(channel);
    // Messages that came early are only queued by this. onDataChannel emits its signal right after
    // the return, so a listener that connects to the new channel in its slot still receives them.
    relay->attach(channel);
    return channel;
}

DataChannel* PeerConnection::createDataChannel(const QString& label, const DataChannelOptions& options) {
    if (closed_) throw RtcError("closed");
    GstStructure* init = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(options.ordered),
                                           "max-retransmits", G_TYPE_INT, options.maxRetransmits,
                                           "max-packet-lifetime", G_TYPE_INT, options.maxPacketLifeTime,
                                           "negotiated", G_TYPE_BOOLEAN, gboolean(options.negotiated), "id",
                                           G_TYPE_INT, options.id, nullptr);
    if (!options.protocol.isEmpty()) {
        gst_structure_set(init, "protocol", G_TYPE_STRING, options.protocol.toUtf8().constData(), nullptr);
    }
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.toUtf8().constData(), init, &raw);
    // The signal does not take over the options, so they are freed here, before the check that may
    // throw.
    gst_structure_free(init);
    if (!raw) throw RtcError("The data channel could not be made.");
    return adoptChannel(std::make_shared<DataChannel::Binding>(raw));
}

QCoro::Task<SessionDescription> PeerConnection::createOffer() { return create(true); }
QCoro::Task<SessionDescription> PeerConnection::createAnswer() { return create(false); }

// The pattern that setDescription and stats share: register an operation, hand its number to a
// promise, emit the action signal, wait. A failure or a close arrives as an RtcError thrown from
// the wait. After the wait nothing of the connection is used here, only the reply.
QCoro::Task<SessionDescription> PeerConnection::create(bool offer) {
    if (closed_) throw RtcError("closed");
    auto operation = startOperation();
    auto* data = new PeerConnectionEvents::PromiseData{relay_, operation->id, PeerConnectionEvents::PromiseKind::create};
    GstPromise* promise = gst_promise_new_with_change_func(&PeerConnectionEvents::onPromise, data,
                                                           &PeerConnectionEvents::freePromiseData);
    g_signal_emit_by_name(webrtc_, offer ? "create-offer" : "create-answer", nullptr, promise);
    // Drops this function's reference only; webrtcbin holds its own until it has replied. The
    // promise data goes away with the promise.
    gst_promise_unref(promise);
    const Reply reply = co_await operation->done;
    co_return SessionDescription{offer ? QStringLiteral("offer") : QStringLiteral("answer"), reply.text};
}

QCoro::Task<void> PeerConnection::setLocalDescription(SessionDescription description) {
    // Makes sure that the description states how large a message may be, so the peer can read the
    // limit from it.
    description.sdp = withMaxMessageSize(description.sdp);
    return setDescription(true, std::move(description));
}

QCoro::Task<void> PeerConnection::setRemoteDescription(SessionDescription description) {
    // Has to precede the call below, since pads for the peer's tracks may appear while the
    // description is being applied.
    noteRemoteSdp(description.sdp);
    return setDescription(false, std::move(description));
}

// Parses the text, hands it to webrtcbin and, once it has been accepted, brings the connection's
// own records into line. The description is taken by value because it is read again after the
// wait, when the caller's copy may be gone.
QCoro::Task<void> PeerConnection::setDescription(bool local, SessionDescription description) {
    if (closed_) throw RtcError("closed");
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new(&sdp);
    const QByteArray text = description.sdp.toUtf8();
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.constData()), guint(text.size()), sdp) !=
        GST_SDP_OK) {
        // Until the session description takes the message over, each way out has to free it.
        gst_sdp_message_free(sdp);
        throw RtcError("The session description could not be read.");
    }
    GstWebRTCSDPType type;
    if (description.type == QLatin1String("offer")) {
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    } else if (description.type == QLatin1String("answer")) {
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    } else if (description.type == QLatin1String("pranswer")) {
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    } else {
        // Other types, "rollback" among them, are refused before webrtcbin hears of them.
        gst_sdp_message_free(sdp);
        throw RtcError("Unknown session description type.");
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);  // takes the SDP
    auto operation = startOperation();
    auto* data = new PeerConnectionEvents::PromiseData{relay_, operation->id, PeerConnectionEvents::PromiseKind::set};
    GstPromise* promise = gst_promise_new_with_change_func(&PeerConnectionEvents::onPromise, data,
                                                           &PeerConnectionEvents::freePromiseData);
    g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description", desc, promise);
    gst_promise_unref(promise);
    // The signal works on its own copy, so this one can go before the reply has come.
    gst_webrtc_session_description_free(desc);
    co_await operation->done;
    // Only a living connection completes its operations: this is still here.
    if (!local) remoteMaxMessageSize_ = maxMessageSizeOf(description.sdp);
    // Done for both directions, because a track can end with an offer as well as with an answer.
    // Here the peer's description is the current one.
    endSilentRemotes();
    // Only now does webrtcbin know the media sections that the stored candidates refer to.
    if (!local) addPendingCandidates();
}

// Reads one of webrtcbin's description properties. Nothing is returned when the connection is
// closed or no such description has been set, which addIceCandidate uses as its test for whether
// the peer has answered yet.
std::optional<SessionDescription> PeerConnection::description(const char* property) const {
    if (closed_ || !webrtc_) return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, property, &desc, nullptr);
    if (!desc) return std::nullopt;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    SessionDescription out{QString::fromLatin1(gst_webrtc_sdp_type_to_string(desc->type)), QString::fromUtf8(text)};
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
}

std::optional<SessionDescription> PeerConnection::localDescription() const {
    return description("local-description");
}

std::optional<SessionDescription> PeerConnection::remoteDescription() const {
    return description("remote-description");
}

// Waits until gathering completes, the time limit passes or the connection closes. The first two
// both count as success and return the local description as it stands at that moment, so after a
// timeout it may lack candidates. A closed connection gives an empty text instead of an error.
QCoro::Task<QString> PeerConnection::gatheredLocalSdp(std::chrono::milliseconds limit) {
    if (closed_) co_return QString();
    if (gatheringState_ != IceGatheringState::complete) {
        auto operation = startOperation();
        const quint64 id = operation->id;
        QPointer<PeerConnection> self(this);
        auto connection = connect(this, &PeerConnection::iceGatheringStateChanged, this, [this, id](IceGatheringState s) {
            if (s == IceGatheringState::complete) finishOperation(id, true, {}, {});
        });
        // Not cancelled when gathering finishes first. It then fires later, finds no operation
        // with its number and does nothing.
        QTimer::singleShot(limit, this, [this, id] { finishOperation(id, true, {}, {}); });
        try {
            co_await operation->done;
        } catch (const RtcError&) {
            co_return QString();  // closed meanwhile
        }
        // Resuming says nothing about whether the connection still exists, so the guarded pointer
        // is checked before any member is used.
        if (!self) co_return QString();
        disconnect(connection);
    }
    const auto local = localDescription();
    co_return local ? local->sdp : QString();
}

QCoro::Task<Json> PeerConnection::stats() {
    if (closed_) throw RtcError("closed");
    auto operation = startOperation();
    auto* data = new PeerConnectionEvents::PromiseData{relay_, operation->id, PeerConnectionEvents::PromiseKind::stats};
    GstPromise* promise = gst_promise_new_with_change_func(&PeerConnectionEvents::onPromise, data,
                                                           &PeerConnectionEvents::freePromiseData);
    // The null stands for the pad: without one the report covers the whole connection.
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    const Reply reply = co_await operation->done;
    // Uses members of the connection after the wait. That holds because a successful reply arrives
    // only through a relay whose connection is alive.
    Json reports = completeStats(reply.value);
    co_return reports;
}

// ---- media: senders, remote tracks, statistics ----

namespace {

// What a description says of one media section.
struct MediaSection {
    QString media;  // "audio", "video", "application"
    QString mid;
    // The value that SDP prescribes for a section without a direction line.
    QString direction = QStringLiteral("sendrecv");
    QString streamId;
    QString trackId;
    // Without duplicates, although SDP usually has several lines for the same SSRC.
    QList<quint32> ssrcs;
};

// Gives one entry for each "m=" line, in order, including those that are not audio or video. The
// position in the result is therefore the media line index, and both candidate functions depend on
// that.
std::vector<MediaSection> mediaSections(const QString& sdp) {
    std::vector<MediaSection> out;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m="))) {
            MediaSection section;
            // "m=audio 9 UDP/TLS/RTP/SAVPF 111" loses its first two characters and is then cut at
            // the first space, which leaves "audio".
            section.media = line.mid(2).section(QLatin1Char(' '), 0, 0);
            out.push_back(section);
            continue;
        }
        // Lines before the first "m=" describe the whole session and are skipped.
        if (out.empty()) continue;
        MediaSection& section = out.back();
        if (line.startsWith(QLatin1String("a=mid:"))) {
            section.mid = line.mid(6);
        } else if (line == QLatin1String("a=sendrecv") || line == QLatin1String("a=sendonly") ||
                   line == QLatin1String("a=recvonly") || line == QLatin1String("a=inactive")) {
            section.direction = line.mid(2);
        } else if (line.startsWith(QLatin1String("a=msid:"))) {
            const QStringList parts = line.mid(7).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            // "a=msid:s1 t1" names stream s1 and track t1. The track part is optional, and then
            // the track id stays as it was.
            if (!parts.isEmpty()) section.streamId = parts[0];
            if (parts.size() > 1) section.trackId = parts[1];
        } else if (line.startsWith(QLatin1String("a=ssrc:"))) {
            const QString rest = line.mid(7);
            bool ok = false;
            const quint32 ssrc = rest.section(QLatin1Char(' '), 0, 0).toUInt(&ok);
            if (ok && !section.ssrcs.contains(ssrc)) section.ssrcs << ssrc;
            // The older way to name the stream, on the SSRC line. "a=ssrc:1234 msid:s1 t1" gives
            // the SSRC 1234 and the attribute "msid:s1 t1", from which stream s1 and track t1 are
            // read. It is used only while no stream is known, and an "a=msid:" line that follows
            // replaces it, so that line wins in either order.
            const QString attribute = rest.section(QLatin1Char(' '), 1);
            if (attribute.startsWith(QLatin1String("msid:")) && section.streamId.isEmpty()) {
                const QStringList parts = attribute.mid(5).split(QLatin1Char(' '), Qt::SkipEmptyParts);
                if (!parts.isEmpty()) section.streamId = parts[0];
                if (parts.size() > 1) section.trackId = parts[1];
            }
        }
    }
    return out;
}

// The result points into the vector, so the caller must keep the vector in a variable for as long
// as it uses the section.
const MediaSection* sectionOf(const std::vector<MediaSection>& sections, const QString& mid) {
    for (const MediaSection& s : sections) {
        // An empty id matches nothing. Otherwise a pad without a media id would be paired with the
        // first section that has none either.
        if (!mid.isEmpty() && s.mid == mid) return &s;
    }
    return nullptr;
}

GstElement* makeOrThrow(const char* factory, const char* name = nullptr) {
    GstElement* element = gst_element_factory_make(factory, name);
    if (!element) {
        throw RtcError(QStringLiteral("The media element %1 is missing.").arg(QLatin1String(factory)).toStdString());
    }
    return element;
}

// Lets one call serve different elements and versions: onPadAdded uses it on both the VP8 and the
// Opus depayloader, though the key frame settings are meant for the first.
void setIfPresent(GstElement* element, const char* property, bool value) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), property)) {
        g_object_set(element, property, gboolean(value), nullptr);
    }
}

// Goes from the pad to its transceiver to the media id. The id is empty as long as negotiation has
// not assigned one, so callers must not take an empty answer for an error.
QString midOfPad(GstPad* pad) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (!transceiver) return {};
    gchar* mid = nullptr;
    g_object_get(transceiver, "mid", &mid, nullptr);
    QString out = QString::fromUtf8(mid ? mid : "");
    g_free(mid);
    gst_object_unref(transceiver);
    return out;
}

}  // namespace

// ---- trickle ICE ----

void PeerConnection::applyIceCandidate(const IceCandidate& candidate) {
    QString line = candidate.candidate.trimmed();
    // Candidates may come as a whole SDP line; webrtcbin gets them without the "a=".
    if (line.startsWith(QLatin1String("a="))) line = line.mid(2);
    // An empty candidate (the end of the peer's candidates) goes on as it is.
    guint index = guint(std::max(0, candidate.sdpMLineIndex));
    if (!candidate.sdpMid.isEmpty()) {
        if (const auto remote = description("remote-description")) {
            const std::vector<MediaSection> sections = mediaSections(remote->sdp);
            for (size_t i = 0; i < sections.size(); ++i) {
                // The media id counts for more than the index that came with the candidate. With
                // sections "0" and "1", a candidate for "1" goes to index 1 even if it says index
                // 0. If no section has the id, the given index stays.
                if (sections[i].mid == candidate.sdpMid) index = guint(i);
            }
        }
    }
    // Held in a variable because the signal receives a bare pointer into it.
    const QByteArray text = line.toUtf8();
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", index, text.constData());
}

void PeerConnection::addPendingCandidates() {
    if (closed_ || pendingCandidates_.empty()) return;
    std::vector<IceCandidate> pending;
    // Swapped out first, so each candidate is handed on once, in the order in which it came.
    pending.swap(pendingCandidates_);
    for (const IceCandidate& candidate : pending) applyIceCandidate(candidate);
}

// Copies the candidate on the thread that found it and does the rest on the main thread, where the
// local description can be read. When that description is missing or has no such section, the
// candidate goes out with its index but without a media id.
void onLocalIceCandidate(GstElement*, guint index, gchar* candidate, gpointer data) {
    const QString line = QString::fromUtf8(candidate ? candidate : "");
    const int mlineIndex = int(index);
    relayOf<PeerConnection::Relay>(data).post([line, mlineIndex](PeerConnection* pc) {
        if (pc->isClosed()) return;
        IceCandidate out;
        out.candidate = line.startsWith(QLatin1String("a=")) ? line.mid(2) : line;
        out.sdpMLineIndex = mlineIndex;
        if (const auto local = pc->localDescription()) {
            const std::vector<MediaSection> sections = mediaSections(local->sdp);
            if (mlineIndex >= 0 && size_t(mlineIndex) < sections.size()) out.sdpMid = sections[size_t(mlineIndex)].mid;
        }
        emit pc->iceCandidate(out);
    });
}

// The elements that turn one track's raw frames into RTP packets for webrtcbin. The element
// pointers are borrowed from the connection's pipeline; what the chain itself holds is the pad
// reference, the feed and the source it is attached to.
struct RtpSender::Chain {
    GstElement* pipeline = nullptr;  // the connection's; not owned
    std::vector<GstElement*> elements;  // in the pipeline, upstream first
    GstElement* payloader = nullptr;
    GstElement* encoder = nullptr;
    GstPad* webrtcPad = nullptr;  // owned reference
    std::shared_ptr<AppSrcFeed> feed;
    std::shared_ptr<TrackSource> attached;

    // Lets go of the old source before taking the new one, so two sources never feed the same
    // encoder. A null source just leaves the chain without input.
    void attach(const std::shared_ptr<TrackSource>& source) {
        if (attached) attached->detach(feed.get());
        attached = source;
        if (attached) attached->attach(feed);
    }

    ~Chain() {
        // The source holds the feed among its consumers and would go on pushing into it after the
        // chain is gone.
        attach(nullptr);
        if (webrtcPad) gst_object_unref(webrtcPad);
    }

    // Asked from the payloader, which writes the SSRC into the packets. completeStats uses it to
    // find the sender that belongs to an outbound report.
    std::optional<quint32> ssrc() const {
        if (!payloader) return std::nullopt;
        GstStructure* stats = nullptr;
        g_object_get(payloader, "stats", &stats, nullptr);
        if (!stats) return std::nullopt;
        guint ssrc = 0;
        const bool ok = gst_structure_get_uint(stats, "ssrc", &ssrc);
        gst_structure_free(stats);
        return ok ? std::optional<quint32>(ssrc) : std::nullopt;
    }
};

RtpSender::RtpSender(PeerConnection* owner, QString kind, QStringList streamIds, std::unique_ptr<Chain> chain)
    : QObject(owner), kind_(std::move(kind)), streamIds_(std::move(streamIds)), chain_(std::move(chain)) {}

RtpSender::~RtpSender() { release(); }

// Cuts the connection to the source but keeps the chain, so framesSent still has its counter
// afterwards. It may be called repeatedly; both shutdown and the destructor do so.
void RtpSender::release() {
    if (chain_) chain_->attach(nullptr);
}

QString RtpSender::mid() const {
    if (!chain_ || !chain_->webrtcPad) return {};
    return midOfPad(chain_->webrtcPad);
}

// Counts what the feed has pushed into the pipeline. completeStats reports this number for video
// as the encoded frames.
quint64 RtpSender::framesSent() const { return chain_ && chain_->feed ? chain_->feed->pushed.load() : 0; }

// vp8enc and opusenc both name their target "target-bitrate" / "bitrate" in bits per second.
static const char* bitrateProperty(const QString& kind) {
    return kind == QLatin1String("video") ? "target-bitrate" : "bitrate";
}

void RtpSender::setMaxBitrate(int bitsPerSecond) {
    // A value of zero or less is ignored and leaves the encoder at its present rate; it does not
    // mean "no limit".
    if (!chain_ || !chain_->encoder || bitsPerSecond <= 0) return;
    g_object_set(chain_->encoder, bitrateProperty(kind_), gint(bitsPerSecond), nullptr);
}

void RtpSender::setDiscontinuous(bool on) {
    // Only the Opus encoder has this setting, so the call does nothing for video.
    if (!chain_ || !chain_->encoder || kind_ != QLatin1String("audio")) return;
    g_object_set(chain_->encoder, "dtx", gboolean(on), nullptr);
}

int RtpSender::maxBitrate() const {
    if (!chain_ || !chain_->encoder) return 0;
    gint bitrate = 0;
    g_object_get(chain_->encoder, bitrateProperty(kind_), &bitrate, nullptr);
    return bitrate;
}

// Swaps what is sent without touching the encoder, the SSRC or the negotiated section, so no new
// offer is needed. A null track stops the flow. The kind is checked before anything changes, since
// the chain was built for one kind of raw frames.
void RtpSender::replaceTrack(std::shared_ptr<MediaStreamTrack> track) {
    if (track && track->kind() != kind_) throw RtcError("A track of another kind cannot replace this one.");
    auto* owner = qobject_cast<PeerConnection*>(parent());
    track_ = std::move(track);
    // On a closed connection the track is still remembered, but no source is attached, because
    // there is no pipeline left to take the frames.
    if (!chain_ || !owner || owner->isClosed()) return;
    chain_->attach(track_ ? track_->frameSource() : nullptr);
}

RtpSender* PeerConnection::addTrack(std::shared_ptr<MediaStreamTrack> track,
                                    const std::shared_ptr<MediaStream>& stream) {
    QStringList ids;
    if (stream) ids << stream->id();
    return addTrack(std::move(track), ids);
}

// Builds the sending side of a track: the chain of elements, a pad on webrtcbin with a fixed codec
// and SSRC, the links, and finally the source. The caller gets a sender that belongs to this
// connection.
RtpSender* PeerConnection::addTrack(std::shared_ptr<MediaStreamTrack> track, const QStringList& streamIds) {
    if (closed_) throw RtcError("closed");
    if (!track) throw RtcError("There is no track to add.");
    const bool video = track->kind() == QLatin1String("video");
    if (!video && track->kind() != QLatin1String("audio")) throw RtcError("Unknown track kind.");
    for (RtpSender* sender : senders_) {
        if (sender->track() == track) throw RtcError("The track is sent already.");
    }

    FrameTransform transform;
    if (sendTransforms_) {
        // The media id is left empty because negotiation has not assigned one yet. The factory may
        // return no transform, and the track is then sent in the ordinary way.
        FrameTransformTarget target{track->kind(), QString(), track->id(), streamIds};
        transform = sendTransforms_(target);
    }

    auto chain = std::make_unique<RtpSender::Chain>();
    chain->pipeline = pipeline_;
    GstElement* src = makeFeedSource(video ? kVideoRawCaps : kAudioRawCaps);
    chain->elements.push_back(src);
    if (video) {
        GstElement* convert = makeOrThrow("videoconvert");
        GstElement* queue = makeOrThrow("queue");
        // Holds two frames at most, with the limits by size and time switched off, and drops the
        // oldest when full. A slow encoder thus skips frames and does not build up delay. The
        // queue also gives the encoder a thread of its own.
        g_object_set(queue, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time", guint64(0), "leaky", 2, nullptr);
        GstElement* encoder = makeOrThrow("vp8enc");
        // Tuned for live use: the fastest deadline, no look-ahead, a constant bitrate. A key frame
        // comes after 60 frames at the latest. The bitrate is only a start and setMaxBitrate
        // changes it. The cast of the deadline is needed because the property is 64 bits wide and
        // passes through C varargs.
        g_object_set(encoder, "deadline", gint64(1), "cpu-used", 8, "keyframe-max-dist", 60, "target-bitrate",
                     800000, "lag-in-frames", 0, "end-usage", 1 /* cbr */, "threads", 2, nullptr);
        GstElement* payloader = nullptr;
        if (transform) {
            // A transformed frame cannot be parsed: it is packetized as it stands.
            payloader = makeVp8FramePayloader();
            if (!payloader) throw RtcError("The media element for transformed video is missing.");
            g_object_set(payloader, "pt", 96u, nullptr);
        } else {
            payloader = makeOrThrow("rtpvp8pay");
            g_object_set(payloader, "pt", 96u, "picture-id-mode", 2 /* 15 bits */, nullptr);
        }
        chain->elements.insert(chain->elements.end(), {convert, queue, encoder, payloader});
        chain->payloader = payloader;
        chain->encoder = encoder;
    } else {
        GstElement* convert = makeOrThrow("audioconvert");
        GstElement* resample = makeOrThrow("audioresample");
        GstElement* queue = makeOrThrow("queue");
        // The same idea for sound: at most 200 ms may wait before the oldest part is dropped.
        g_object_set(queue, "max-size-time", guint64(200 * GST_MSECOND), "leaky", 2, nullptr);
        GstElement* encoder = makeOrThrow("opusenc");
        GstElement* payloader = makeOrThrow("rtpopuspay");
        // The payload type has to be the one in the caps below, here 111 and for video 96; the
        // receiver picks its decoder by it.
        g_object_set(payloader, "pt", 111u, nullptr);
        chain->elements.insert(chain->elements.end(), {convert, resample, queue, encoder, payloader});
        chain->payloader = payloader;
        chain->encoder = encoder;
    }
    // Serves twice: as the caps of the requested pad, and as the transceiver's codec preference.
    GstCaps* rtpCaps = gst_caps_from_string(
        video ? "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000"
              : "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2");
    // The stream id goes into the description beside the sender's SSRC: fix the SSRC now, so an offer
    // made before the first frame already names it.
    const guint ssrc = QRandomGenerator::global()->bounded(1u, 0xfffffff0u);
    g_object_set(chain->payloader, "ssrc", ssrc, nullptr);
    // The payloader, the caps and the frame probe must all carry the same SSRC.
    gst_caps_set_simple(rtpCaps, "ssrc", G_TYPE_UINT, ssrc, nullptr);
    if (transform) {
        // A fixed timestamp offset, so each frame's transform knows the RTP timestamp it is sent with.
        auto* probe = new FrameProbe;
        probe->transform = std::move(transform);
        probe->kind = track->kind();
        probe->codec = video ? QStringLiteral("VP8") : QStringLiteral("OPUS");
        probe->ssrc = ssrc;
        probe->timestampOffset = QRandomGenerator::global()->generate();
        probe->clockRate = video ? 90000 : 48000;
        // The payloader would otherwise choose an offset of its own, and the timestamps told to
        // the transform would not be those in the packets.
        g_object_set(chain->payloader, "timestamp-offset", guint(probe->timestampOffset), nullptr);
        addFrameProbe(chain->encoder, probe);
    }
    GstPadTemplate* templ = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
    GstPad* pad = gst_element_request_pad(webrtc_, templ, nullptr, rtpCaps);
    if (!pad) {
        gst_caps_unref(rtpCaps);
        // The elements are not in a bin yet and still have floating references. Sinking turns that
        // into an ordinary reference, and dropping it frees the element.
        for (GstElement* e : chain->elements) gst_object_unref(gst_object_ref_sink(e));
        throw RtcError("The connection took no further track.");
    }
    chain->webrtcPad = pad;
    // The codec is known before the first frame is encoded, so an offer made at once has the section.
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(pad, "transceiver", &transceiver, nullptr);
    if (transceiver) {
        g_object_set(transceiver, "codec-preferences", rtpCaps, nullptr);
        gst_object_unref(transceiver);
    }
    // Not each version of webrtcbin has this property on its pads. It takes a single stream id, so
    // only the first one is announced.
    if (!streamIds.isEmpty() && g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "msid")) {
        g_object_set(pad, "msid", streamIds.first().toUtf8().constData(), nullptr);
    }
    // The pipeline owns the elements from here on, so they must no longer be freed individually.
    for (GstElement* e : chain->elements) gst_bin_add(GST_BIN(pipeline_), e);
    bool linked = true;
    for (size_t i = 0; i + 1 < chain->elements.size(); ++i) {
        linked = linked && gst_element_link(chain->elements[i], chain->elements[i + 1]);
    }
    GstPad* out = gst_element_get_static_pad(chain->payloader, "src");
    linked = linked && gst_pad_link(out, pad) == GST_PAD_LINK_OK;
    gst_object_unref(out);
    gst_caps_unref(rtpCaps);
    // Started from the payloader back to the source, so each element finds the next one ready when
    // it begins to push.
    for (auto it = chain->elements.rbegin(); it != chain->elements.rend(); ++it) gst_element_sync_state_with_parent(*it);
    // A failed link is logged, and the sender is still returned.
    if (!linked) consoleLine("rtc", QStringLiteral("a %1 sender could not be linked").arg(track->kind()));
    chain->feed = std::make_shared<AppSrcFeed>(src);

    auto* sender = new RtpSender(this, track->kind(), streamIds, std::move(chain));
    senders_.push_back(sender);
    // The last step: only now do frames begin to flow, into a chain that is linked and started.
    // The kinds are the same, so the check in replaceTrack cannot throw here.
    sender->replaceTrack(std::move(track));
    return sender;
}

// Stops the track and marks its section as inactive, which the peer learns with the next
// negotiation. The elements, the pad and the entry in senders_ remain, so the sender keeps its
// media id and still counts as media for the silence limit.
void PeerConnection::removeTrack(RtpSender* sender) {
    if (closed_) throw RtcError("closed");
    if (!sender || sender->parent() != this) throw RtcError("The sender is not one of this connection.");
    sender->replaceTrack(nullptr);
    if (sender->chain_ && sender->chain_->webrtcPad) {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sender->chain_->webrtcPad, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
            gst_object_unref(transceiver);
        }
    }
}

std::vector<RtpSender*> PeerConnection::getSenders() const { return senders_; }

// Includes tracks that have ended, because endSilentRemotes stops a track without taking its entry
// off the list. Callers that want only running ones have to ask each track.
std::vector<std::shared_ptr<MediaStreamTrack>> PeerConnection::remoteTracks() const {
    std::vector<std::shared_ptr<MediaStreamTrack>> out;
    for (const auto& remote : remotes_) {
        if (remote->track) out.push_back(remote->track);
    }
    return out;
}

namespace {

// Keeps the source alive for as long as the appsink may call back.
struct RemoteSinkContext {
    std::shared_ptr<TrackSource> source;
};

GstFlowReturn onRemoteSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // There is no sample once the sink has reached its end or is being stopped. That is not
    // reported as a failure.
    if (!sample) return GST_FLOW_OK;
    static_cast<RemoteSinkContext*>(data)->source->deliver(sample);
    // The sample is released right after delivery, so a consumer that wants to keep it has to take
    // its own reference.
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void freeRemoteSinkContext(gpointer data) { delete static_cast<RemoteSinkContext*>(data); }

}  // namespace

FrameTransform PeerConnectionEvents::receiveTransformOf(Relay& relay, const QString& kind, const QString& mid,
                                                        const QString& streamId) {
    FrameTransformFactory factory;
    QString sdp;
    {
        // Copies both values and releases the lock before the factory is called, so a factory that
        // takes its time or sets new transforms does not block on it.
        std::lock_guard lock(relay.receiveMutex);
        factory = relay.receiveTransforms;
        sdp = relay.remoteSdp;
    }
    if (!factory) return {};
    FrameTransformTarget target;
    target.kind = kind;
    target.mid = mid;
    QString stream = streamId;
    const std::vector<MediaSection> sections = mediaSections(sdp);
    if (const MediaSection* section = sectionOf(sections, mid)) {
        target.trackId = section->trackId;
        // What the pad itself said about the stream comes first; the description only fills the
        // gap.
        if (stream.isEmpty()) stream = section->streamId;
    }
    // "-" is no stream.
    if (!stream.isEmpty() && stream != QLatin1String("-")) target.streamIds << stream;
    return factory(target);
}

void PeerConnectionEvents::onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
    // The signal also fires for the sink pads that addTrack requests; only source pads carry
    // something received.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // The pad may not have settled its caps yet, and then what it could deliver is the best
    // information there is.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    QString media;
    QString encoding;
    guint ssrc = 0;
    if (caps && gst_caps_get_size(caps) > 0) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        media = QString::fromUtf8(gst_structure_get_string(s, "media") ? gst_structure_get_string(s, "media") : "");
        const char* name = gst_structure_get_string(s, "encoding-name");
        encoding = QString::fromUtf8(name ? name : "").toUpper();
        gst_structure_get_uint(s, "ssrc", &ssrc);
    }
    if (caps) gst_caps_unref(caps);
    // Adds a reference, which is dropped on both ways out below. Without a parent there is nothing
    // to put the decoder into.
    GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
    if (!pipeline) return;

    auto remote = std::make_shared<PeerConnection::Remote>();
    remote->kind = media;
    remote->mid = midOfPad(pad);
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "msid")) {
        gchar* msid = nullptr;
        g_object_get(pad, "msid", &msid, nullptr);
        remote->streamId = QString::fromUtf8(msid ? msid : "");
        g_free(msid);
    }
    remote->source = std::make_shared<TrackSource>(media);

    const bool video = media == QLatin1String("video") && encoding == QLatin1String("VP8");
    const bool audio = media == QLatin1String("audio") && encoding == QLatin1String("OPUS");
    FrameTransform transform;
    // Asked only for formats that are decoded here, so the factory is not called for a track whose
    // packets are thrown away.
    if (video || audio) transform = receiveTransformOf(relayOf<Relay>(data), media, remote->mid, remote->streamId);

    QString description;
    if (video) {
        // Two frames at most wait in the sink, the older ones being dropped, and they are shown on
        // arrival and not held for the clock. The name "depay" is what the lookup below searches
        // for.
        description = QStringLiteral("queue ! rtpvp8depay name=depay ! vp8dec ! videoconvert ! %1 ! "
                                     "appsink name=out sync=false max-buffers=2 drop=true")
                          .arg(QLatin1String(kVideoRawCaps));
    } else if (audio) {
        // The depayloader gets its name only when there is a transform. Without one the lookup
        // below finds nothing and the steps that follow it are skipped for sound.
        description = QStringLiteral("queue ! rtpopusdepay%1 ! opusdec ! audioconvert ! audioresample ! %2 ! "
                                     "appsink name=out sync=false max-buffers=8 drop=true")
                          .arg(transform ? QStringLiteral(" name=depay") : QString(), QLatin1String(kAudioRawCaps));
    }
    if (description.isEmpty()) {
        // Nothing here decodes it: the packets are dropped.
        description = QStringLiteral("fakesink sync=false async=false");
    }
    GError* error = nullptr;
    // TRUE asks for ghost pads on the open ends, which gives the bin the "sink" pad that is linked
    // below.
    GstElement* bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (!bin) {
        consoleLine("rtc", QStringLiteral("a remote track cannot be decoded: %1").arg(gerrorText(error, "?")));
        if (error) g_error_free(error);
        gst_object_unref(pipeline);
        return;
    }
    if (GstElement* depay = gst_bin_get_by_name(GST_BIN(bin), "depay")) {
        // After a loss the decoder would show damaged pictures until the next key frame. This
        // holds frames back until one comes, and the next setting asks the peer to send one.
        setIfPresent(depay, "wait-for-keyframe", true);
        setIfPresent(depay, "request-keyframe", true);
        if (transform) {
            // Between the depayloader and the decoder. (The VP8 depayloader reads only the clear header of
            // a frame, which carries the key frame flag and the picture size.)
            auto* probe = new FrameProbe;
            probe->transform = std::move(transform);
            probe->kind = media;
            probe->codec = video ? QStringLiteral("VP8") : QStringLiteral("OPUS");
            probe->ssrc = ssrc;
            probe->clockRate = video ? 90000 : 48000;
            addFrameProbe(depay, probe);
        }
        gst_object_unref(depay);
    }
    // Absent when the packets only go into a fakesink; the source then exists but never delivers a
    // frame.
    if (GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "out")) {
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &onRemoteSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new RemoteSinkContext{remote->source},
                                   &freeRemoteSinkContext);
        gst_object_unref(sink);
    }
    // The callbacks are in place before the bin is linked and started, so the first decoded frame
    // already reaches the source.
    gst_bin_add(GST_BIN(pipeline), bin);
    GstPad* in = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
    gst_element_sync_state_with_parent(bin);
    gst_object_unref(pipeline);
    // Last, when the decoder stands. Frames may reach the source before the main thread has made
    // the track, which is why the source is created here and the track around it later.
    relayOf<Relay>(data).post([remote](PeerConnection* pc) { pc->adoptRemote(remote); });
}

// The main-thread half of a received track: finds its ids in the peer's description, connects the
// sound, makes the track, puts it into its stream and announces it.
void PeerConnection::adoptRemote(std::shared_ptr<Remote> remote) {
    if (closed_) {
        // The event was queued before the close. The source is not in remotes_, so shutdown could
        // not stop it and it is stopped here.
        remote->source->stop();
        return;
    }
    const auto remoteDescription = description("remote-description");
    const std::vector<MediaSection> sections = mediaSections(remoteDescription ? remoteDescription->sdp : QString());
    QString trackId;
    if (const MediaSection* section = sectionOf(sections, remote->mid)) {
        trackId = section->trackId;
        if (remote->streamId.isEmpty()) remote->streamId = section->streamId;
    }
    if (remote->kind == QLatin1String("audio")) {
        try {
            remote->speaker = AudioOutput::acquire()->input();
            // Remote sound plays without any help from the listener of the track event. If there
            // is no output, that is logged and the track is announced all the same.
            remote->source->attach(remote->speaker);
        } catch (const RtcError& e) {
            consoleLine("rtc", QStringLiteral("remote sound cannot be played: %1").arg(QString::fromUtf8(e.what())));
        }
    }
    remote->track = MediaStreamTrack::make(remote->kind, remote->kind, MediaStreamTrack::Source::remote, QString(),
                                           remote->source, trackId);
    remotes_.push_back(remote);
    TrackEvent event;
    event.track = remote->track;
    event.mid = remote->mid;
    // A stream id of "-" means the peer put the track in no stream.
    if (!remote->streamId.isEmpty() && remote->streamId != QLatin1String("-")) {
        std::shared_ptr<MediaStream> stream;
        for (const auto& s : remoteStreams_) {
            // Tracks with the same stream id share one stream object. When the peer sends voice
            // and picture both in stream s1, the second track joins the stream that the first one
            // created.
            if (s->id() == remote->streamId) stream = s;
        }
        if (!stream) {
            stream = MediaStream::make(remote->streamId);
            remoteStreams_.push_back(stream);
        }
        stream->addTrack(remote->track);
        event.streams.push_back(stream);
    }
    // Comes last, so listeners find the track listed in the connection and in its streams.
    emit track(event);
}

// Ends the tracks that the peer no longer sends according to its current description. Each one is
// handled once, because a stopped track is no longer live. Its entry stays in remotes_.
void PeerConnection::endSilentRemotes() {
    const auto remoteDescription = description("remote-description");
    if (!remoteDescription) return;
    const std::vector<MediaSection> sections = mediaSections(remoteDescription->sdp);
    for (const auto& remote : remotes_) {
        const MediaSection* section = sectionOf(sections, remote->mid);
        if (!section || !remote->track || !remote->track->live()) continue;
        // The directions are written from the peer's point of view: "recvonly" means that the peer
        // only receives, so nothing comes from it. "sendonly" and "sendrecv" leave the track
        // running.
        if (section->direction != QLatin1String("inactive") && section->direction != QLatin1String("recvonly")) continue;
        // The peer stopped sending on it: the track ends and leaves its streams.
        remote->track->stop();
        for (const auto& stream : remoteStreams_) stream->removeTrack(remote->track);
    }
}

// Corrects and extends the raw statistics in several passes over the same object: candidate types,
// the selected pair, a source report for each sent track, and the details of the RTP streams. The
// order counts, since the last pass needs the table of senders that is built before it.
Json PeerConnection::completeStats(Json reports) const {
    if (!reports.is_object()) return reports;
    QString selectedPair;
    // Negative means that no round trip time was reported, since 0 would be a possible value.
    double roundTrip = -1;
    for (auto& [id, report] : reports.items()) {
        // GStreamer 1.22 gives the local candidates the type of the remote ones and the other way
        // round; the ids (which the pairs refer to) are right.
        const QString type = json::string(report, "type");
        if (type == QLatin1String("local-candidate") || type == QLatin1String("remote-candidate")) {
            const QString reportId = json::string(report, "id", QString::fromStdString(id));
            // Goes by the id and overrides the type: a report with the id "ice-candidate-local_1"
            // becomes a local candidate whatever type it came with.
            if (reportId.startsWith(QLatin1String("ice-candidate-local"))) report["type"] = "local-candidate";
            if (reportId.startsWith(QLatin1String("ice-candidate-remote"))) report["type"] = "remote-candidate";
        }
    }
    for (const auto& [id, report] : reports.items()) {
        const QString type = json::string(report, "type");
        if (type == QLatin1String("transport")) {
            const QString pair = json::string(report, "selectedCandidatePairId");
            if (!pair.isEmpty()) selectedPair = pair;
        } else if (type == QLatin1String("remote-inbound-rtp")) {
            if (const Json* rtt = json::find(report, "roundTripTime"); rtt && rtt->is_number()) {
                // With several streams the longest time is kept. If they report 0.04 and 0.06, the
                // pair below gets 0.06.
                roundTrip = std::max(roundTrip, rtt->get<double>());
            }
        }
    }
    if (!selectedPair.isEmpty()) {
        for (auto& [id, report] : reports.items()) {
            if (json::string(report, "type") != QLatin1String("candidate-pair")) continue;
            // The transport may name the pair by the id inside the report or by its key, so both
            // are compared.
            if (json::string(report, "id") != selectedPair && QString::fromStdString(id) != selectedPair) continue;
            report["state"] = "succeeded";
            report["nominated"] = true;
            // Fills the gap only; a time that the pair already carries stays.
            if (roundTrip >= 0 && !report.contains("currentRoundTripTime")) report["currentRoundTripTime"] = roundTrip;
        }
    }

    const double now = double(QDateTime::currentMSecsSinceEpoch());
    std::map<quint32, const RtpSender*> bySsrc;
    for (const RtpSender* sender : senders_) {
        if (sender->chain_) {
            // Built from the payloaders, so a sender without a track is in the table too and its
            // outbound report still gets a kind.
            if (auto ssrc = sender->chain_->ssrc()) bySsrc[*ssrc] = sender;
        }
        const auto& track = sender->track();
        if (!track) continue;
        // The same text is put together again for "mediaSourceId" below, and the two have to stay
        // alike for the reference to work.
        const std::string id = ("media-source:" + track->id()).toStdString();
        Json source = Json{{"type", "media-source"}, {"id", id}, {"timestamp", now}, {"kind", track->kind()},
                           {"trackIdentifier", track->id()}};
        if (track->kind() == QLatin1String("video")) {
            source["frames"] = track->frames();
            const QSize size = track->frameSize();
            // The size is left out while it is unknown, so readers do not see a picture of 0 by 0.
            if (!size.isEmpty()) {
                source["width"] = size.width();
                source["height"] = size.height();
            }
        }
        reports[id] = std::move(source);
    }

    const auto remoteDescription = description("remote-description");
    const std::vector<MediaSection> sections = mediaSections(remoteDescription ? remoteDescription->sdp : QString());
    for (auto& [id, report] : reports.items()) {
        const QString type = json::string(report, "type");
        const Json* ssrcValue = json::find(report, "ssrc");
        // Reports without an SSRC, such as the transport and the sources just added, have nothing
        // to match.
        if (!ssrcValue || !ssrcValue->is_number()) continue;
        const quint32 ssrc = ssrcValue->get<quint32>();
        if (type == QLatin1String("outbound-rtp")) {
            auto it = bySsrc.find(ssrc);
            if (it == bySsrc.end()) continue;
            const RtpSender* sender = it->second;
            report["kind"] = sender->kind();
            if (const auto& track = sender->track()) {
                report["mediaSourceId"] = ("media-source:" + track->id()).toStdString();
            }
            if (sender->kind() == QLatin1String("video")) report["framesEncoded"] = sender->framesSent();
        } else if (type == QLatin1String("inbound-rtp")) {
            // The remote description names each SSRC's section. (GStreamer 1.22 may give an inbound
            // stream the kind and transceiver of another one, so those are set from the section.)
            for (const auto& remote : remotes_) {
                bool match = false;
                for (const MediaSection& section : sections) {
                    // Both must fit: the section belongs to the remote track by its media id, and
                    // it lists the SSRC of the report. If section "1" lists 1234, a report with
                    // 1234 takes its details from the remote track whose media id is "1".
                    if (section.mid == remote->mid && section.ssrcs.contains(ssrc)) match = true;
                }
                if (!match || !remote->track) continue;
                report["kind"] = remote->kind;
                report["trackIdentifier"] = remote->track->id();
                if (remote->kind == QLatin1String("video")) report["framesDecoded"] = remote->track->frames();
                break;
            }
        }
    }
    return reports;
}

}  // namespace rtc
