// Frame transforms on the media path of a peer connection: a probe on the source pad of a sender's encoder
// or a receiver's depayloader passes each encoded frame through the transform before it goes on.
#pragma once

#include <QString>

#include "platform/rtc/peer_connection.h"

typedef struct _GstElement GstElement;

namespace rtc {

// One sender's or receiver's transform on a pad of its chain, with what the frames it sees are.
struct FrameProbe {
    FrameTransform transform;
    QString kind;
    QString codec;
    quint32 ssrc = 0;
    quint32 timestampOffset = 0;
    int clockRate = 90000;
    // Video: a frame was dropped, so delta frames wait for the next key frame (a decoder given a delta
    // frame without its references fails, and may stop the stream).
    bool needKeyFrame = false;
    qint64 lastKeyRequest = 0;  // monotonic µs
    bool failed = false;        // the transform threw once (logged once)
};

// Passes every frame leaving `element` through the probe's transform; the pad owns the probe from then on.
void addFrameProbe(GstElement* element, FrameProbe* probe);

}  // namespace rtc
