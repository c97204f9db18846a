// Takes the frames of one video track for drawing: the newest picture, its size and a count of the
// frames received. A renderer shows a stream (its first video track, or the first that joins it later)
// or one track; frames arrive on GStreamer's threads and are handed to the main thread, the newest
// replacing any not yet taken, so a slow screen never queues pictures up.
#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QMetaObject>
#include <atomic>
#include <memory>

#include "platform/rtc/media.h"

namespace rtc {

class VideoRenderer : public QObject {
    Q_OBJECT
public:
    explicit VideoRenderer(QObject* parent = nullptr);
    ~VideoRenderer() override;

    // The stream to show, or none to show nothing (the picture is cleared).
    void setStream(MediaStream::Ptr stream);
    MediaStream::Ptr stream() const { return stream_; }
    // Shows this one track (none: nothing).
    void setTrack(MediaStreamTrack::Ptr track);
    MediaStreamTrack::Ptr track() const { return track_; }

    // The newest frame taken on the main thread; null while there is none.
    QImage frame() const { return frame_; }
    QSize videoSize() const { return frame_.size(); }
    // Frames that reached this renderer since it was made (counted as they arrive, on any thread).
    quint64 framesReceived() const;

signals:
    // A new picture, or the picture was cleared.
    void frameChanged();

public:
    struct Feed;

private:
    void attach(MediaStreamTrack::Ptr track);
    void takeFrame();

    MediaStream::Ptr stream_;
    MediaStreamTrack::Ptr track_;
    std::shared_ptr<Feed> feed_;
    std::shared_ptr<TrackSource> attachedTo_;
    quint64 counted_ = 0;
    std::shared_ptr<char> alive_;
    QMetaObject::Connection streamWatch_;
    QImage frame_;
};

}  // namespace rtc
