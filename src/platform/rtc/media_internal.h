// The frame plumbing shared by capture, peer connections and renderers. Frames travel on GStreamer's
// streaming threads: a source hands each sample to every attached consumer, which must not block.
#pragma once

#include <gst/gst.h>

#include <QSize>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace rtc {

// Raw formats every track delivers.
inline constexpr const char* kVideoRawCaps = "video/x-raw,format=BGRx,pixel-aspect-ratio=1/1";
inline constexpr const char* kAudioRawCaps = "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1";
// The name of the echo probe that the microphone's echo canceller listens to.
inline constexpr const char* kEchoProbeName = "quilvaret-echo-probe";

void initGstreamer();

class FrameConsumer {
public:
    virtual ~FrameConsumer() = default;
    // Called on a streaming thread; must not block.
    virtual void push(GstSample* sample) = 0;
    // The source has ended (stopped, failed or its connection closed).
    virtual void ended() {}
};

struct TrackSource {
    explicit TrackSource(QString kind) : kind(std::move(kind)) {}
    ~TrackSource();

    const QString kind;
    std::atomic<bool> enabled{true};
    std::atomic<bool> isLive{true};
    std::atomic<quint64> frames{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
    std::atomic<double> frameRate{0};

    void attach(const std::shared_ptr<FrameConsumer>& consumer);
    void detach(const FrameConsumer* consumer);
    // Hands a sample to the consumers (any thread).
    void deliver(GstSample* sample);
    // Ends the source: its capture pipeline (when it has one) stops, the consumers are told.
    void stop();

    // A local capture pipeline that this source owns; set once before the source is shared.
    GstElement* pipeline = nullptr;
    // Anything the source keeps alive while it lives (the audio output for a microphone).
    std::shared_ptr<void> keep;

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FrameConsumer>> consumers_;
};

// Plays remote audio: one process-wide mixer whose output passes the echo probe on its way to the
// speaker. Shared by every remote audio track and every microphone with echo cancellation; it stops when
// the last user lets go.
class AudioOutput {
public:
    static std::shared_ptr<AudioOutput> acquire();
    ~AudioOutput();

    // A consumer that plays what it is given until it is destroyed.
    std::shared_ptr<FrameConsumer> input();

    struct Input;

private:
    AudioOutput() = default;
    GstElement* pipeline_ = nullptr;
    GstElement* mixer_ = nullptr;
};

// A consumer on an appsrc of another pipeline: the frames are stamped anew with that pipeline's clock.
class AppSrcFeed : public FrameConsumer {
public:
    explicit AppSrcFeed(GstElement* appsrc);  // takes a reference
    ~AppSrcFeed() override;
    void push(GstSample* sample) override;
    std::atomic<quint64> pushed{0};

private:
    GstElement* appsrc_;
};

// An appsrc that takes frames in `caps`, live, timestamped on arrival, dropping the oldest when its
// pipeline falls behind.
GstElement* makeFeedSource(const char* caps);

// Runs on the main thread's event loop (from any thread).
void postToMain(std::function<void()> work);

}  // namespace rtc
