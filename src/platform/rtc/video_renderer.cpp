// GStreamer comes first: GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <gst/gst.h>

#include "platform/rtc/video_renderer.h"

#include <mutex>

#include "platform/rtc/media_internal.h"

namespace rtc {

// The consumer on the track: keeps the newest picture and asks the main thread to take it.
struct VideoRenderer::Feed : FrameConsumer {
    std::mutex mutex;
    QImage pending;
    bool posted = false;
    std::atomic<quint64> frames{0};
    VideoRenderer* owner = nullptr;  // read on the main thread only, while `alive` holds
    std::weak_ptr<char> alive;

    void push(GstSample* sample) override {
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        GstCaps* caps = gst_sample_get_caps(sample);
        if (!buffer || !caps) return;
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        int width = 0, height = 0;
        if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height)) return;
        if (width <= 0 || height <= 0) return;
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
        // BGRx rows, padded to 4 bytes: the memory layout of QImage::Format_RGB32 on little-endian machines.
        const qsizetype stride = qsizetype(width) * 4;
        if (map.size < gsize(stride * height)) {
            gst_buffer_unmap(buffer, &map);
            return;
        }
        QImage image(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y) memcpy(image.scanLine(y), map.data + y * stride, size_t(stride));
        gst_buffer_unmap(buffer, &map);
        ++frames;
        bool post = false;
        {
            std::lock_guard lock(mutex);
            pending = std::move(image);
            post = !posted;
            posted = true;
        }
        if (post) {
            VideoRenderer* target = owner;
            std::weak_ptr<char> token = alive;
            Feed* self = this;
            // The renderer owns its feed: while the renderer lives and still has this feed, both exist.
            postToMain([target, token, self] {
                if (token.lock() && target->feed_.get() == self) target->takeFrame();
            });
        }
    }
};

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent), alive_(std::make_shared<char>(0)) {}

VideoRenderer::~VideoRenderer() { attach(nullptr); }

quint64 VideoRenderer::framesReceived() const { return counted_ + (feed_ ? feed_->frames.load() : 0); }

void VideoRenderer::setStream(MediaStream::Ptr stream) {
    disconnect(streamWatch_);
    stream_ = std::move(stream);
    track_.reset();
    MediaStreamTrack::Ptr video;
    if (stream_) {
        const auto tracks = stream_->getVideoTracks();
        if (!tracks.empty()) video = tracks.front();
        streamWatch_ = connect(stream_.get(), &MediaStream::trackAdded, this, [this](const MediaStreamTrack::Ptr& t) {
            if (!track_ && t->kind() == QLatin1String("video")) {
                track_ = t;
                attach(t);
            }
        });
    }
    track_ = video;
    attach(video);
}

void VideoRenderer::setTrack(MediaStreamTrack::Ptr track) {
    disconnect(streamWatch_);
    stream_.reset();
    track_ = std::move(track);
    attach(track_);
}

void VideoRenderer::attach(MediaStreamTrack::Ptr track) {
    if (feed_) {
        counted_ += feed_->frames.load();
        if (attachedTo_) attachedTo_->detach(feed_.get());
        feed_.reset();
        attachedTo_.reset();
    }
    if (!frame_.isNull()) {
        frame_ = QImage();
        emit frameChanged();
    }
    if (!track) return;
    feed_ = std::make_shared<Feed>();
    feed_->owner = this;
    feed_->alive = alive_;
    attachedTo_ = track->frameSource();
    attachedTo_->attach(feed_);
}

void VideoRenderer::takeFrame() {
    if (!feed_) return;
    {
        std::lock_guard lock(feed_->mutex);
        frame_ = std::move(feed_->pending);
        feed_->pending = QImage();
        feed_->posted = false;
    }
    if (!frame_.isNull()) emit frameChanged();
}

}  // namespace rtc
