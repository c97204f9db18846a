/*
 * Turns an audio file into a 16 kHz mono WAV file by running a fixed GStreamer pipeline to its
 * end, and tells from an extension whether the installed elements suffice for that. `canRead`
 * looks the elements up once and keeps the table, while `convert` builds a pipeline for each call,
 * waits on its bus for the end or an error, and takes it down again. Both initialise GStreamer
 * themselves, so either can be called first.
 */
#include "core/media/gst_bus.h"

#include "core/media/audio_wav16k.h"

#include <QFile>
#include <QHash>
#include <initializer_list>

#include "core/base/console.h"
#include "platform/rtc/media_internal.h"

namespace audio_wav16k {

namespace {

// The longest wait for one conversion; a run that reaches it counts as failed.
constexpr GstClockTime kLimit = 120 * GST_SECOND;

// The fixed chain; both paths are set as properties afterwards, never written into the description.
const char* const kChain =
    "filesrc name=in ! decodebin ! audioconvert ! audioresample ! "
    "audio/x-raw,format=S16LE,rate=16000,channels=1 ! wavenc ! filesink name=out";

bool installed(const char* element) {
    GstElementFactory* factory = gst_element_factory_find(element);
    if (!factory) return false;
    // The factory lookup hands over a reference, which has to be given back here.
    gst_object_unref(factory);
    return true;
}

bool anyInstalled(std::initializer_list<const char*> elements) {
    for (const char* element : elements)
        if (installed(element)) return true;
    return false;
}

}  // namespace

bool canRead(const QString& extension) {
    // Filled by the first call and kept for the life of the process, so a plugin installed later
    // is not noticed until a restart.
    static const QHash<QString, bool> readable = [] {
        rtc::initGstreamer();
        const bool aac = installed("qtdemux") && anyInstalled({"avdec_aac", "faad", "fdkaacdec"});
        const bool rawAac = installed("aacparse") && anyInstalled({"avdec_aac", "faad", "fdkaacdec"});
        const bool opus = anyInstalled({"opusdec", "avdec_opus"});
        const bool vorbis = anyInstalled({"vorbisdec", "avdec_vorbis"});
        // The extension does not tell which codec is inside, so a decoder for either one is
        // enough.
        const bool ogg = installed("oggdemux") && (opus || vorbis);
        return QHash<QString, bool>{
            {QStringLiteral("wav"), installed("wavparse")},
            {QStringLiteral("m4a"), aac},
            {QStringLiteral("mp4"), aac},
            {QStringLiteral("aac"), rawAac},
            {QStringLiteral("ogg"), ogg},
            {QStringLiteral("oga"), ogg},
            {QStringLiteral("opus"), installed("oggdemux") && opus},
            {QStringLiteral("webm"), installed("matroskademux") && (opus || vorbis)},
            {QStringLiteral("mp3"), anyInstalled({"mpg123audiodec", "avdec_mp3", "mad"})},
            {QStringLiteral("flac"), installed("flacparse") && anyInstalled({"flacdec", "avdec_flac"})},
        };
    }();
    return readable.value(extension, false);
}

bool convert(const QString& in, const QString& out) {
    rtc::initGstreamer();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(kChain, &error);
    if (error) {
        consoleLine("transcripts", QStringLiteral("no converter: %1").arg(QString::fromUtf8(error->message)));
        g_error_free(error);
        // gst_parse_launch can return a partly built pipeline together with an error, so both are
        // released.
        if (pipeline) gst_object_unref(pipeline);
        return false;
    }
    if (!pipeline) return false;
    GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    g_object_set(source, "location", QFile::encodeName(in).constData(), nullptr);
    g_object_set(sink, "location", QFile::encodeName(out).constData(), nullptr);
    gst_object_unref(source);
    gst_object_unref(sink);

    bool written = false;
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* message =
            gst_bus_timed_pop_filtered(bus, kLimit, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        // No message means that the limit ran out, which leaves `written` false just as an error
        // does.
        written = message && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (message && !written) {
            GError* failure = nullptr;
            gst_message_parse_error(message, &failure, nullptr);
            consoleLine("transcripts", QStringLiteral("conversion failed: %1")
                                           .arg(QString::fromUtf8(failure ? failure->message : "unknown")));
            if (failure) g_error_free(failure);
        }
        if (message) gst_message_unref(message);
        gst_object_unref(bus);
    }
    // Elements must be back in the NULL state before their last reference goes. This also ends the
    // streaming and closes the output before it may be removed below.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (!written) QFile::remove(out);
    return written;
}

}  // namespace audio_wav16k
