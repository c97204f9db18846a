/*
 * Takes the first error off a pipeline's bus without waiting and returns its text, or the
 * fallback. The filtered pop also discards other messages queued ahead of that error.
 */
#include "core/media/gst_bus.h"

QString firstBusError(GstElement* pipeline, const QString& fallback) {
    QString text = fallback;
    if (!pipeline) return text;
    GstBus* bus = gst_element_get_bus(pipeline);
    if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        if (error) {
            text = QString::fromUtf8(error->message);
            g_error_free(error);
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    return text;
}
