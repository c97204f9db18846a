// A short generated video for tests that play one: a moving ball (every frame differs from the one before),
// VP8 in WebM, no sound.
#pragma once

#include <gst/gst.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

namespace test {

// The bytes of a video of `frames` frames at 10 frames a second; empty when it could not be made.
inline QByteArray makeTestVideo(int frames = 20, int width = 160, int height = 120) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip.webm"));
    const QString description =
        QStringLiteral("videotestsrc num-buffers=%1 pattern=ball ! video/x-raw,width=%2,height=%3,framerate=10/1 ! "
                       "vp8enc deadline=1 ! webmmux ! filesink location=\"%4\"")
            .arg(frames)
            .arg(width)
            .arg(height)
            .arg(path);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (error) g_error_free(error);
    if (!pipeline) return {};
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!ok) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

}  // namespace test
