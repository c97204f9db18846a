// GStreamer comes first: GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <gst/gst.h>
#include <gst/app/gstappsink.h>

#include "core/media/video_io.h"

#include <QCoro/QCoroTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/base/private_files.h"
#include "core/media/gst_bus.h"
#include "core/media/voice_files.h"
#include "platform/rtc/media_internal.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kPrepareLimit = 10s;
constexpr auto kBusStep = 20ms;
constexpr int kCopyTries = 3;
constexpr auto kCopyRetry = 1s;

QString& audioSinkOverride() {
    static QString sink;
    return sink;
}

// The newest frame, written on GStreamer's streaming thread and taken on the main thread.
struct FrameFeed {
    std::mutex mutex;
    QImage pending;
    bool posted = false;
};

// A playbin over the copy: pictures as BGRx frames into an application sink, sound to the desktop.
class GstVideoPlayer final : public VideoPlayer {
public:
    explicit GstVideoPlayer(const QString& path) : feed_(std::make_shared<FrameFeed>()), alive_(std::make_shared<char>(0)) {
        rtc::initGstreamer();
        pipeline_ = gst_element_factory_make("playbin", nullptr);
        if (!pipeline_) throw std::runtime_error("there is no video player");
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
        GstElement* sink = gst_bin_get_by_name(GST_BIN(video), "frames");
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &GstVideoPlayer::onSample;
        // The callbacks hold a reference of their own to the feed and the liveness token.
        auto* hold = new Hold{feed_, alive_, this};
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, hold, &GstVideoPlayer::freeHold);
        gst_object_unref(sink);
        g_object_set(pipeline_, "video-sink", video, nullptr);

        const QString audioText = audioSinkOverride().isEmpty() ? QStringLiteral("autoaudiosink") : audioSinkOverride();
        GstElement* audio = gst_parse_bin_from_description(audioText.toUtf8().constData(), TRUE, &error);
        if (error) g_error_free(error);
        if (audio) g_object_set(pipeline_, "audio-sink", audio, nullptr);
        // Pictures and sound; no subtitles.
        g_object_set(pipeline_, "flags", 0x1 | 0x2, nullptr);
    }
    ~GstVideoPlayer() override { dispose(); }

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
            const GstStateChangeReturn result = gst_element_get_state(pipeline_, &state, nullptr, 0);
            if (result == GST_STATE_CHANGE_FAILURE) {
                const QString text = firstBusError(pipeline_, QStringLiteral("this video can't play here"));
                throw std::runtime_error(text.toStdString());
            }
            if (result == GST_STATE_CHANGE_SUCCESS && state == GST_STATE_PAUSED) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the video took too long to open");
            QCoro::Task<void> step = QCoro::sleepFor(kBusStep);
            co_await step;
            if (!self || !pipeline_) throw std::runtime_error("the player is gone");
        }
        gint64 ns = 0;
        if (gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &ns) && ns > 0) duration_ = ns / 1'000'000;
        initialised_ = true;
        watch_.setInterval(100);
        connect(&watch_, &QTimer::timeout, this, [this] { drainBus(); });
        watch_.start();
    }

    bool initialised() const override { return initialised_; }

    void play() override {
        if (!pipeline_ || !initialised_) return;
        if (ended_) {
            ended_ = false;
            seekTo(0);
        }
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        playing_ = true;
    }

    void pause() override {
        if (!pipeline_) return;
        gst_element_set_state(pipeline_, GST_STATE_PAUSED);
        playing_ = false;
    }

    void seekTo(qint64 ms) override {
        if (!pipeline_ || !initialised_) return;
        ended_ = false;
        gst_element_seek_simple(pipeline_, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                std::max<qint64>(0, ms) * GST_MSECOND);
    }

    bool playing() const override { return playing_; }

    qint64 positionMs() const override {
        if (!pipeline_) return 0;
        if (ended_) return duration_;
        gint64 ns = 0;
        if (!gst_element_query_position(pipeline_, GST_FORMAT_TIME, &ns) || ns < 0) return 0;
        return ns / 1'000'000;
    }

    qint64 durationMs() const override { return duration_; }
    QImage frame() const override { return frame_; }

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
    struct Hold {
        std::shared_ptr<FrameFeed> feed;
        std::weak_ptr<char> alive;
        GstVideoPlayer* owner;
    };

    static void freeHold(gpointer data) { delete static_cast<Hold*>(data); }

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
            post = !hold->feed->posted;
            hold->feed->posted = true;
        }
        if (post) {
            GstVideoPlayer* owner = hold->owner;
            std::weak_ptr<char> token = hold->alive;
            rtc::postToMain([owner, token] {
                if (token.lock()) owner->takeFrame();
            });
        }
        return GST_FLOW_OK;
    }

    static QImage imageOf(GstSample* sample) {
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
        if (map.size >= gsize(stride * height)) {
            image = QImage(width, height, QImage::Format_RGB32);
            for (int y = 0; y < height; ++y) memcpy(image.scanLine(y), map.data + y * stride, size_t(stride));
        }
        gst_buffer_unmap(buffer, &map);
        return image;
    }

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
        while (GstMessage* message = gst_bus_pop(bus)) {
            const GstMessageType type = GST_MESSAGE_TYPE(message);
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

QString safeName(const QString& name) {
    QString safe = name;
    for (QChar& c : safe) {
        const bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                          c == u'.' || c == u'_' || c == u'-';
        if (!keep) c = u'_';
    }
    return safe;
}

}  // namespace

namespace video_io {

std::unique_ptr<VideoPlayer> controllerFor(const QByteArray& bytes, const QString& name, bool mix) {
    // Sound on the desktop is always mixed with other programs'; there is no session to ask for.
    (void)mix;
    const QString safe = safeName(name.isEmpty() ? QStringLiteral("video.mp4") : name);
    const qsizetype dot = safe.lastIndexOf(u'.');
    const QString stem = dot > 0 ? safe.left(dot) : safe;
    const QString extension = dot > 0 && dot + 1 < safe.size() ? safe.mid(dot + 1) : QStringLiteral("mp4");
    const QString path = voice_files::newFile(QStringLiteral("play-"), stem, extension);
    if (path.isEmpty()) throw std::runtime_error("there is no private folder to play from");
    if (!private_files::writeWhole(path, bytes)) {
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
    const QString copy = player->copyPath();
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

void setAudioSinkForTests(const QString& description) { audioSinkOverride() = description; }

}  // namespace video_io
