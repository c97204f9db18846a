// Generated videos for tests that play or cut one: a moving ball (every frame differs from the one before),
// VP8 in WebM, with or without a test tone in Opus.
#pragma once

#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <optional>

namespace test {

// Runs the pipeline to its end; false on an error, after two minutes, or when it does not parse.
inline bool runPipeline(const QString& description) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
    if (error) g_error_free(error);
    if (!pipeline) return false;
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                     GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    return ok;
}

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
    if (!runPipeline(description)) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Writes a video of `seconds` at 10 frames a second, 160 × 120, with a tone when `sound`, to `path`; false
// when it could not be made.
inline bool writeTestVideo(const QString& path, int seconds, bool sound) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    QString description =
        QStringLiteral("videotestsrc num-buffers=%1 pattern=ball ! video/x-raw,width=160,height=120,framerate=10/1 ! "
                       "vp8enc deadline=1 ! queue ! webmmux name=mux ! filesink location=\"%2\"")
            .arg(seconds * 10)
            .arg(path);
    if (sound)
        description += QStringLiteral(" audiotestsrc num-buffers=%1 samplesperbuffer=4800 ! audio/x-raw,rate=48000,channels=1 ! "
                                      "audioconvert ! opusenc ! queue ! mux.")
                           .arg(seconds * 10);
    return runPipeline(description) && QFile(path).size() > 0;
}

// What the discoverer finds in a video file: its length in milliseconds and whether it has sound; none when
// it is no video.
struct Found {
    qint64 ms = 0;
    bool sound = false;
};
inline std::optional<Found> discover(const QString& path) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GstDiscoverer* discoverer = gst_discoverer_new(10 * GST_SECOND, nullptr);
    if (!discoverer) return std::nullopt;
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    GstDiscovererInfo* info = gst_discoverer_discover_uri(discoverer, uri.constData(), nullptr);
    std::optional<Found> found;
    if (info && gst_discoverer_info_get_result(info) == GST_DISCOVERER_OK) {
        GList* videos = gst_discoverer_info_get_video_streams(info);
        GList* sounds = gst_discoverer_info_get_audio_streams(info);
        if (videos) found = Found{qint64(gst_discoverer_info_get_duration(info) / GST_MSECOND), sounds != nullptr};
        gst_discoverer_stream_info_list_free(videos);
        gst_discoverer_stream_info_list_free(sounds);
    }
    if (info) g_object_unref(info);
    g_object_unref(discoverer);
    return found;
}

}  // namespace test
