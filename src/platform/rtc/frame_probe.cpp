#include "platform/rtc/frame_probe.h"

#include <gst/gst.h>

#include <QByteArray>
#include <exception>
#include <optional>

#include "core/base/console.h"

namespace rtc {

namespace {

void freeFrameProbe(gpointer data) { delete static_cast<FrameProbe*>(data); }

// The RTP timestamp a payloader with this offset gives the buffer.
quint32 rtpTimestampOf(GstPad* pad, GstBuffer* buffer, const FrameProbe& probe) {
    GstClockTime time = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(time)) return probe.timestampOffset;
    if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        const GstClockTime running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, time);
        if (GST_CLOCK_TIME_IS_VALID(running)) time = running;
        gst_event_unref(event);
    }
    return probe.timestampOffset + quint32(gst_util_uint64_scale_int(time, probe.clockRate, GST_SECOND));
}

// Asks for a key frame upstream of the pad (an encoder, or through the depayloader the peer), at most
// once a second.
void requestKeyFrame(GstPad* pad, FrameProbe& probe) {
    const gint64 now = g_get_monotonic_time();
    if (probe.lastKeyRequest != 0 && now - probe.lastKeyRequest < G_USEC_PER_SEC) return;
    probe.lastKeyRequest = now;
    GstStructure* request = gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr);
    gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
}

// The buffer to pass on in place of `buffer` (the same one when unchanged), or null to drop it.
GstBuffer* transformBuffer(GstPad* pad, GstBuffer* buffer, FrameProbe& probe) {
    EncodedFrame frame;
    frame.kind = probe.kind;
    frame.codec = probe.codec;
    frame.ssrc = probe.ssrc;
    frame.timestamp = rtpTimestampOf(pad, buffer, probe);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return nullptr;
    frame.data = QByteArray(reinterpret_cast<const char*>(map.data), qsizetype(map.size));
    gst_buffer_unmap(buffer, &map);
    if (probe.kind == QLatin1String("video")) {
        // The first bit of a VP8 frame (the inverse key frame flag) stays readable after encryption.
        frame.keyFrame = frame.data.isEmpty() ? !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)
                                              : (quint8(frame.data[0]) & 0x01) == 0;
    }
    std::optional<QByteArray> out;
    try {
        out = probe.transform(frame);
    } catch (const std::exception& e) {
        // Nothing leaves or reaches the decoder untransformed.
        if (!probe.failed) consoleLine("rtc", QStringLiteral("a frame transform failed: %1").arg(QString::fromUtf8(e.what())));
        probe.failed = true;
        out.reset();
    }
    if (probe.kind == QLatin1String("video")) {
        // After a dropped frame the next delta frames lack their reference: they wait for a key frame,
        // which is asked for once frames pass again (of the encoder when sending, of the peer when
        // receiving). While frames keep failing a key frame would fail too.
        if (!out) {
            probe.needKeyFrame = true;
        } else if (probe.needKeyFrame && !frame.keyFrame) {
            out.reset();
            requestKeyFrame(pad, probe);
        } else {
            probe.needKeyFrame = false;
        }
    }
    if (!out) return nullptr;
    if (*out == frame.data) return buffer;
    GstBuffer* replaced = gst_buffer_new_memdup(out->constData(), gsize(out->size()));
    gst_buffer_copy_into(replaced, buffer,
                         GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS | GST_BUFFER_COPY_META),
                         0, gsize(-1));
    return replaced;
}

GstPadProbeReturn onFrame(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
    auto& probe = *static_cast<FrameProbe*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstBuffer* out = transformBuffer(pad, buffer, probe);
        if (!out) return GST_PAD_PROBE_DROP;
        if (out != buffer) {
            gst_buffer_unref(buffer);
            GST_PAD_PROBE_INFO_DATA(info) = out;
        }
        return GST_PAD_PROBE_OK;
    }
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        GstBufferList* kept = gst_buffer_list_new_sized(gst_buffer_list_length(list));
        for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            GstBuffer* buffer = gst_buffer_list_get(list, i);
            GstBuffer* out = transformBuffer(pad, buffer, probe);
            if (!out) continue;
            gst_buffer_list_add(kept, out == buffer ? gst_buffer_ref(buffer) : out);
        }
        gst_buffer_list_unref(list);
        // A dropped item is released by the pad.
        GST_PAD_PROBE_INFO_DATA(info) = kept;
        if (gst_buffer_list_length(kept) == 0) return GST_PAD_PROBE_DROP;
    }
    return GST_PAD_PROBE_OK;
}

}  // namespace

void addFrameProbe(GstElement* element, FrameProbe* probe) {
    GstPad* pad = gst_element_get_static_pad(element, "src");
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), &onFrame,
                      probe, &freeFrameProbe);
    gst_object_unref(pad);
}

}  // namespace rtc
