// GStreamer comes first: GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "platform/rtc/media.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QUuid>
#include <cerrno>
#include <cstring>

#include "core/base/completer.h"
#include "core/base/console.h"
#include "platform/rtc/media_internal.h"

namespace rtc {

namespace {

// Captures whose pipeline a TrackSource holds: raised in startCapture(), lowered in
// TrackSource::stop(). One still waiting for its first frame counts too.
std::atomic<int> liveCaptureCount{0};
// Guards the three settings below. Readers copy a value out and unlock before they use it.
// AudioOutput::acquire() takes this lock while it holds outputMutex, so code holding this one must
// not take outputMutex.
std::mutex settingsMutex;
// Unset means the system's devices; set but empty means a machine that has none.
std::optional<std::vector<FakeDevice>> fakeDevices;
QString audioSinkDescription = QStringLiteral("autoaudiosink");
// How long startCapture() waits for the first frame.
std::chrono::milliseconds startTimeout{5000};

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace

void initGstreamer() {
    // Several threads may call this at once; a failed start is logged once and not tried again.
    static std::once_flag once;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            consoleLine("rtc", QStringLiteral("GStreamer did not start: %1")
                                   .arg(QString::fromUtf8(error ? error->message : "unknown")));
            if (error) g_error_free(error);
        }
    });
}

// Brings work from GStreamer's threads to the main thread. It is queued even when called on the
// main thread, so it runs after the caller has returned to the event loop. Without an application
// object the work is dropped.
void postToMain(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// ---- errors ----

MediaError::MediaError(const QString& name, const QString& message)
    : RtcError((name + QStringLiteral(": ") + message).toStdString()), name_(name), message_(message) {}

// Maps a GStreamer error to the error names browsers use for getUserMedia. The resource code
// decides first; for other codes the debug text is searched for the system's wording. A failed
// open whose debug text holds the message of EACCES, for example, becomes NotAllowedError.
QString mediaErrorName(quint32 domain, int code, const QString& debug) {
    initGstreamer();
    // The wording follows the locale, so it is asked of the system instead of being written here
    // in English.
    const QString denied = QString::fromUtf8(g_strerror(EACCES));
    const QString notPermitted = QString::fromUtf8(g_strerror(EPERM));
    const QString busy = QString::fromUtf8(g_strerror(EBUSY));
    if (domain == GST_RESOURCE_ERROR) {
        switch (code) {
        case GST_RESOURCE_ERROR_NOT_FOUND: return QStringLiteral("NotFoundError");
        case GST_RESOURCE_ERROR_NOT_AUTHORIZED: return QStringLiteral("NotAllowedError");
        case GST_RESOURCE_ERROR_BUSY: return QStringLiteral("NotReadableError");
        default: break;
        }
    }
    if (debug.contains(denied) || debug.contains(notPermitted)) return QStringLiteral("NotAllowedError");
    if (debug.contains(busy)) return QStringLiteral("NotReadableError");
    return QStringLiteral("NotReadableError");
}

// ---- frame sources and consumers ----

TrackSource::~TrackSource() { stop(); }

// Attaching a consumer twice has no effect; otherwise it would get each frame twice.
void TrackSource::attach(const std::shared_ptr<FrameConsumer>& consumer) {
    std::lock_guard lock(mutex_);
    for (const auto& c : consumers_) {
        if (c == consumer) return;
    }
    consumers_.push_back(consumer);
}

// A deliver() that is already running works on its own copy of the list, so the consumer may still
// get a sample after this returns.
void TrackSource::detach(const FrameConsumer* consumer) {
    std::shared_ptr<FrameConsumer> dropped;  // released outside the lock
    // Declared after dropped, so it unlocks before the last reference can go. Destroying an
    // AudioOutput::Input takes outputMutex and stops elements, which must not happen under mutex_.
    std::lock_guard lock(mutex_);
    for (auto it = consumers_.begin(); it != consumers_.end(); ++it) {
        if (it->get() == consumer) {
            dropped = *it;
            consumers_.erase(it);
            break;
        }
    }
}

// For a capture this runs on the appsink's streaming thread. It notes the format, swaps in silence
// if the track is muted, and passes the sample to the consumers; the caller keeps its own
// reference to the sample.
void TrackSource::deliver(GstSample* sample) {
    if (!isLive) return;
    // Counted ahead of the enabled test, so the number goes on rising while a track is muted.
    ++frames;
    if (kind == QLatin1String("video")) {
        if (GstCaps* caps = gst_sample_get_caps(sample)) {
            const GstStructure* s = gst_caps_get_structure(caps, 0);
            int w = 0, h = 0;
            // Both are read before either is stored, so caps with just one of them leave the last
            // known size alone.
            if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) {
                width = w;
                height = h;
            }
            int num = 0, den = 0;
            // The denominator test avoids a division by zero; 30000/1001 gives about 29.97.
            if (gst_structure_get_fraction(s, "framerate", &num, &den) && den > 0) frameRate = double(num) / den;
        }
    }
    GstSample* out = sample;
    GstSample* silent = nullptr;
    if (!enabled) {
        // A muted video track sends nothing, while muted sound goes on as silence so that the flow
        // of audio doesn't stop.
        if (kind == QLatin1String("video")) return;
        // Silence of the same length in place of the sound.
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        const gsize size = buffer ? gst_buffer_get_size(buffer) : 0;
        GstBuffer* zero = gst_buffer_new_allocate(nullptr, size, nullptr);
        gst_buffer_memset(zero, 0, 0, size);
        // Flags, times and metadata come along without the sound itself, so the silence takes the
        // same place in time.
        if (buffer) gst_buffer_copy_into(zero, buffer, GST_BUFFER_COPY_METADATA, 0, -1);
        silent = gst_sample_new(zero, gst_sample_get_caps(sample), gst_sample_get_segment(sample), nullptr);
        // The sample holds its own reference to the buffer, which leaves just the sample to
        // release at the end.
        gst_buffer_unref(zero);
        out = silent;
    }
    std::vector<std::shared_ptr<FrameConsumer>> consumers;
    {
        std::lock_guard lock(mutex_);
        // Consumers are called from a copy, outside the lock: one that attached, detached or
        // stopped from push() would otherwise lock mutex_ a second time and hang. The shared
        // pointers keep them alive through the loop.
        consumers = consumers_;
    }
    for (const auto& consumer : consumers) consumer->push(out);
    if (silent) gst_sample_unref(silent);
}

// May be called again, and the destructor does so. The exchange lets one call report the end, and
// the pipeline pointer is taken under the lock so that one call frees it.
void TrackSource::stop() {
    const bool wasLive = isLive.exchange(false);
    GstElement* owned = nullptr;
    std::vector<std::shared_ptr<FrameConsumer>> consumers;
    {
        std::lock_guard lock(mutex_);
        owned = pipeline;
        pipeline = nullptr;
        consumers.swap(consumers_);
    }
    if (owned) {
        // Done outside the lock: this waits for the streaming thread, which may be inside
        // deliver() and want mutex_ itself. For the same reason stop() must not be called from
        // that thread.
        gst_element_set_state(owned, GST_STATE_NULL);
        gst_object_unref(owned);
        --liveCaptureCount;
    }
    if (wasLive) {
        // Comes after the pipeline has halted, so a capture sends no more frames once its
        // consumers have heard the end.
        for (const auto& consumer : consumers) consumer->ended();
    }
    // Let go after the pipeline has stopped: for a microphone this holds the claim on the echo
    // probe and the output that its canceller listens to.
    keep.reset();
}

// Takes a reference of its own, so the appsrc outlives its removal from a pipeline until the feed
// is gone.
AppSrcFeed::AppSrcFeed(GstElement* appsrc) : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {}

AppSrcFeed::~AppSrcFeed() { gst_object_unref(appsrc_); }

// Called on the thread of the capture that delivers. The sample may be shared with other
// consumers, so it is not changed.
void AppSrcFeed::push(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!buffer) return;
    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps) {
        GstCaps* current = gst_app_src_get_caps(GST_APP_SRC(appsrc_));
        // Set again only when they differ, for instance when the frame size changes; the same caps
        // on each frame would be needless work downstream.
        if (!current || !gst_caps_is_equal(current, caps)) gst_app_src_set_caps(GST_APP_SRC(appsrc_), caps);
        if (current) gst_caps_unref(current);
    }
    // Stamped again on arrival by this pipeline's clock: each pipeline runs on its own time.
    GstBuffer* copy = gst_buffer_copy(buffer);
    // An appsrc with do-timestamp fills in times that are missing. A kept time would count from
    // the start of the capture's pipeline, not of this one.
    GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_OFFSET(copy) = GST_BUFFER_OFFSET_NONE;
    GST_BUFFER_OFFSET_END(copy) = GST_BUFFER_OFFSET_NONE;
    // The push takes over the copy whether it succeeds or not, so nothing is released here; pushed
    // counts the accepted buffers.
    if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_), copy) == GST_FLOW_OK) ++pushed;
}

// Makes a live source that does not hold up the thread feeding it: with four buffers waiting, the
// oldest goes to make room, which also bounds the delay.
GstElement* makeFeedSource(const char* caps) {
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstCaps* c = gst_caps_from_string(caps);
    // g_object_set() can't see the types of its arguments, so the 64-bit property max-buffers
    // needs its value cast to 64 bits.
    g_object_set(src, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME, "caps", c, "block", FALSE,
                 "max-buffers", guint64(4), "leaky-type", 2 /* downstream: drop the oldest */, nullptr);
    gst_caps_unref(c);
    return src;
}

// ---- the audio output ----

namespace {

// Guards sharedOutput and echoClaim, and keeps the adding and the removing of inputs in the
// output's pipeline apart.
std::mutex outputMutex;
// Weak, so the output lives as long as an input, a microphone or another caller holds it; the next
// acquire() after that builds a new one.
std::weak_ptr<AudioOutput> sharedOutput;
// The one echo probe serves one canceller at a time; a microphone opened while another holds it is
// captured without echo cancellation.
std::weak_ptr<void> echoClaim;

// Gives a token, or null while someone else holds one. The number inside means nothing: the probe
// is free again once the last copy of the token is dropped.
std::shared_ptr<void> claimEchoProbe() {
    std::lock_guard lock(outputMutex);
    if (echoClaim.lock()) return nullptr;
    auto claim = std::make_shared<int>(0);
    echoClaim = claim;
    return claim;
}

GstElement* makeElement(const char* factory) {
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (!element) throw RtcError(QStringLiteral("The media element %1 is missing.").arg(QLatin1String(factory)).toStdString());
    return element;
}

}  // namespace

// One consumer's branch into the mixer: an appsrc, two converters and a mixer pad made on request.
// Destroying it takes the branch out of the pipeline while the other inputs play on.
struct AudioOutput::Input : FrameConsumer {
    // Released after the destructor's body has run, so the pipeline and mixer are still there
    // while the branch is taken out, even for the last input.
    std::shared_ptr<AudioOutput> output;
    GstElement* src = nullptr;
    GstElement* convert = nullptr;
    GstElement* resample = nullptr;
    GstPad* mixerPad = nullptr;
    std::unique_ptr<AppSrcFeed> feed;

    void push(GstSample* sample) override { feed->push(sample); }

    ~Input() override {
        std::lock_guard lock(outputMutex);
        GstElement* elements[] = {src, convert, resample};
        // Locked first: the output may still be finishing its own start and would set them playing again.
        for (GstElement* e : elements) gst_element_set_locked_state(e, TRUE);
        // The feed's thread may be waiting inside the mixer for room on this input, which stopping the feed
        // would wait for in turn: flushing the input releases it.
        gst_pad_send_event(mixerPad, gst_event_new_flush_start());
        for (GstElement* e : elements) gst_element_set_state(e, GST_STATE_NULL);
        GstPad* from = gst_element_get_static_pad(resample, "src");
        // The order is unlink, release, unref: the mixer must not give up a pad that is still
        // linked, and the reference from the request is separate from the mixer's own.
        gst_pad_unlink(from, mixerPad);
        gst_object_unref(from);
        gst_element_release_request_pad(output->mixer_, mixerPad);
        gst_object_unref(mixerPad);
        // The feed holds a reference to src; it goes before the bin drops its own.
        feed.reset();
        // Removing an element drops the bin's reference and so may free it, which GStreamer allows
        // only in the NULL state set above.
        for (GstElement* e : elements) gst_bin_remove(GST_BIN(output->pipeline_), e);
    }
};

// Gives the output that is in use, or builds and starts one. The lock is held throughout, so two
// callers at once can't build two outputs.
std::shared_ptr<AudioOutput> AudioOutput::acquire() {
    initGstreamer();
    std::lock_guard lock(outputMutex);
    if (auto existing = sharedOutput.lock()) return existing;
    QString sink;
    {
        std::lock_guard settings(settingsMutex);
        sink = audioSinkDescription;
    }
    // The echo probe sits behind the mixer and hears the sum of the inputs as it goes to the
    // speaker. A microphone's webrtcdsp in startCapture() finds it by this name.
    const QString description =
        QStringLiteral("audiomixer name=mix ! audioconvert ! audioresample ! %1 ! webrtcechoprobe name=%2 ! "
                       "audioconvert ! %3")
            .arg(QLatin1String(kAudioRawCaps), QLatin1String(kEchoProbeName), sink);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (error) {
        const QString text = QString::fromUtf8(error->message);
        g_error_free(error);
        // The parser can report an error and still return a partly built pipeline, so both are
        // released.
        if (pipeline) gst_object_unref(pipeline);
        throw RtcError(("The audio output could not be made: " + text).toStdString());
    }
    std::shared_ptr<AudioOutput> output(new AudioOutput);
    output->pipeline_ = pipeline;
    output->mixer_ = gst_bin_get_by_name(GST_BIN(pipeline), "mix");
    GstBus* bus = gst_element_get_bus(pipeline);
    // Nobody reads this bus; a flushing bus drops its messages instead of piling them up.
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    sharedOutput = output;
    return output;
}

AudioOutput::~AudioOutput() {
    // GStreamer elements have to be in NULL before their last reference goes. The mixer has a
    // reference of its own from the lookup by name.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(mixer_);
    gst_object_unref(pipeline_);
}

// Builds a branch and joins it to the mixer, which may be playing already. The caller gets it as a
// plain consumer to attach to a TrackSource, and dropping it removes the branch.
std::shared_ptr<FrameConsumer> AudioOutput::input() {
    auto in = std::make_shared<Input>();
    std::lock_guard lock(outputMutex);
    // From here the input keeps the output alive.
    in->output = sharedOutput.lock();
    in->src = makeFeedSource(kAudioRawCaps);
    in->convert = makeElement("audioconvert");
    in->resample = makeElement("audioresample");
    gst_bin_add_many(GST_BIN(pipeline_), in->src, in->convert, in->resample, nullptr);
    gst_element_link_many(in->src, in->convert, in->resample, nullptr);
    // Asks the mixer for a further pad, one for each input; the destructor of Input gives it back.
    in->mixerPad = gst_element_request_pad_simple(mixer_, "sink_%u");
    GstPad* from = gst_element_get_static_pad(in->resample, "src");
    gst_pad_link(from, in->mixerPad);
    gst_object_unref(from);
    in->feed = std::make_unique<AppSrcFeed>(in->src);
    // Started from the mixer end back to the source, so that the elements downstream already take
    // data when src begins to push.
    gst_element_sync_state_with_parent(in->resample);
    gst_element_sync_state_with_parent(in->convert);
    gst_element_sync_state_with_parent(in->src);
    return in;
}

// ---- tracks and streams ----

MediaStreamTrack::~MediaStreamTrack() = default;

MediaStreamTrack::Ptr MediaStreamTrack::make(QString kind, QString label, Source source, QString deviceId,
                                             std::shared_ptr<TrackSource> frames, QString id) {
    Ptr track(new MediaStreamTrack);
    // An empty id is replaced by a new UUID; a given one is kept.
    track->id_ = id.isEmpty() ? newId() : std::move(id);
    track->kind_ = std::move(kind);
    track->label_ = std::move(label);
    track->source_ = source;
    track->deviceId_ = std::move(deviceId);
    track->frames_ = std::move(frames);
    return track;
}

// The state sits in the frame source, so tracks made over the same source are muted and stopped
// together.
bool MediaStreamTrack::enabled() const { return frames_->enabled; }
void MediaStreamTrack::setEnabled(bool enabled) { frames_->enabled = enabled; }
bool MediaStreamTrack::live() const { return frames_->isLive; }
void MediaStreamTrack::stop() { frames_->stop(); }
quint64 MediaStreamTrack::frames() const { return frames_->frames; }
// Taken from the caps of the latest delivered frame, so it can change while the track runs.
QSize MediaStreamTrack::frameSize() const { return QSize(frames_->width, frames_->height); }
double MediaStreamTrack::frameRate() const { return frames_->frameRate; }

MediaStream::Ptr MediaStream::make(QString id) {
    return Ptr(new MediaStream(id.isEmpty() ? newId() : std::move(id)));
}

std::vector<MediaStreamTrack::Ptr> MediaStream::getAudioTracks() const {
    std::vector<MediaStreamTrack::Ptr> out;
    for (const auto& t : tracks_) {
        if (t->kind() == QLatin1String("audio")) out.push_back(t);
    }
    return out;
}

std::vector<MediaStreamTrack::Ptr> MediaStream::getVideoTracks() const {
    std::vector<MediaStreamTrack::Ptr> out;
    for (const auto& t : tracks_) {
        if (t->kind() == QLatin1String("video")) out.push_back(t);
    }
    return out;
}

void MediaStream::addTrack(const MediaStreamTrack::Ptr& track) {
    // Null and a track that is already in the stream are ignored, without a signal.
    if (!track) return;
    for (const auto& t : tracks_) {
        if (t == track) return;
    }
    tracks_.push_back(track);
    emit trackAdded(track);
}

// Takes the track out of the list without stopping it: its capture goes on until stop() is called.
// A track that isn't in the stream causes no signal.
void MediaStream::removeTrack(const MediaStreamTrack::Ptr& track) {
    for (auto it = tracks_.begin(); it != tracks_.end(); ++it) {
        if (*it == track) {
            tracks_.erase(it);
            emit trackRemoved(track);
            return;
        }
    }
}

// ---- devices ----

namespace {

// Where a device's frames come from: a GstDevice of the system, or a launch description.
struct DeviceEntry {
    MediaDeviceInfo info;
    GstDevice* device = nullptr;  // owned by the list
    // Used by startCapture() when device is null.
    QString description;
    // In pixels; stays empty for fake screens and for a display taken as a whole.
    QRect geometry;  // screens
};

// Owns one reference for each entry with a device. Pointers into the entries, such as those from
// findEntry(), are good only while the list lives.
struct DeviceList {
    std::vector<DeviceEntry> entries;
    DeviceList() = default;
    DeviceList(const DeviceList&) = delete;
    // The other list is emptied, so its destructor can't release the same devices a second time.
    DeviceList(DeviceList&& other) noexcept : entries(std::move(other.entries)) { other.entries.clear(); }
    ~DeviceList() {
        for (auto& e : entries) {
            if (e.device) gst_object_unref(e.device);
        }
    }
};

// Looks for the id in order of preference: the first of four properties that is present, then the
// internal name, then the display name. The result goes out in MediaDeviceInfo and comes back in a
// deviceId constraint, so changing the order changes ids that callers may hold.
QString deviceIdOf(GstDevice* device) {
    GstStructure* props = gst_device_get_properties(device);
    QString id;
    if (props) {
        for (const char* key : {"device.path", "api.v4l2.path", "node.name", "device.name"}) {
            if (const char* value = gst_structure_get_string(props, key)) {
                id = QString::fromUtf8(value);
                break;
            }
        }
        gst_structure_free(props);
    }
    // Not each kind of device has this property, and asking GObject for a missing one logs a
    // warning, so the class is asked first.
    if (id.isEmpty() && g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
        gchar* name = nullptr;
        g_object_get(device, "internal-name", &name, nullptr);
        id = QString::fromUtf8(name ? name : "");
        g_free(name);
    }
    if (id.isEmpty()) {
        gchar* name = gst_device_get_display_name(device);
        id = QString::fromUtf8(name ? name : "");
        g_free(name);
    }
    return id;
}

// listDevices() wraps around at 6, so a change in length has to be made there as well.
const char* fakePatterns[] = {"smpte", "ball", "snow", "pinwheel", "spokes", "circular"};

// Lists the fake devices alone when they are set, otherwise the system's cameras, microphones and
// outputs. Screens appear here only as fakes; real ones come from realScreens().
DeviceList listDevices() {
    initGstreamer();
    DeviceList list;
    std::optional<std::vector<FakeDevice>> fakes;
    {
        std::lock_guard lock(settingsMutex);
        fakes = fakeDevices;
    }
    if (fakes) {
        // A running number for each slot: cameras 0, microphones 1, anything else 2.
        int n[3] = {0, 0, 0};
        for (const FakeDevice& fake : *fakes) {
            DeviceEntry e;
            const int slot = fake.kind == QLatin1String("videoinput") ? 0 : fake.kind == QLatin1String("audioinput") ? 1 : 2;
            const int index = n[slot]++;
            e.info = {QStringLiteral("fake-%1-%2").arg(fake.kind).arg(index), fake.kind, fake.label};
            if (!fake.source.isEmpty()) {
                e.description = fake.source;
            } else if (slot == 1) {
                // Each fake microphone gets its own pitch: 440 Hz for the first, 550 Hz for the
                // second, 660 Hz for the third.
                e.description = QStringLiteral("audiotestsrc is-live=true wave=sine freq=%1 samplesperbuffer=480")
                                    .arg(440 + 110 * index);
            } else {
                // The patterns repeat after six: the seventh camera has index 6, and 6 % 6 is 0,
                // so it shows smpte again.
                e.description = QStringLiteral("videotestsrc is-live=true pattern=%1")
                                    .arg(QLatin1String(fakePatterns[(index + slot * 3) % 6]));
            }
            // The same form of id that realScreens() gives, so code choosing a screen works alike
            // with both.
            if (slot == 2) e.info.deviceId = QStringLiteral("screen:%1").arg(index);
            list.entries.push_back(std::move(e));
        }
        return list;
    }
    GstDeviceMonitor* monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Video/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    // The monitor was not started, so this probes the system once and nothing is left running.
    GList* devices = gst_device_monitor_get_devices(monitor);
    // Cameras first, then microphones, then outputs, each in the order of the system.
    for (const char* wanted : {"Video/Source", "Audio/Source", "Audio/Sink"}) {
        for (GList* item = devices; item; item = item->next) {
            auto* device = GST_DEVICE(item->data);
            if (!gst_device_has_classes(device, wanted)) continue;
            DeviceEntry e;
            gchar* name = gst_device_get_display_name(device);
            const QString kind = QLatin1String(wanted) == QLatin1String("Video/Source")   ? QStringLiteral("videoinput")
                                 : QLatin1String(wanted) == QLatin1String("Audio/Source") ? QStringLiteral("audioinput")
                                                                                         : QStringLiteral("audiooutput");
            e.info = {deviceIdOf(device), kind, QString::fromUtf8(name ? name : "")};
            g_free(name);
            // The entry needs its own reference, because freeing the GList below releases the one
            // that came with it.
            e.device = GST_DEVICE(gst_object_ref(device));
            list.entries.push_back(std::move(e));
        }
    }
    g_list_free_full(devices, gst_object_unref);
    gst_object_unref(monitor);
    return list;
}

// Works through X11, so without DISPLAY there are no screens. When Qt itself runs on xcb each
// screen gets an entry; otherwise the whole display becomes a single one.
std::vector<DeviceEntry> realScreens() {
    std::vector<DeviceEntry> out;
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) return out;
    // ximagesrc opens $DISPLAY by itself (and keeps a display name given to it for good).
    const QString base = QStringLiteral("ximagesrc use-damage=false show-pointer=true");
    auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (gui && QGuiApplication::platformName() == QLatin1String("xcb")) {
        int index = 0;
        for (QScreen* screen : QGuiApplication::screens()) {
            // Qt gives sizes in logical units while ximagesrc counts pixels: at a ratio of 2, a
            // width of 1920 becomes 3840.
            const qreal ratio = screen->devicePixelRatio();
            const QRect g = screen->geometry();
            const QRect pixels(int(g.x() * ratio), int(g.y() * ratio), int(g.width() * ratio), int(g.height() * ratio));
            DeviceEntry e;
            e.info = {QStringLiteral("screen:%1").arg(index), QStringLiteral("screen"), screen->name()};
            e.geometry = pixels;
            // The end coordinates belong to the picture, hence the minus one: a screen 1920 wide
            // starting at 0 ends at 1919.
            e.description = base + QStringLiteral(" startx=%1 starty=%2 endx=%3 endy=%4")
                                       .arg(pixels.x())
                                       .arg(pixels.y())
                                       .arg(pixels.x() + pixels.width() - 1)
                                       .arg(pixels.y() + pixels.height() - 1);
            out.push_back(std::move(e));
            ++index;
        }
        if (!out.empty()) return out;
    }
    DeviceEntry whole;
    whole.info = {QStringLiteral("screen:0"), QStringLiteral("screen"), QStringLiteral("Screen")};
    whole.description = base;
    out.push_back(std::move(whole));
    return out;
}

// A number constraint: n, {"exact": n} or {"ideal": n}.
std::optional<double> numberOf(const Json& constraints, const char* key) {
    const Json* v = json::find(constraints, key);
    if (!v) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_object()) {
        // The first key holding a number wins, in this order: {"min": 320, "ideal": 640} gives
        // 640, and {"max": 30} alone gives 30. The limits are not enforced as limits.
        for (const char* inner : {"exact", "ideal", "max", "min"}) {
            if (auto n = numberOf(*v, inner)) return n;
        }
    }
    return std::nullopt;
}

// A value of another type, or an object without a boolean under exact or ideal, gives the
// fallback.
bool flagOf(const Json& constraints, const char* key, bool fallback) {
    const Json* v = json::find(constraints, key);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_object()) {
        for (const char* inner : {"exact", "ideal"}) {
            if (const Json* f = json::find(*v, inner); f && f->is_boolean()) return f->get<bool>();
        }
    }
    return fallback;
}

// The device id asked for; `exact` tells whether no other device may stand in.
QString deviceIdWanted(const Json& constraints, bool& exact) {
    exact = false;
    const Json* v = json::find(constraints, "deviceId");
    if (!v) return {};
    // A bare string is a wish, just like ideal: exact stays false and another device may be used.
    if (v->is_string()) return json::text(*v);
    if (v->is_object()) {
        if (const Json* e = json::find(*v, "exact")) {
            exact = true;
            return json::text(*e);
        }
        if (const Json* i = json::find(*v, "ideal")) return json::text(*i);
    }
    return {};
}

// Unlike deviceIdWanted(), this makes no difference between exact and ideal; the answer merely
// steers the choice in pickCamera().
QString facingWanted(const Json& constraints) {
    const Json* v = json::find(constraints, "facingMode");
    if (!v) return {};
    if (v->is_string()) return json::text(*v);
    if (v->is_object()) {
        for (const char* inner : {"exact", "ideal"}) {
            if (const Json* f = json::find(*v, inner)) return json::text(*f);
        }
    }
    return {};
}

struct StartState {
    // Settled by whichever comes first: the first frame, an error on the bus or the time-out. It
    // is shared because the callbacks and timers can outlast startCapture().
    Completer<void> done;
};

struct SinkContext {
    // A strong reference, which closes a circle: the source holds the pipeline, whose sink holds
    // this context. TrackSource::stop() breaks it by releasing the pipeline, so a capture ends
    // through stop() and not by dropping its tracks.
    std::shared_ptr<TrackSource> source;
    std::shared_ptr<StartState> start;
    std::atomic<bool> first{true};
};

// Called on the streaming thread for each new frame.
GstFlowReturn onCaptureSample(GstAppSink* sink, gpointer data) {
    auto* context = static_cast<SinkContext*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    // Done before the start is reported, so a video track's size is normally known by the time
    // startCapture() returns.
    context->source->deliver(sample);
    gst_sample_unref(sample);
    // The exchange is true for one frame alone, so the start is posted once. It is completed on
    // the main thread, where the waiting coroutine goes on.
    if (context->first.exchange(false)) {
        auto start = context->start;
        postToMain([start] { start->done.complete(); });
    }
    return GST_FLOW_OK;
}

void freeSinkContext(gpointer data) { delete static_cast<SinkContext*>(data); }

struct BusContext {
    // Weak, so that a late message can't keep a stopped source alive.
    std::weak_ptr<TrackSource> source;
    std::shared_ptr<StartState> start;
    QString label;
};

// Runs on whichever thread posted the message, often a streaming thread. It therefore just reads
// the error and leaves the rest to the main thread: stopping the pipeline from here could make
// that thread wait for itself.
GstBusSyncReply onCaptureBus(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        auto* context = static_cast<BusContext*>(data);
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        const QString name = mediaErrorName(error ? error->domain : 0, error ? error->code : 0,
                                            QString::fromUtf8(debug ? debug : ""));
        const QString text = QString::fromUtf8(error && error->message ? error->message : "capture failed");
        if (error) g_error_free(error);
        g_free(debug);
        auto start = context->start;
        std::weak_ptr<TrackSource> weak = context->source;
        const QString label = context->label;
        postToMain([start, weak, name, text, label] {
            // A true result means the start was still waiting: the error goes to startCapture(),
            // which cleans up. Otherwise the capture was running or had failed already.
            if (start->done.fail(MediaError(name, text))) return;
            // A running capture failed: its track ends.
            if (auto source = weak.lock(); source && source->isLive) {
                consoleLine("rtc", QStringLiteral("capture of %1 ended: %2").arg(label, text));
                source->stop();
            }
        });
    }
    // A handler that answers GST_BUS_DROP has to release the message itself. Other kinds of
    // message are dropped the same way, so none pile up on a bus that nobody reads.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void freeBusContext(gpointer data) { delete static_cast<BusContext*>(data); }

struct CaptureOptions {
    QString kind;  // "audio" or "video"
    // If the width or the height is 0, the size is left to the source, as getDisplayMedia() does.
    int width = 640;
    int height = 480;
    int fps = 30;
    bool echoCancellation = true;
    bool noiseSuppression = true;
    bool gainControl = true;
    bool highPassFilter = true;
};

// Starts a capture from the entry and waits for its first frame.
QCoro::Task<std::shared_ptr<TrackSource>> startCapture(const DeviceEntry& entry, CaptureOptions options) {
    initGstreamer();
    auto source = std::make_shared<TrackSource>(options.kind);
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* element = nullptr;
    GError* error = nullptr;
    if (entry.device) {
        element = gst_device_create_element(entry.device, nullptr);
    } else {
        // TRUE gives the bin ghost pads for its open ends, without which it could not be linked to
        // the rest.
        element = gst_parse_bin_from_description(entry.description.toUtf8().constData(), TRUE, &error);
    }
    QString tail;
    if (options.kind == QLatin1String("video")) {
        // Whatever the camera or screen gives is turned into one raw format with square pixels and
        // a steady rate, so consumers needn't handle device formats.
        tail = QStringLiteral("videoconvert ! videoscale ! videorate ! "
                              "video/x-raw,format=BGRx,pixel-aspect-ratio=1/1");
        if (options.width > 0 && options.height > 0) {
            tail += QStringLiteral(",width=%1,height=%2").arg(options.width).arg(options.height);
        }
        tail += QStringLiteral(",framerate=%1/1").arg(options.fps);
    } else {
        tail = QStringLiteral("audioconvert ! audioresample ! %1").arg(QLatin1String(kAudioRawCaps));
        // What the microphone keeps alive: the claim on the echo probe, then the output it listens to.
        struct EchoKeep {
            // Members are destroyed in reverse: the output is let go first, so another microphone
            // can't claim the probe while this one still holds on to the output.
            std::shared_ptr<void> claim;
            std::shared_ptr<void> output;
        };
        std::shared_ptr<void> claim;
        // Looked up first, so that no claim is taken when the canceller isn't installed.
        GstElementFactory* canceller = options.echoCancellation ? gst_element_factory_find("webrtcdsp") : nullptr;
        if (canceller) {
            gst_object_unref(canceller);
            claim = claimEchoProbe();
            if (!claim) {
                // Only the echo part is switched off; noise suppression and gain control still run
                // if they were asked for.
                options.echoCancellation = false;
                consoleLine("rtc", QStringLiteral("the echo canceller is in use: this microphone goes without it"));
            }
        }
        // The high-pass filter alone doesn't bring webrtcdsp in: with the other three off, the
        // sound stays unprocessed.
        const bool dsp = options.echoCancellation || options.noiseSuppression || options.gainControl;
        if (dsp) {
            GstElementFactory* factory = gst_element_factory_find("webrtcdsp");
            if (factory) {
                gst_object_unref(factory);
                tail += QStringLiteral(" ! webrtcdsp echo-cancel=%1 noise-suppression=%2 gain-control=%3 "
                                       "high-pass-filter=%4 probe=%5 ! audioconvert ! %6")
                            .arg(options.echoCancellation ? "true" : "false", options.noiseSuppression ? "true" : "false",
                                 options.gainControl ? "true" : "false", options.highPassFilter ? "true" : "false",
                                 QLatin1String(kEchoProbeName), QLatin1String(kAudioRawCaps));
                // The canceller listens to what the speaker plays: the output must exist first.
                if (options.echoCancellation)
                    source->keep = std::make_shared<EchoKeep>(EchoKeep{claim, AudioOutput::acquire()});
            } else {
                consoleLine("rtc", QStringLiteral("webrtcdsp is missing: the microphone is captured unprocessed"));
            }
        }
    }
    // sync=false hands frames over as they come instead of holding them for the clock. With at
    // most two waiting and the older ones dropped, a slow consumer loses frames but builds up no
    // delay.
    tail += QStringLiteral(" ! appsink name=out sync=false max-buffers=2 drop=true");
    // Skipped after a failed first parse: GLib wants the error pointer to be null on entry, and
    // the first reason is the one to report.
    GstElement* rest = error ? nullptr : gst_parse_bin_from_description(tail.toUtf8().constData(), TRUE, &error);
    if (!element || !rest) {
        const QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("the device could not be opened");
        if (error) g_error_free(error);
        // The parts are not in the pipeline yet, so each is released by itself. Once they are
        // added the pipeline owns them, and the failure below releases just the pipeline.
        if (element) gst_object_unref(element);
        if (rest) gst_object_unref(rest);
        gst_object_unref(pipeline);
        throw MediaError(QStringLiteral("NotReadableError"), text);
    }
    gst_bin_add_many(GST_BIN(pipeline), element, rest, nullptr);
    if (!gst_element_link(element, rest)) {
        gst_object_unref(pipeline);
        throw MediaError(QStringLiteral("NotReadableError"), QStringLiteral("The device gives no usable format."));
    }
    auto start = std::make_shared<StartState>();
    GstElement* sink = gst_bin_get_by_name(GST_BIN(rest), "out");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &onCaptureSample;
    // The sink owns the context from here and frees it through freeSinkContext(). The callbacks
    // and the bus handler are set before the pipeline plays, or the first frame or an early error
    // could be missed.
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new SinkContext{source, start}, &freeSinkContext);
    gst_object_unref(sink);
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, &onCaptureBus, new BusContext{source, start, entry.info.label}, &freeBusContext);
    gst_object_unref(bus);
    // From here TrackSource::stop() does the cleaning up, and the count raised next is the one it
    // lowers.
    source->pipeline = pipeline;
    ++liveCaptureCount;
    std::chrono::milliseconds limit;
    {
        std::lock_guard lock(settingsMutex);
        limit = startTimeout;
    }
    // The timer is left to run after a good start: done has its outcome by then, and the first one
    // counts.
    QTimer::singleShot(limit, QCoreApplication::instance(), [start] {
        start->done.fail(MediaError(QStringLiteral("NotReadableError"), QStringLiteral("The device did not start.")));
    });
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        // The bus has the reason; it arrives through the event loop.
        QTimer::singleShot(std::chrono::milliseconds(200), QCoreApplication::instance(), [start] {
            start->done.fail(
                MediaError(QStringLiteral("NotReadableError"), QStringLiteral("The device could not be started.")));
        });
    }
    try {
        co_await start->done;
    } catch (...) {
        // Needed on failure as well: it halts the pipeline, lowers the count and breaks the circle
        // of references with the sink's context.
        source->stop();
        throw;
    }
    co_return source;
}

// An empty id matches the first entry of that kind. The pointer leads into the vector and is good
// only while that is unchanged.
const DeviceEntry* findEntry(const std::vector<DeviceEntry>& entries, const QString& kind, const QString& id) {
    for (const DeviceEntry& e : entries) {
        if (e.info.kind == kind && (id.isEmpty() || e.info.deviceId == id)) return &e;
    }
    return nullptr;
}

// The id goes first. If it isn't found, an exact one gives null, while a wished one falls through
// to the choice by facing mode.
const DeviceEntry* pickCamera(const DeviceList& list, const Json& video) {
    bool exact = false;
    const QString wanted = deviceIdWanted(video, exact);
    if (!wanted.isEmpty()) {
        if (const DeviceEntry* e = findEntry(list.entries, QStringLiteral("videoinput"), wanted)) return e;
        if (exact) return nullptr;
    }
    std::vector<const DeviceEntry*> cameras;
    for (const DeviceEntry& e : list.entries) {
        if (e.info.kind == QLatin1String("videoinput")) cameras.push_back(&e);
    }
    if (cameras.empty()) return nullptr;
    // Devices aren't asked which way they face: "environment" takes the second camera in the list
    // when there are at least two, and otherwise the first is used.
    if (facingWanted(video) == QLatin1String("environment") && cameras.size() > 1) return cameras[1];
    return cameras[0];
}

// The numbers passed in are the defaults for what the constraints leave out.
CaptureOptions videoOptions(const Json& video, int width, int height, int fps) {
    CaptureOptions o;
    o.kind = QStringLiteral("video");
    o.width = int(numberOf(video, "width").value_or(width));
    o.height = int(numberOf(video, "height").value_or(height));
    // Cut to a whole number and at least 1, because the caps need a positive rate: 0.5 becomes 0
    // and then 1.
    o.fps = std::max(1, int(numberOf(video, "frameRate").value_or(fps)));
    // 7680 by 4320 still passes; a width of 7681, or a size of 0, is refused.
    if (o.width <= 0 || o.height <= 0 || o.width > 7680 || o.height > 4320) {
        throw MediaError(QStringLiteral("OverconstrainedError"), QStringLiteral("No camera gives that size."));
    }
    return o;
}

}  // namespace

std::vector<MediaDeviceInfo> MediaDevices::enumerateDevices() {
    std::vector<MediaDeviceInfo> out;
    DeviceList list = listDevices();
    for (const DeviceEntry& e : list.entries) {
        // Fake screens share the list with the other devices; they are reported by screens()
        // instead.
        if (e.info.kind != QLatin1String("screen")) out.push_back(e.info);
    }
    return out;
}

std::vector<MediaDeviceInfo> MediaDevices::devicesOf(const QString& kind) {
    std::vector<MediaDeviceInfo> out;
    for (const MediaDeviceInfo& d : enumerateDevices()) {
        if (d.kind == kind) out.push_back(d);
    }
    return out;
}

std::vector<ScreenInfo> MediaDevices::screens() {
    std::vector<ScreenInfo> out;
    bool fake = false;
    {
        std::lock_guard lock(settingsMutex);
        fake = fakeDevices.has_value();
    }
    if (fake) {
        DeviceList list = listDevices();
        for (const DeviceEntry& e : list.entries) {
            // A fake screen has no place on the desktop, so its geometry stays empty.
            if (e.info.kind == QLatin1String("screen")) out.push_back({e.info.deviceId, e.info.label, {}});
        }
        return out;
    }
    for (const DeviceEntry& e : realScreens()) out.push_back({e.info.deviceId, e.info.label, e.geometry});
    return out;
}

// Opens the microphone and then the camera, as asked, and gives a stream with a track for each.
// Either both start or the call throws with neither running.
QCoro::Task<MediaStream::Ptr> MediaDevices::getUserMedia(Json constraints) {
    const Json audio = constraints.value("audio", Json(false));
    const Json video = constraints.value("video", Json(false));
    // False, null and a missing key mean no; true and an object, even an empty one, mean yes.
    const bool wantAudio = !(audio.is_boolean() && !audio.get<bool>()) && !audio.is_null();
    const bool wantVideo = !(video.is_boolean() && !video.get<bool>()) && !video.is_null();
    if (!wantAudio && !wantVideo) {
        throw MediaError(QStringLiteral("TypeError"), QStringLiteral("Neither audio nor video was asked for."));
    }
    // Kept in the coroutine's frame, so mic and camera still point to live entries after the first
    // wait.
    DeviceList list = listDevices();
    const DeviceEntry* mic = nullptr;
    const DeviceEntry* camera = nullptr;
    // Every device is looked up before any is opened, so a missing one opens nothing.
    if (wantAudio) {
        bool exact = false;
        const QString wanted = deviceIdWanted(audio, exact);
        mic = findEntry(list.entries, QStringLiteral("audioinput"), wanted);
        // Unless the id was exact, the first microphone stands in for one that is gone.
        if (!mic && !exact) mic = findEntry(list.entries, QStringLiteral("audioinput"), {});
        if (!mic) throw MediaError(QStringLiteral("NotFoundError"), QStringLiteral("Requested device not found: no microphone"));
    }
    CaptureOptions cameraOptions;
    if (wantVideo) {
        camera = pickCamera(list, video);
        if (!camera) throw MediaError(QStringLiteral("NotFoundError"), QStringLiteral("Requested device not found: no camera"));
        // Done ahead of opening the microphone too, so a size that is refused throws with nothing
        // started.
        cameraOptions = videoOptions(video, 640, 480, 30);
    }
    MediaStream::Ptr stream = MediaStream::make();
    if (mic) {
        CaptureOptions o;
        o.kind = QStringLiteral("audio");
        o.echoCancellation = flagOf(audio, "echoCancellation", true);
        o.noiseSuppression = flagOf(audio, "noiseSuppression", true);
        o.gainControl = flagOf(audio, "autoGainControl", true);
        o.highPassFilter = flagOf(audio, "highPassFilter", true);
        const MediaDeviceInfo info = mic->info;
        std::shared_ptr<TrackSource> source = co_await startCapture(*mic, o);
        stream->addTrack(MediaStreamTrack::make(QStringLiteral("audio"), info.label, MediaStreamTrack::Source::microphone,
                                                info.deviceId, source));
    }
    if (camera) {
        const MediaDeviceInfo info = camera->info;
        try {
            std::shared_ptr<TrackSource> source = co_await startCapture(*camera, cameraOptions);
            stream->addTrack(MediaStreamTrack::make(QStringLiteral("video"), info.label, MediaStreamTrack::Source::camera,
                                                    info.deviceId, source));
        } catch (...) {
            // The microphone may be running by now. Dropping the stream would not end it, because
            // a capture keeps itself alive until stop().
            for (const auto& track : stream->getTracks()) track->stop();
            throw;
        }
    }
    co_return stream;
}

QCoro::Task<MediaStream::Ptr> MediaDevices::getDisplayMedia(Json constraints) {
    // Without a video key a screen is still captured, unlike in getUserMedia().
    const Json video = constraints.value("video", Json(true));
    bool fake = false;
    {
        std::lock_guard lock(settingsMutex);
        fake = fakeDevices.has_value();
    }
    // Screens never come from the device monitor: only the fake list is read here.
    DeviceList list = fake ? listDevices() : DeviceList();
    std::vector<DeviceEntry> real;
    const std::vector<DeviceEntry>* entries = &list.entries;
    if (!fake) {
        real = realScreens();
        entries = &real;
    }
    bool exact = false;
    // Only an object can name a screen; any other value leads to the first one.
    const QString wanted = video.is_object() ? deviceIdWanted(video, exact) : QString();
    const DeviceEntry* screen = findEntry(*entries, QStringLiteral("screen"), wanted);
    if (!screen && !exact) screen = findEntry(*entries, QStringLiteral("screen"), {});
    if (!screen) throw MediaError(QStringLiteral("NotFoundError"), QStringLiteral("No screen can be captured."));
    CaptureOptions o;
    o.kind = QStringLiteral("video");
    // A size of 0 keeps the screen's own size, since startCapture() then leaves width and height
    // out of the caps.
    o.width = 0;
    o.height = 0;
    o.fps = 15;
    if (video.is_object()) {
        const Json mandatory = video.value("mandatory", Json::object());
        // The rate under mandatory goes first, then the plain one, then 15: {"frameRate": 30,
        // "mandatory": {"frameRate": 5}} gives 5.
        o.fps = std::max(1, int(numberOf(mandatory, "frameRate").value_or(numberOf(video, "frameRate").value_or(15))));
    }
    // Screens have a description and no device, real and fake alike, so the device is left null.
    const DeviceEntry entry = DeviceEntry{screen->info, nullptr, screen->description, screen->geometry};
    std::shared_ptr<TrackSource> source = co_await startCapture(entry, o);
    MediaStream::Ptr stream = MediaStream::make();
    stream->addTrack(MediaStreamTrack::make(QStringLiteral("video"), entry.info.label, MediaStreamTrack::Source::screen,
                                            entry.info.deviceId, source));
    co_return stream;
}

// Opens the camera that follows the track's own in the list and gives a new track. The old track
// is left running; stopping it is up to the caller.
QCoro::Task<MediaStreamTrack::Ptr> MediaDevices::nextCamera(MediaStreamTrack::Ptr track) {
    if (!track || track->source() != MediaStreamTrack::Source::camera) {
        throw MediaError(QStringLiteral("NotFoundError"), QStringLiteral("This is no camera track."));
    }
    DeviceList list = listDevices();
    std::vector<const DeviceEntry*> cameras;
    for (const DeviceEntry& e : list.entries) {
        if (e.info.kind == QLatin1String("videoinput")) cameras.push_back(&e);
    }
    size_t at = 0;
    for (size_t i = 0; i < cameras.size(); ++i) {
        // If the track's camera is no longer listed, at stays 0 and the second camera comes next.
        if (cameras[i]->info.deviceId == track->deviceId()) at = i;
    }
    if (cameras.size() < 2) throw MediaError(QStringLiteral("NotFoundError"), QStringLiteral("There is no other camera."));
    // Wraps around: with three cameras, index 2 leads to (2 + 1) % 3, which is the first again.
    const DeviceEntry* next = cameras[(at + 1) % cameras.size()];
    CaptureOptions o;
    o.kind = QStringLiteral("video");
    const QSize size = track->frameSize();
    // The new camera is asked for the old one's size, so the picture doesn't change shape; with no
    // size known, 640 by 480 remains.
    if (!size.isEmpty()) {
        o.width = size.width();
        o.height = size.height();
    }
    const MediaDeviceInfo info = next->info;
    std::shared_ptr<TrackSource> source = co_await startCapture(*next, o);
    auto out = MediaStreamTrack::make(QStringLiteral("video"), info.label, MediaStreamTrack::Source::camera,
                                      info.deviceId, source);
    // A muted camera stays muted after the switch.
    out->setEnabled(track->enabled());
    co_return out;
}

// Takes effect at the next listing; captures already running are not touched. An empty list means
// no devices, and clearFakeDevices() brings back the real ones.
void MediaDevices::setFakeDevices(std::vector<FakeDevice> devices) {
    std::lock_guard lock(settingsMutex);
    fakeDevices = std::move(devices);
}

void MediaDevices::clearFakeDevices() {
    std::lock_guard lock(settingsMutex);
    fakeDevices.reset();
}

// Read when AudioOutput::acquire() builds an output; one that exists already keeps its sink.
void MediaDevices::setAudioSink(const QString& description) {
    std::lock_guard lock(settingsMutex);
    audioSinkDescription = description;
}

// Captures already waiting keep the limit they started with.
void MediaDevices::setStartTimeout(std::chrono::milliseconds limit) {
    std::lock_guard lock(settingsMutex);
    startTimeout = limit;
}

// Back at 0 once each started capture has been stopped; a source without a pipeline is not
// counted.
int MediaDevices::liveCaptures() { return liveCaptureCount.load(); }

// Ends the captures but leaves the tracks in the stream, where they are no longer live. A null
// stream is fine.
void stopTracks(const MediaStream::Ptr& stream) {
    if (!stream) return;
    for (const auto& track : stream->getTracks()) track->stop();
}

// The first in the order of adding; null when the stream is null or has no video.
MediaStreamTrack::Ptr firstVideoTrack(const MediaStream::Ptr& stream) {
    if (!stream) return nullptr;
    const auto videos = stream->getVideoTracks();
    return videos.empty() ? nullptr : videos.front();
}

}  // namespace rtc
