// GStreamer comes first: GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <gst/gst.h>
#include <gst/app/gstappsink.h>
#include <gst/pbutils/pbutils.h>

#include "core/media/video_io.h"

#include <QCoro/QCoroThread>
#include <QCoro/QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/base/private_files.h"
#include "core/media/gst_bus.h"
#include "core/media/photo_tools.h"
#include "core/media/voice_files.h"
#include "platform/rtc/media_internal.h"

using namespace std::chrono_literals;

namespace {

// initialise() polls the pipeline every kBusStep until this much time has passed, so a video that
// never prerolls fails instead of hanging its caller.
constexpr auto kPrepareLimit = 10s;
constexpr auto kBusStep = 20ms;
// dropCopy makes at most three attempts with kCopyRetry between them, so a file that cannot be
// deleted holds its caller for about two seconds.
constexpr int kCopyTries = 3;
constexpr auto kCopyRetry = 1s;

// One description shared by the whole process. Each player reads it once, in its constructor, so a
// change affects only players built later.
QString& audioSinkOverride() {
    static QString sink;
    return sink;
}

// The newest frame, written on GStreamer's streaming thread and taken on the main thread.
struct FrameFeed {
    // Guards both fields below, which the streaming thread and the main thread touch in turn.
    std::mutex mutex;
    QImage pending;
    // True while a takeFrame() call is queued on the main thread, so at most one is waiting
    // however fast frames arrive.
    bool posted = false;
};

// The picture of a sample of BGRx frames; null when it holds none.
QImage imageOf(GstSample* sample) {
    // The buffer and the caps are borrowed from the sample, so neither is unreferenced here. The
    // returned picture has its own memory and outlives the sample.
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    if (!buffer || !caps) return {};
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int width = 0, height = 0;
    if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) return {};
    if (width <= 0 || height <= 0) return {};
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return {};
    // BGRx rows, padded to 4 bytes: the memory layout of QImage::Format_RGB32 on little-endian machines.
    const qsizetype stride = qsizetype(width) * 4;
    QImage image;
    // A buffer too short for the whole picture gives a null image rather than a read past its end.
    // A 640 by 480 frame has a stride of 2560 bytes and needs 1,228,800. The rows must be copied
    // because the mapped memory is given back just below.
    if (map.size >= gsize(stride * height)) {
        image = QImage(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y) memcpy(image.scanLine(y), map.data + y * stride, size_t(stride));
    }
    gst_buffer_unmap(buffer, &map);
    return image;
}

// A playbin over the copy: pictures as BGRx frames into an application sink, sound to the desktop.
class GstVideoPlayer final : public VideoPlayer {
public:
    // Builds the pipeline without starting it; initialise() does that. A constructor that throws
    // never reaches its destructor, so a failure after the playbin exists has to call dispose()
    // itself.
    explicit GstVideoPlayer(const QString& path) : feed_(std::make_shared<FrameFeed>()), alive_(std::make_shared<char>(0)) {
        rtc::initGstreamer();
        pipeline_ = gst_element_factory_make("playbin", nullptr);
        if (!pipeline_) throw std::runtime_error("there is no video player");
        // Turns the floating reference of a new element into one this object owns; dispose() gives
        // it back.
        gst_object_ref_sink(pipeline_);
        const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
        g_object_set(pipeline_, "uri", uri.constData(), nullptr);

        GError* error = nullptr;
        GstElement* video = gst_parse_bin_from_description(
            "videoconvert ! videoscale ! video/x-raw,format=BGRx,pixel-aspect-ratio=1/1 ! "
            "appsink name=frames sync=true max-buffers=2 drop=true",
            TRUE, &error);
        if (error) g_error_free(error);
        if (!video) {
            dispose();
            throw std::runtime_error("there is no video output");
        }
        // This lookup returns a reference of its own, dropped once the callbacks are set. The sink
        // itself lives on inside the video bin.
        GstElement* sink = gst_bin_get_by_name(GST_BIN(video), "frames");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &GstVideoPlayer::onSample;
        // The callbacks hold a reference of their own to the feed and the liveness token.
        auto* hold = new Hold{feed_, alive_, this};
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, hold, &GstVideoPlayer::freeHold);
        gst_object_unref(sink);
        g_object_set(pipeline_, "video-sink", video, nullptr);

        // When this description cannot be built, the property stays unset and playbin picks a
        // sound output itself, so missing sound does not stop the pictures.
        const QString audioText = audioSinkOverride().isEmpty() ? QStringLiteral("autoaudiosink") : audioSinkOverride();
        GstElement* audio = gst_parse_bin_from_description(audioText.toUtf8().constData(), TRUE, &error);
        if (error) g_error_free(error);
        if (audio) g_object_set(pipeline_, "audio-sink", audio, nullptr);
        // Pictures and sound; no subtitles.
        g_object_set(pipeline_, "flags", 0x1 | 0x2, nullptr);
    }
    ~GstVideoPlayer() override { dispose(); }

    // Brings the pipeline to PAUSED, where the first picture is decoded but time does not run, and
    // waits for that by polling. play() and seekTo() do nothing until this has succeeded. Failures
    // reach the awaiting caller as exceptions.
    QCoro::Task<void> initialise() override {
        if (!pipeline_) throw std::runtime_error("the player is gone");
        QPointer<GstVideoPlayer> self(this);
        if (gst_element_set_state(pipeline_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
            const QString text = firstBusError(pipeline_, QStringLiteral("this video can't play here"));
            throw std::runtime_error(text.toStdString());
        }
        const auto deadline = std::chrono::steady_clock::now() + kPrepareLimit;
        for (;;) {
            GstState state = GST_STATE_NULL;
            // The zero timeout makes this call only look at the state and return, so the calling
            // thread is never blocked. The waiting happens in the sleep below.
            const GstStateChangeReturn result = gst_element_get_state(pipeline_, &state, nullptr, 0);
            if (result == GST_STATE_CHANGE_FAILURE) {
                const QString text = firstBusError(pipeline_, QStringLiteral("this video can't play here"));
                throw std::runtime_error(text.toStdString());
            }
            if (result == GST_STATE_CHANGE_SUCCESS && state == GST_STATE_PAUSED) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the video took too long to open");
            QCoro::Task<void> step = QCoro::sleepFor(kBusStep);
            co_await step;
            // The player may be deleted or disposed of during the sleep. `self` must be tested
            // first, because reading pipeline_ through a deleted object is not allowed.
            if (!self || !pipeline_) throw std::runtime_error("the player is gone");
        }
        gint64 ns = 0;
        // Nanoseconds become milliseconds: 2,500,000,000 gives 2500. A length not known yet leaves
        // duration_ at 0 until drainBus() hears that it changed.
        if (gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &ns) && ns > 0) duration_ = ns / 1'000'000;
        initialised_ = true;
        // The bus is read by this timer, so playing() may still say true for up to about 100 ms
        // after the video has ended.
        watch_.setInterval(100);
        connect(&watch_, &QTimer::timeout, this, [this] { drainBus(); });
        watch_.start();
    }

    bool initialised() const override { return initialised_; }

    // After the natural end the pipeline stands at the last picture, so playing again has to seek
    // to the start first.
    void play() override {
        if (!pipeline_ || !initialised_) return;
        if (ended_) {
            ended_ = false;
            seekTo(0);
        }
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        playing_ = true;
    }

    // Leaves ended_ alone, so a pause at the end still lets the next play() start over.
    void pause() override {
        if (!pipeline_) return;
        gst_element_set_state(pipeline_, GST_STATE_PAUSED);
        playing_ = false;
    }

    // Negative times count as 0, and 1500 ms becomes 1,500,000,000 ns. Clearing ended_ makes
    // positionMs() ask the pipeline again and keeps the next play() from jumping back to the
    // start.
    void seekTo(qint64 ms) override {
        if (!pipeline_ || !initialised_) return;
        ended_ = false;
        gst_element_seek_simple(pipeline_, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                std::max<qint64>(0, ms) * GST_MSECOND);
    }

    bool playing() const override { return playing_; }

    qint64 positionMs() const override {
        if (!pipeline_) return 0;
        // At the end the known length is given instead of the pipeline's own answer, so a progress
        // display finishes exactly at its full width.
        if (ended_) return duration_;
        gint64 ns = 0;
        if (!gst_element_query_position(pipeline_, GST_FORMAT_TIME, &ns) || ns < 0) return 0;
        return ns / 1'000'000;
    }

    qint64 durationMs() const override { return duration_; }
    QImage frame() const override { return frame_; }

    // May be called repeatedly: once pipeline_ is null the rest is skipped. release() relies on
    // this, since the destructor calls it again. Every other method that uses the pipeline checks
    // for null first.
    void dispose() override {
        watch_.stop();
        playing_ = false;
        if (!pipeline_) return;
        // Stopping joins the streaming threads, so no frame arrives afterwards.
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
    }

private:
    // What the sink's callback works with, owned by the sink and deleted through freeHold. The
    // token is held weakly because a strong reference would make the player look alive after its
    // destruction.
    struct Hold {
        std::shared_ptr<FrameFeed> feed;
        std::weak_ptr<char> alive;
        GstVideoPlayer* owner;
    };

    static void freeHold(gpointer data) { delete static_cast<Hold*>(data); }

    // Runs on a streaming thread, so it touches only the Hold and never the player's own members.
    // A missing or unreadable sample is answered with GST_FLOW_OK, which skips that frame and lets
    // playback go on.
    static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
        auto* hold = static_cast<Hold*>(data);
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (!sample) return GST_FLOW_OK;
        QImage image = imageOf(sample);
        gst_sample_unref(sample);
        if (image.isNull()) return GST_FLOW_OK;
        bool post = false;
        {
            std::lock_guard lock(hold->feed->mutex);
            hold->feed->pending = std::move(image);
            // Only the first frame since the last takeFrame() queues a call. If three frames come
            // before the main thread gets round to it, the second and third just replace
            // `pending`, and the third is shown.
            post = !hold->feed->posted;
            hold->feed->posted = true;
        }
        if (post) {
            GstVideoPlayer* owner = hold->owner;
            std::weak_ptr<char> token = hold->alive;
            rtc::postToMain([owner, token] {
                // A queued call can outlive the player, so `owner` is used only while the token
                // still locks. This holds as long as the player is destroyed on the main thread,
                // where the call runs too; elsewhere it could vanish between the test and the use.
                if (token.lock()) owner->takeFrame();
            });
        }
        return GST_FLOW_OK;
    }

    // Taking the picture and clearing `posted` under one lock means a frame that arrives just
    // afterwards queues a new call and is not lost. The signal is sent after the lock is released,
    // so its receivers cannot hold up the streaming thread.
    void takeFrame() {
        {
            std::lock_guard lock(feed_->mutex);
            frame_ = std::move(feed_->pending);
            feed_->pending = QImage();
            feed_->posted = false;
        }
        if (!frame_.isNull()) emit frameChanged();
    }

    void drainBus() {
        if (!pipeline_) return;
        GstBus* bus = gst_element_get_bus(pipeline_);
        // Empties the bus without waiting. Each popped message belongs to this loop and is
        // unreferenced at its end, whatever its type.
        while (GstMessage* message = gst_bus_pop(bus)) {
            const GstMessageType type = GST_MESSAGE_TYPE(message);
            // Both stop playback, but only the natural end sets ended_. After an error,
            // positionMs() goes on asking the pipeline and play() does not seek to the start.
            if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) {
                // Stays on its last frame, not playing.
                ended_ = type == GST_MESSAGE_EOS;
                playing_ = false;
            } else if (type == GST_MESSAGE_DURATION_CHANGED) {
                gint64 ns = 0;
                if (gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &ns) && ns > 0) duration_ = ns / 1'000'000;
            }
            gst_message_unref(message);
        }
        gst_object_unref(bus);
    }

    GstElement* pipeline_ = nullptr;
    std::shared_ptr<FrameFeed> feed_;
    std::shared_ptr<char> alive_;
    QTimer watch_;
    QImage frame_;
    qint64 duration_ = 0;
    bool initialised_ = false;
    bool playing_ = false;
    bool ended_ = false;
};

// Keeps ASCII letters, digits, dots, underscores and hyphens, and turns every other UTF-16 unit
// into an underscore: "Trip 1/a.mov" becomes "Trip_1_a.mov". Path separators thus cannot survive,
// the length stays the same, and an empty name stays empty.
QString safeName(const QString& name) {
    QString safe = name;
    for (QChar& c : safe) {
        const bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                          c == u'.' || c == u'_' || c == u'-';
        if (!keep) c = u'_';
    }
    return safe;
}

// What a video file holds, as the discoverer tells it.
struct Probe {
    bool video = false;
    bool audio = false;
    // Stays 0 when the length is unknown; lengthMs() then answers nothing, and cut() falls back to
    // its base time limit.
    qint64 ms = 0;
    int width = 0;
    int height = 0;
};

// 64 MiB. shrink() hands back a file up to and including this size untouched when no part of it is
// asked for.
constexpr qint64 kWholeUpTo = 67'108'864;
constexpr int kCutSide = 1280;
constexpr int kStillSide = 640;
constexpr int kStillQuality = 85;

// Blocks for up to the discoverer's ten seconds, so its callers run it through onWorker. Anything
// but a clean result from the discoverer gives nothing, rather than a half-filled Probe.
std::optional<Probe> probe(const QString& path) {
    rtc::initGstreamer();
    GError* error = nullptr;
    GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, &error);
    if (error) g_error_free(error);
    if (!discoverer) return std::nullopt;
    error = nullptr;
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri.constData(), &error);
    if (error) g_error_free(error);
    std::optional<Probe> found;
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
        Probe result;
        GList* videos = gst_discoverer_info_get_video_streams(info);
        result.video = videos != nullptr;
        if (videos) {
            // Only the first video stream sets the size. linkDecoded likewise connects just one
            // picture stream, the first the decoder offers.
            auto* first = GST_DISCOVERER_VIDEO_INFO(videos->data);
            result.width = int(gst_discoverer_video_info_get_width(first));
            result.height = int(gst_discoverer_video_info_get_height(first));
        }
        gst_discoverer_stream_info_list_free(videos);
        GList* sounds = gst_discoverer_info_get_audio_streams(info);
        result.audio = sounds != nullptr;
        gst_discoverer_stream_info_list_free(sounds);
        const GstClockTime duration = gst_discoverer_info_get_duration(info);
        if (GST_CLOCK_TIME_IS_VALID(duration)) result.ms = qint64(duration / GST_MSECOND);
        found = result;
    }
    if (info) g_object_unref(info);
    g_object_unref(discoverer);
    return found;
}

// Runs the pipeline until the end of its stream (true), an error or the time limit.
bool runToEnd(GstElement* pipeline, GstClockTime limit) {
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
    GstBus* bus = gst_element_get_bus(pipeline);
    // Waits on the calling thread and discards other messages meanwhile. It returns null at the
    // time limit, which counts as a failure just like an error does.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, limit, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ended = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    return ended;
}

// The part of one decoded stream that is kept: buffers before `from` are dropped, the others moved back by
// `from`; at `to` the stream ends for what follows.
struct Window {
    // Both bounds are in nanoseconds. linkDecoded gives every linked stream its own copy, so
    // pictures and sound reach `ended` independently.
    GstClockTime from = 0;
    GstClockTime to = GST_CLOCK_TIME_NONE;
    bool ended = false;
};

// Sees each event and buffer leaving one decoded pad. With a window from 5 s to 8 s, a buffer
// stamped 4.9 s is dropped, one at 5.04 s goes on as 0.04 s, and the first one at 8 s or later
// ends the stream.
GstPadProbeReturn keepWindow(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        // The buffers are moved back by `from`, so their time runs from 0 whatever segment a seek opened.
        if (GST_EVENT_TYPE(event) == GST_EVENT_SEGMENT && window->from > 0) {
            GstSegment plain;
            gst_segment_init(&plain, GST_FORMAT_TIME);
            gst_event_unref(event);
            // The probe owns the event it is shown, so replacing it means releasing the old one
            // first and leaving the new one in its place.
            GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_segment(&plain);
        }
        return GST_PAD_PROBE_OK;
    }
    if (window->ended) return GST_PAD_PROBE_DROP;
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    // A buffer without a timestamp cannot be placed in the window and passes unchanged.
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
    if (pts < window->from) return GST_PAD_PROBE_DROP;
    if (GST_CLOCK_TIME_IS_VALID(window->to) && pts >= window->to) {
        window->ended = true;
        if (GstPad* peer = gst_pad_get_peer(pad)) {
            // Sent to the linked branch and not to the decoder, so the muxer learns that this
            // stream is complete. Once its inputs have all ended it can finish the file, which
            // lets runToEnd() return before the source has been read to its end.
            gst_pad_send_event(peer, gst_event_new_eos());
            gst_object_unref(peer);
        }
        return GST_PAD_PROBE_DROP;
    }
    if (window->from > 0) {
        // This may return a different buffer, when the old one is shared, so the probe's data must
        // be pointed at the result below.
        buffer = gst_buffer_make_writable(buffer);
        GST_BUFFER_PTS(buffer) = pts - window->from;
        const GstClockTime dts = GST_BUFFER_DTS(buffer);
        // These times are unsigned. A decoding time before the window would wrap round to a huge
        // value, so it becomes 0.
        if (GST_CLOCK_TIME_IS_VALID(dts)) GST_BUFFER_DTS(buffer) = dts > window->from ? dts - window->from : 0;
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
    }
    return GST_PAD_PROBE_OK;
}

// Where the decoder's streams go: pictures to `video`, sound to `audio` (either may be missing), each
// through a window when one is asked for.
struct Branches {
    // The decoder's callbacks get a bare pointer to this struct on the caller's stack. The
    // pipeline must therefore be set to NULL, which ends its threads, before the function that
    // owns the struct returns.
    GstElement* video = nullptr;
    GstElement* audio = nullptr;
    std::optional<Window> window;
    // Set once the decoder has shown all its streams.
    std::mutex mutex;
    // Wakes seekToWindow(). The flag below is changed and read under the mutex, so a notice given
    // before the wait begins is not missed.
    std::condition_variable shown;
    bool allPads = false;
};

void noMorePads(GstElement*, gpointer data) {
    auto* branches = static_cast<Branches*>(data);
    {
        std::lock_guard lock(branches->mutex);
        branches->allPads = true;
    }
    branches->shown.notify_all();
}

// A part that starts well into the video is reached by a seek to the key frame before it, rather than by
// decoding everything before it; the window still drops what comes before the part.
constexpr GstClockTime kSeekFrom = 2 * GST_SECOND;

// Purely a shortcut: on every early return the video is decoded from its start and keepWindow
// still picks the right part. A start at 1.5 s is below kSeekFrom and takes that slower way, while
// one at 60 s is sought.
void seekToWindow(GstElement* pipeline, Branches& branches) {
    if (!branches.window || branches.window->from < kSeekFrom) return;
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) return;
    std::unique_lock lock(branches.mutex);
    // The seek has to wait until the decoder has shown all its streams, so that they are linked
    // and have their windows by then.
    if (!branches.shown.wait_for(lock, std::chrono::seconds(10), [&] { return branches.allPads; })) return;
    // Released before the seek so that no lock is held during a call that can set the decoder's
    // threads going.
    lock.unlock();
    gst_element_seek(pipeline, 1.0, GST_FORMAT_TIME,
                     GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE),
                     GST_SEEK_TYPE_SET, gint64(branches.window->from), GST_SEEK_TYPE_NONE, -1);
}

// Called by the decoder for each stream it finds. Streams that are neither pictures nor sound, or
// that have no branch here, stay unlinked.
void linkDecoded(GstElement*, GstPad* pad, gpointer data) {
    auto* branches = static_cast<Branches*>(data);
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // A new pad may not have settled its format yet; what it could carry is then enough to tell
    // pictures from sound.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    if (!caps || gst_caps_is_empty(caps)) {
        if (caps) gst_caps_unref(caps);
        return;
    }
    const QByteArray kind = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    gst_caps_unref(caps);
    GstElement* target = kind.startsWith("video/") ? branches->video : kind.startsWith("audio/") ? branches->audio : nullptr;
    if (!target) return;
    GstPad* sink = gst_element_get_static_pad(target, "sink");
    if (!sink) return;
    // The first stream of a kind takes the branch, so a second sound track, for example, is left
    // out.
    const bool free = !gst_pad_is_linked(sink);
    if (free && gst_pad_link(pad, sink) == GST_PAD_LINK_OK && branches->window) {
        // The probe owns this copy of the window and deletes it through the function given last,
        // when the probe goes.
        gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                          &keepWindow, new Window(*branches->window),
                          [](gpointer window) { delete static_cast<Window*>(window); });
    }
    gst_object_unref(sink);
}

// TRUE turns the unlinked ends of the description into pads of the bin, named "sink" and "src",
// which linkDecoded and cut() look up. The result is null on failure and otherwise a floating
// reference that a pipeline can take over.
GstElement* bin(const char* description) {
    GError* error = nullptr;
    GstElement* made = gst_parse_bin_from_description(description, TRUE, &error);
    if (error) g_error_free(error);
    return made;
}

GstElement* decoderOf(const QString& path) {
    GstElement* source = gst_element_factory_make("uridecodebin", nullptr);
    if (!source) return nullptr;
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    g_object_set(source, "uri", uri.constData(), nullptr);
    return source;
}

// The even width and height of pictures at most kCutSide on their longer side, in proportion.
std::pair<int, int> cutSize(int width, int height) {
    if (width <= 0 || height <= 0) return {0, 0};
    const double scale = std::min(1.0, double(kCutSide) / std::max(width, height));
    auto even = [](double side) { return std::max(2, int(side / 2) * 2); };
    return {even(width * scale), even(height * scale)};
}

// Re-encodes [from, to) of the video at `path` into an MP4 at `out`; false when that failed.
bool cut(const QString& path, const Probe& what, std::optional<qint64> fromMs, std::optional<qint64> toMs,
         const QString& out) {
    rtc::initGstreamer();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = decoderOf(path);
    GstElement* mux = gst_element_factory_make("mp4mux", nullptr);
    GstElement* file = gst_element_factory_make("filesink", nullptr);
    const auto [width, height] = cutSize(what.width, what.height);
    const QByteArray pictures =
        QByteArrayLiteral("queue ! videoconvert ! videoscale ! video/x-raw,format=I420,pixel-aspect-ratio=1/1") +
        (width > 0 ? QByteArray(",width=") + QByteArray::number(width) + ",height=" + QByteArray::number(height)
                   : QByteArray()) +
        " ! openh264enc bitrate=2000000 ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! queue";
    Branches branches;
    branches.video = bin(pictures.constData());
    if (what.audio)
        branches.audio = bin("queue ! audioconvert ! audioresample ! voaacenc bitrate=128000 ! aacparse ! queue");
    bool ok = pipeline && source && mux && file && branches.video && (!what.audio || branches.audio);
    if (!ok) {
        // Nothing has joined the pipeline yet, so each element still has its floating reference.
        // Sinking and then dropping it frees the element. After gst_bin_add the pipeline owns
        // them, and releasing it is enough.
        for (GstElement* made : {source, mux, file, branches.video, branches.audio})
            if (made) gst_object_unref(gst_object_ref_sink(made));
        if (pipeline) gst_object_unref(pipeline);
        return false;
    }
    const QByteArray location = out.toLocal8Bit();
    g_object_set(file, "location", location.constData(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, branches.video, mux, file, nullptr);
    if (branches.audio) gst_bin_add(GST_BIN(pipeline), branches.audio);
    ok = gst_element_link(mux, file);
    // Joins the end of a branch to an input requested from the muxer. Both pad references are
    // dropped either way, since the elements keep their pads.
    auto toMux = [&](GstElement* branch, const char* request) {
        GstPad* from = gst_element_get_static_pad(branch, "src");
        GstPad* into = gst_element_request_pad_simple(mux, request);
        const bool linked = from && into && gst_pad_link(from, into) == GST_PAD_LINK_OK;
        if (from) gst_object_unref(from);
        if (into) gst_object_unref(into);
        return linked;
    };
    ok = ok && toMux(branches.video, "video_%u");
    if (branches.audio) ok = ok && toMux(branches.audio, "audio_%u");
    // A missing start means 0 and a missing end means no end. The window must be in place before
    // the pipeline changes state, because linkDecoded copies it as the streams appear.
    if (fromMs || toMs) {
        Window window;
        window.from = GstClockTime(std::max<qint64>(0, fromMs.value_or(0))) * GST_MSECOND;
        if (toMs) window.to = GstClockTime(std::max<qint64>(0, *toMs)) * GST_MSECOND;
        branches.window = window;
    }
    g_signal_connect(source, "pad-added", G_CALLBACK(&linkDecoded), &branches);
    g_signal_connect(source, "no-more-pads", G_CALLBACK(&noMorePads), &branches);
    if (ok) seekToWindow(pipeline, branches);
    // Two minutes plus three times the video's length: 60,000 ms gives 120 + 180 = 300 seconds.
    // With an unknown length it is the two minutes alone.
    const GstClockTime limit = (120 + 3 * std::max<qint64>(0, what.ms) / 1000) * GST_SECOND;
    ok = ok && runToEnd(pipeline, limit);
    // Needed even after runToEnd(), which returns early without stopping when the start fails.
    // When linking failed, runToEnd() was not called at all.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok && QFileInfo(out).size() > 0;
}

// Pausing decodes just enough to show one picture, which the sink hands over as its preroll. No
// sound branch is set, so linkDecoded leaves sound unlinked. The wait can take ten seconds, hence
// the worker in still().
std::optional<QByteArray> firstPicture(const QString& path) {
    rtc::initGstreamer();
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = decoderOf(path);
    Branches branches;
    branches.video = bin("videoconvert ! videoscale ! video/x-raw,format=BGRx,pixel-aspect-ratio=1/1 ! "
                         "appsink name=still max-buffers=1 sync=false");
    if (!pipeline || !source || !branches.video) {
        for (GstElement* made : {source, branches.video})
            if (made) gst_object_unref(gst_object_ref_sink(made));
        if (pipeline) gst_object_unref(pipeline);
        return std::nullopt;
    }
    gst_bin_add_many(GST_BIN(pipeline), source, branches.video, nullptr);
    g_signal_connect(source, "pad-added", G_CALLBACK(&linkDecoded), &branches);
    std::optional<QByteArray> jpeg;
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE) {
        GstElement* sink = gst_bin_get_by_name(GST_BIN(branches.video), "still");
        if (GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), 10 * GST_SECOND)) {
            const QImage picture = imageOf(sample);
            gst_sample_unref(sample);
            if (!picture.isNull()) jpeg = photo_tools::jpegWithin(picture, kStillSide, kStillQuality);
        }
        gst_object_unref(sink);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return jpeg;
}

// Runs `work` on a short-lived thread of its own and answers what it gave.
template <typename T, typename Work>
QCoro::Task<T> onWorker(Work work) {
    T result{};
    // The thread writes straight into this coroutine's `result`, which needs no lock because it is
    // read only after the thread has finished. `work` is copied into the thread, so it should
    // capture by value.
    std::unique_ptr<QThread> worker(QThread::create([&result, work] { result = work(); }));
    worker->start();
    co_await qCoro(worker.get()).waitForFinished();
    co_return result;
}

}  // namespace

namespace video_io {

// Writes the bytes to a private file, since the player opens a path and not memory. The caller
// must still await initialise() before playing, and hand the player to release() so that the file
// is deleted.
std::unique_ptr<VideoPlayer> controllerFor(const QByteArray& bytes, const QString& name, bool mix) {
    // Sound on the desktop is always mixed with other programs'; there is no session to ask for.
    (void)mix;
    const QString safe = safeName(name.isEmpty() ? QStringLiteral("video.mp4") : name);
    // "Trip 1.mov" gives the stem "Trip_1" and the extension "mov". "clip." keeps "clip" and gets
    // "mp4", while ".mov" has its only dot in front, so it is all stem and also gets "mp4".
    const qsizetype dot = safe.lastIndexOf(u'.');
    const QString stem = dot > 0 ? safe.left(dot) : safe;
    const QString extension = dot > 0 && dot + 1 < safe.size() ? safe.mid(dot + 1) : QStringLiteral("mp4");
    const QString path = voice_files::newFile(QStringLiteral("play-"), stem, extension);
    if (path.isEmpty()) throw std::runtime_error("there is no private folder to play from");
    if (!private_files::writeWhole(path, bytes)) {
        // A failed write may leave part of the file behind, and with no player to carry its path
        // nothing else would remove it.
        QFile::remove(path);
        throw std::runtime_error("the video could not be written");
    }
    std::unique_ptr<VideoPlayer> player;
    try {
        player = std::make_unique<GstVideoPlayer>(path);
    } catch (...) {
        QFile::remove(path);
        throw;
    }
    player->setCopyPath(path);
    return player;
}

// A file that is already gone counts as done. After the last failed attempt it gives up without
// telling the caller.
QCoro::Task<void> dropCopy(QString copyPath) {
    if (copyPath.isEmpty()) co_return;
    for (int attempt = 0; attempt < kCopyTries; ++attempt) {
        if (!QFileInfo::exists(copyPath) || QFile::remove(copyPath)) co_return;
        if (attempt + 1 < kCopyTries) {
            QCoro::Task<void> pause = QCoro::sleepFor(kCopyRetry);
            co_await pause;
        }
    }
}

QCoro::Task<void> release(std::unique_ptr<VideoPlayer> player) {
    if (!player) co_return;
    // Read now because the player is gone by the time the file is deleted. That order matters too:
    // the pipeline must have let go of the file first.
    const QString copy = player->copyPath();
    // Failures while stopping are swallowed, so the player is still destroyed and its copy still
    // removed.
    try {
        player->pause();
    } catch (...) {
    }
    try {
        player->dispose();
    } catch (...) {
    }
    player.reset();
    QCoro::Task<void> removing = dropCopy(copy);
    co_await removing;
}

// Looks up every element that cut() builds from, once per process; the answer is kept, so plugins
// installed later count only after a restart.
bool canCut() {
    static const bool can = [] {
        rtc::initGstreamer();
        for (const char* name : {"uridecodebin", "videoconvert", "videoscale", "openh264enc", "h264parse", "audioconvert",
                                 "audioresample", "voaacenc", "aacparse", "mp4mux", "filesink", "queue"}) {
            GstElementFactory* factory = gst_element_factory_find(name);
            if (!factory) return false;
            gst_object_unref(factory);
        }
        return true;
    }();
    return can;
}

// Answers the path to send: a new file when the work succeeded, else the input path itself, so
// failure is not reported separately. Asking for a part always tries a cut, even for a small file.
// A new file belongs to the caller.
QCoro::Task<QString> shrink(QString path, std::optional<qint64> fromMs, std::optional<qint64> toMs) {
    const bool part = fromMs.has_value() || toMs.has_value();
    if (!part && QFileInfo(path).size() <= kWholeUpTo) co_return path;
    if (!canCut()) co_return path;
    const QString stem = QFileInfo(path).completeBaseName();
    const QString out = voice_files::newFile(QStringLiteral("cut-"), safeName(stem), QStringLiteral("mp4"));
    if (out.isEmpty()) co_return path;
    QCoro::Task<bool> cutting = onWorker<bool>([path, fromMs, toMs, out] {
        const std::optional<Probe> what = probe(path);
        // A file that cannot be probed or has no pictures is never cut, and shrink() gives back
        // the original.
        return what && what->video && cut(path, *what, fromMs, toMs, out);
    });
    const bool made = co_await cutting;
    if (made) co_return out;
    QFile::remove(out);
    co_return path;
}

QCoro::Task<std::optional<QByteArray>> still(QString path) {
    QCoro::Task<std::optional<QByteArray>> taking = onWorker<std::optional<QByteArray>>([path] { return firstPicture(path); });
    co_return co_await taking;
}

QCoro::Task<std::optional<qint64>> lengthMs(QString path) {
    QCoro::Task<std::optional<qint64>> measuring = onWorker<std::optional<qint64>>([path]() -> std::optional<qint64> {
        const std::optional<Probe> what = probe(path);
        // A length of 0 stands for unknown in Probe, so it becomes no answer rather than a video
        // of no length.
        if (!what || what->ms <= 0) return std::nullopt;
        return what->ms;
    });
    co_return co_await measuring;
}

// Equal paths mean that shrink() changed nothing, so the name stays. Otherwise the content is now
// MP4 and only the last extension is replaced: "a.b.mov" becomes "a.b.mp4", and ".mov" becomes
// ".mov.mp4".
QString sentName(const QString& name, const QString& inputPath, const QString& resultPath) {
    if (resultPath == inputPath) return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    return (dot > 0 ? name.left(dot) : name) + QStringLiteral(".mp4");
}

// Must be called before the player is made. An empty description brings back the automatic sound
// output.
void setAudioSinkForTests(const QString& description) { audioSinkOverride() = description; }

}  // namespace video_io
