// An RTP payloader for VP8 frames that it never reads: every frame is cut into MTU-sized packets as it
// stands. GStreamer's own VP8 payloader parses the first partition to find partition boundaries, which
// fails on a frame whose body is encrypted; this one only needs the frame's length.
//
// Each packet carries the VP8 payload descriptor with an extension and a 15-bit picture id (X = 1,
// I = 1, M = 1); the first packet of a frame has S = 1, every packet partition index 0, and the last
// packet of a frame has the RTP marker set. The picture id grows by one per frame. The element takes
// the usual payloader properties ("pt", "ssrc", "mtu", "timestamp-offset", "stats").
#pragma once

typedef struct _GstElement GstElement;

namespace rtc {

// The element's factory name, registered with GStreamer by makeVp8FramePayloader.
inline constexpr const char* kVp8FramePayloaderName = "quilvaretvp8pay";

// A new payloader (a floating reference), or null when GStreamer's RTP library is missing.
GstElement* makeVp8FramePayloader();

}  // namespace rtc
