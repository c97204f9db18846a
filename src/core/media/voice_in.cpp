// GStreamer comes first: GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include "core/media/gst_bus.h"
#include "core/media/voice_in.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "platform/rtc/media.h"
#include "platform/rtc/media_internal.h"

namespace {

QString& sourceOverride() {
    static QString source;
    return source;
}

// The lookup returns a reference of our own, which has to be given back.
bool hasFactory(const char* name) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (!factory) return false;
    gst_object_unref(factory);
    return true;
}

// The loudest channel's RMS level of a "level" message, in dB.
std::optional<double> levelOf(const GstStructure* structure) {
    // "rms" holds one value per channel in a GValueArray, a deprecated GLib type, hence the
    // silenced warnings. The structure keeps ownership of the array.
    const GValue* list = gst_structure_get_value(structure, "rms");
    if (!list) return std::nullopt;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto* array = static_cast<GValueArray*>(g_value_get_boxed(list));
    if (!array || array->n_values == 0) return std::nullopt;
    // Digital silence is minus infinity in dB; starting from -160 gives listeners a finite number
    // instead.
    double loudest = -160;
    for (guint i = 0; i < array->n_values; ++i)
        loudest = std::max(loudest, g_value_get_double(g_value_array_get_nth(array, i)));
    G_GNUC_END_IGNORE_DEPRECATIONS
    return loudest;
}

// Runs one GStreamer pipeline at a time, described as text. GStreamer works on its own threads,
// but nothing here is called from them: a 20 ms timer runs drain(), which collects samples and bus
// messages and calls the listeners on the event loop. The start methods go through build() and
// run(), and every way of ending goes through halt().
class GstVoiceIn final : public VoiceIn {
public:
    GstVoiceIn() { rtc::initGstreamer(); }
    ~GstVoiceIn() override { dispose(); }

    bool hasPermission() override {
        // A replaced source needs no device, so the device list is not consulted.
        if (!sourceOverride().isEmpty()) return true;
        // Listed afresh at every start, as calls do: a microphone plugged in after the program started
        // counts at once.
        return !rtc::MediaDevices::devicesOf(QStringLiteral("audioinput")).empty();
    }

    void startFile(const QString& path) override {
        // Either AAC encoder will do; avenc_aac is the fallback when voaacenc is not installed.
        const QString encoder = hasFactory("voaacenc") ? QStringLiteral("voaacenc bitrate=64000")
                                                       : QStringLiteral("avenc_aac bitrate=64000");
        // The level element sits before the encoder because it measures raw audio; its interval is
        // in nanoseconds, so 100000000 is 100 ms.
        build(source() +
              QStringLiteral(" ! audioconvert ! audioresample ! audio/x-raw,rate=44100,channels=2 ! "
                             "level name=level interval=100000000 post-messages=true ! audioconvert ! ") +
              encoder + QStringLiteral(" ! mp4mux ! filesink name=sink"));
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        // Set as a property rather than written into the description, where spaces or quotes in
        // the path would be parsed as syntax.
        g_object_set(sink, "location", QFile::encodeName(path).constData(), nullptr);
        gst_object_unref(sink);
        file_ = true;
        run();
    }

    void startPcm(std::function<void(QByteArray)> onChunk) override {
        // Gain control and noise suppression, no echo cancelling (nothing plays meanwhile).
        const QString cleaner = hasFactory("webrtcdsp")
                                    ? QStringLiteral(" ! webrtcdsp echo-cancel=false noise-suppression=true "
                                                     "gain-control=true")
                                    : QString();
        build(source() +
              QStringLiteral(" ! audioconvert ! audioresample ! "
                             "audio/x-raw,format=S16LE,rate=16000,channels=1,layout=interleaved") +
              cleaner + QStringLiteral(" ! appsink name=sink sync=false"));
        // This reference is kept for drain() and given back by halt().
        appsink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        // Has to be in place before run() starts the timer that delivers chunks.
        onChunk_ = std::move(onChunk);
        run();
    }

    void setLevelListener(std::function<void(double)> onLevel) override { onLevel_ = std::move(onLevel); }

    QCoro::Task<void> stop() override {
        if (!pipeline_) co_return;
        // The timer doubles as a sign of life: halt() deletes it, also from the destructor. After
        // each wait `poll` is tested first, because once it is null this object may be gone and no
        // member may be touched.
        QPointer<QTimer> poll = poll_;
        // A paused live source passes nothing on, the end of stream included.
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        // The end of stream travels through the pipeline so that the muxer can write the MP4
        // index; without it the file would not be playable. It comes back as a bus message that
        // sets ended_.
        gst_element_send_event(pipeline_, gst_event_new_eos());
        using namespace std::chrono;
        // Gives up after 5 s, so a pipeline that never reports its end cannot hold up the caller
        // for good.
        const auto until = steady_clock::now() + seconds(5);
        while (poll && pipeline_ && !ended_ && !failed_ && steady_clock::now() < until) {
            co_await QCoro::sleepFor(milliseconds(10));
            if (poll) drain();
        }
        if (poll) halt();
    }

    void pause() override {
        if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    }
    void resume() override {
        if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }

    void dispose() override {
        // Listeners go first, so nothing can reach them from here on. Calling this again is
        // harmless, as the destructor does after an explicit dispose().
        onChunk_ = nullptr;
        onLevel_ = nullptr;
        halt();
    }

private:
    static QString source() {
        return sourceOverride().isEmpty() ? QStringLiteral("pulsesrc") : sourceOverride();
    }

    void build(const QString& description) {
        halt();
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(description.toUtf8().constData(), &error);
        // gst_parse_launch() can return a partly built pipeline together with an error, so any
        // error counts as failure and the partial pipeline is released.
        if (error) {
            const QString text = QString::fromUtf8(error->message);
            g_error_free(error);
            if (pipeline_) gst_object_unref(pipeline_);
            pipeline_ = nullptr;
            throw std::runtime_error(("the recorder is not available: " + text).toStdString());
        }
    }

    void run() {
        // State changes may finish later on other threads, so the second call waits up to 5 s for
        // the outcome, blocking the caller. Only a reported failure counts; a live source that
        // gives no preroll, or a change still under way, passes.
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
            gst_element_get_state(pipeline_, nullptr, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
            // Read before halt(), which lets go of the pipeline and its bus.
            const QString text = firstBusError(pipeline_, QStringLiteral("the microphone did not start"));
            halt();
            throw std::runtime_error(text.toStdString());
        }
        poll_ = new QTimer;
        // The timer is also the connection's context, so deleting it ends the calls into `this`.
        QObject::connect(poll_, &QTimer::timeout, poll_, [this] { drain(); });
        poll_->start(20);
    }

    // Hands on what arrived: chunks, level readings, the end and failures.
    void drain() {
        if (!pipeline_) return;
        if (appsink_) {
            // A timeout of 0 returns at once when nothing is queued, so the event loop is not held
            // up.
            while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(appsink_), 0)) {
                QByteArray chunk;
                if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
                    GstMapInfo map;
                    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                        // Copies the bytes, since the mapped memory is valid only until the unmap.
                        chunk = QByteArray(reinterpret_cast<const char*>(map.data), qsizetype(map.size));
                        gst_buffer_unmap(buffer, &map);
                    }
                }
                gst_sample_unref(sample);
                if (!chunk.isEmpty() && onChunk_) onChunk_(chunk);
                // The callback may have led to halt(), which clears appsink_ too, so the loop must
                // not pull again.
                if (!pipeline_) return;
            }
        }
        GstBus* bus = gst_element_get_bus(pipeline_);
        while (GstMessage* message = gst_bus_pop(bus)) {
            switch (GST_MESSAGE_TYPE(message)) {
            case GST_MESSAGE_EOS: ended_ = true; break;
            // Only noted here; stop() reads it to end its wait early.
            case GST_MESSAGE_ERROR: failed_ = true; break;
            case GST_MESSAGE_ELEMENT: {
                const GstStructure* structure = gst_message_get_structure(message);
                if (structure && gst_structure_has_name(structure, "level") && onLevel_)
                    if (const std::optional<double> level = levelOf(structure)) onLevel_(*level);
                break;
            }
            default: break;
            }
            gst_message_unref(message);
        }
        gst_object_unref(bus);
    }

    void halt() {
        // The timer goes first so that drain() is not called on a pipeline being taken down.
        delete poll_;
        poll_ = nullptr;
        if (appsink_) gst_object_unref(appsink_);
        appsink_ = nullptr;
        if (pipeline_) {
            // GStreamer requires an element to be in the NULL state before its last reference
            // goes; this also stops the streaming threads.
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
        }
        pipeline_ = nullptr;
    }

    GstElement* pipeline_ = nullptr;
    // Set only while raw PCM is recorded; null for a file, where drain() reads just the bus.
    GstElement* appsink_ = nullptr;
    QTimer* poll_ = nullptr;
    bool file_ = false;
    bool ended_ = false;
    bool failed_ = false;
    std::function<void(QByteArray)> onChunk_;
    std::function<void(double)> onLevel_;
};

}  // namespace

// The input is made when the factory is called, so GStreamer is not initialised during static
// initialisation.
std::function<std::unique_ptr<VoiceIn>()> VoiceIn::make = [] { return VoiceIn::makeDefault(); };

std::unique_ptr<VoiceIn> VoiceIn::makeDefault() { return std::make_unique<GstVoiceIn>(); }

// Read when a pipeline is built, so a recording already under way keeps its source.
void VoiceIn::setSourceForTests(const QString& description) { sourceOverride() = description; }
