/*
 * Splits each incoming VP8 frame into RTP packets by byte count alone, as a GStreamer element
 * derived from the RTP base payloader. makeVp8FramePayloader registers the element type on its
 * first call and creates an instance; from then on the base class drives it, calling setCaps when
 * the input format is set and handleBuffer for each frame. handleBuffer sends a frame's packets
 * downstream as one list. The picture id is the sole state this element adds, carried from one
 * frame to the next.
 */
#include <gst/gst.h>
#include <gst/rtp/rtp.h>

#include "platform/rtc/vp8_payloader.h"

#include "platform/rtc/media_internal.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

namespace rtc {

namespace {

// The payload descriptor: X, I, and the two bytes of a 15-bit picture id.
constexpr guint kDescriptorBytes = 4;

struct FramePayloader {
    // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
    // parent, and the casts below rely on that.
    GstRTPBasePayload parent;
    guint16 pictureId;
};

struct FramePayloaderClass {
    GstRTPBasePayloadClass parentClass;
};

GstStaticPadTemplate sinkTemplate =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-vp8"));

GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("application/x-rtp, media = (string) video, payload = (int) [ 96, 127 ], "
                    "clock-rate = (int) 90000, encoding-name = (string) VP8"));

gboolean setCaps(GstRTPBasePayload* payload, GstCaps*) {
    gst_rtp_base_payload_set_options(payload, "video", TRUE, "VP8", 90000);
    return gst_rtp_base_payload_set_outcaps(payload, nullptr);
}

// Owns the input buffer, so each return path unmaps it if mapped and unreferences it once.
GstFlowReturn handleBuffer(GstRTPBasePayload* payload, GstBuffer* buffer) {
    auto* self = reinterpret_cast<FramePayloader*>(payload);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    if (map.size == 0) {
        // An empty frame has nothing to send.
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
        return GST_FLOW_OK;
    }
    const guint room = gst_rtp_buffer_calc_payload_len(GST_RTP_BASE_PAYLOAD_MTU(payload), 0, 0);
    // With an MTU of 1400 the 12-byte RTP header leaves room for 1388, so a chunk is 1384 bytes
    // and a 3000-byte frame becomes packets of 1384, 1384 and 232. The fallback of 1 keeps the
    // loop advancing when the MTU barely fits the descriptor.
    const gsize chunk = room > kDescriptorBytes ? room - kDescriptorBytes : 1;
    const guint16 pictureId = self->pictureId;
    // Wraps within 15 bits: 32767 is followed by 0. Empty frames returned earlier and use up no
    // id.
    self->pictureId = guint16((pictureId + 1) & 0x7fff);

    GstBufferList* list = gst_buffer_list_new_sized(guint((map.size + chunk - 1) / chunk));
    for (gsize offset = 0; offset < map.size; offset += chunk) {
        const gsize length = std::min(chunk, map.size - offset);
        const bool first = offset == 0;
        const bool last = offset + length == map.size;
        GstBuffer* out = gst_rtp_base_payload_allocate_output_buffer(payload, guint(kDescriptorBytes + length), 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(out, GST_MAP_WRITE, &rtp)) {
            gst_buffer_unref(out);
            gst_buffer_list_unref(list);
            gst_buffer_unmap(buffer, &map);
            gst_buffer_unref(buffer);
            return GST_FLOW_ERROR;
        }
        auto* bytes = static_cast<guint8*>(gst_rtp_buffer_get_payload(&rtp));
        bytes[0] = guint8(0x80 | (first ? 0x10 : 0x00));  // X, S on a frame's first packet, partition 0
        bytes[1] = 0x80;                                   // I: a picture id follows
        // Picture id 0x1234 is written as 0x92, 0x34.
        bytes[2] = guint8(0x80 | ((pictureId >> 8) & 0x7f));  // M: 15 bits
        bytes[3] = guint8(pictureId & 0xff);
        std::memcpy(bytes + kDescriptorBytes, map.data + offset, length);
        gst_rtp_buffer_set_marker(&rtp, last);
        gst_rtp_buffer_unmap(&rtp);
        // The base class derives the RTP timestamp from the PTS, so all packets of a frame carry
        // the same one.
        GST_BUFFER_PTS(out) = GST_BUFFER_PTS(buffer);
        GST_BUFFER_DTS(out) = GST_BUFFER_DTS(buffer);
        // Only the first packet of a key frame stays unflagged, marking the one point where
        // decoding can start.
        if (!first || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
            GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DELTA_UNIT);
        }
        // The list takes over the packet, so dropping the list on a later failure frees it too.
        gst_buffer_list_add(list, out);
    }
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return gst_rtp_base_payload_push_list(payload, list);
}

void classInit(gpointer klass, gpointer) {
    auto* element = GST_ELEMENT_CLASS(klass);
    gst_element_class_add_static_pad_template(element, &sinkTemplate);
    gst_element_class_add_static_pad_template(element, &srcTemplate);
    gst_element_class_set_static_metadata(element, "VP8 frame payloader", "Codec/Payloader/Network/RTP",
                                          "Packetizes whole VP8 frames without parsing them", "Quilvaret");
    auto* base = GST_RTP_BASE_PAYLOAD_CLASS(klass);
    base->set_caps = &setCaps;
    base->handle_buffer = &handleBuffer;
}

void instanceInit(GTypeInstance* instance, gpointer) {
    // A random start, as a payloader that joins a running stream would have.
    std::random_device random;
    reinterpret_cast<FramePayloader*>(instance)->pictureId = guint16(random() & 0x7fff);
}

GType framePayloaderType() {
    // A type name can be registered once per process; the static local ensures that, even with
    // concurrent callers.
    static const GType type = [] {
        GTypeInfo info{};
        info.class_size = sizeof(FramePayloaderClass);
        info.class_init = &classInit;
        info.instance_size = sizeof(FramePayloader);
        info.instance_init = &instanceInit;
        return g_type_register_static(GST_TYPE_RTP_BASE_PAYLOAD, "QuilvaretVp8FramePay", &info, GTypeFlags(0));
    }();
    return type;
}

}  // namespace

GstElement* makeVp8FramePayloader() {
    initGstreamer();
    static std::once_flag registered;
    std::call_once(registered, [] {
        // Rank none keeps automatic element selection from picking this payloader; it has to be
        // requested by name.
        gst_element_register(nullptr, kVp8FramePayloaderName, GST_RANK_NONE, framePayloaderType());
    });
    return gst_element_factory_make(kVp8FramePayloaderName, nullptr);
}

}  // namespace rtc
