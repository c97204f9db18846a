// GStreamer comes first: GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <gst/gst.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <stdexcept>

#include "core/base/private_files.h"
#include "core/media/gst_bus.h"
#include "core/media/voice_files.h"
#include "core/media/voice_player.h"
#include "platform/rtc/media_internal.h"

using namespace std::chrono;

namespace {

// start() reads this for each new pipeline, so a change takes effect with the next note and not
// the one playing.
QString& sinkOverride() {
    static QString sink;
    return sink;
}

// A copy of the note in the private folder played by a playbin; position every 100 ms, the length once
// known, and the end.
class GstAudioOut final : public AudioOut {
public:
    GstAudioOut() {
        rtc::initGstreamer();
        poll_ = new QTimer(this);
        poll_->setInterval(100);
        connect(poll_, &QTimer::timeout, this, &GstAudioOut::drain);
    }
    ~GstAudioOut() override { stop(); }

    // Stops the previous note first, which also deletes its copy, then writes the new bytes to a
    // fresh file and starts that.
    void play(QByteArray bytes, QString extension) override {
        stop();
        const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch() * 1000);
        const QString path = voice_files::newFile(QStringLiteral("play-"), stamp, extension);
        if (path.isEmpty()) throw std::runtime_error("there is no private folder to play from");
        // Set before the write, so that a partly written file is still removed by the next stop()
        // or the destructor.
        path_ = path;
        if (!private_files::writeWhole(path, bytes)) throw std::runtime_error("the note could not be written");
        start(path);
    }

    // After stop() path_ is empty and stays so here, which is why the caller's file is not deleted
    // when playback stops.
    void playFile(const QString& path) override {
        stop();
        start(path);
    }

private:
    void start(const QString& path) {
        pipeline_ = gst_element_factory_make("playbin", nullptr);
        if (!pipeline_) throw std::runtime_error("there is no audio player");
        // A new element carries a floating reference; sinking it makes this object the owner and
        // pairs with the unref in stop().
        gst_object_ref_sink(pipeline_);
        const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
        g_object_set(pipeline_, "uri", uri.constData(), nullptr);
        const QString sinkText = sinkOverride().isEmpty() ? QStringLiteral("autoaudiosink") : sinkOverride();
        GError* error = nullptr;
        // TRUE gives the bin outer pads for its unlinked ones, so playbin can link to it. Without
        // a sink the property is left alone and playbin picks its own.
        GstElement* sink = gst_parse_bin_from_description(sinkText.toUtf8().constData(), TRUE, &error);
        if (error) g_error_free(error);
        if (sink) g_object_set(pipeline_, "audio-sink", sink, nullptr);
        // Audio only: no video or subtitle branches.
        g_object_set(pipeline_, "flags", 0x2, nullptr);
        // Forgets the length of the note before; otherwise a new note of equal length would not be
        // reported by queryLength().
        length_ = microseconds(0);
        // Ready to play, so a rate or a place set next applies at once.
        if (gst_element_set_state(pipeline_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE ||
            gst_element_get_state(pipeline_, nullptr, nullptr, 5 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
            // The error text is read from the pipeline, so it must be fetched before stop()
            // releases it.
            const QString text = takeError();
            stop();
            throw std::runtime_error(text.toStdString());
        }
        // A new pipeline plays at normal speed, so the caller has to set any other rate again
        // after each start.
        rate_ = 1;
        queryLength();
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
        poll_->start();
    }

public:
    // May be called repeatedly or with nothing playing; each part checks that there is something
    // to undo.
    void stop() override {
        if (poll_) poll_->stop();
        if (pipeline_) {
            // GStreamer requires an element to be in the NULL state before its last reference
            // goes.
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
            pipeline_ = nullptr;
        }
        if (!path_.isEmpty()) QFile::remove(path_);
        path_.clear();
    }

    void pause() override {
        if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PAUSED);
    }
    void resume() override {
        if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }

    void seek(microseconds position) override {
        if (!pipeline_) return;
        // Microseconds to nanoseconds: 1.5 s arrives as 1,500,000 and is sought as 1,500,000,000.
        reposition(position.count() * 1000);
    }

    // GStreamer takes a new speed as part of a seek, so this seeks to the present position with
    // the new rate.
    void rate(double rate) override {
        if (!pipeline_ || rate <= 0) return;
        rate_ = rate;
        gint64 now = 0;
        if (!gst_element_query_position(pipeline_, GST_FORMAT_TIME, &now)) now = 0;
        reposition(now);
    }

private:
    void reposition(gint64 ns) {
        // Flushing drops sound already queued, so the jump is heard at once; the accurate flag
        // asks for the exact place and not the nearest easy one.
        gst_element_seek(pipeline_, rate_, GST_FORMAT_TIME,
                         GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET, ns,
                         GST_SEEK_TYPE_NONE, GST_CLOCK_TIME_NONE);
    }

    void queryLength() {
        gint64 ns = 0;
        if (pipeline_ && gst_element_query_duration(pipeline_, GST_FORMAT_TIME, &ns) && ns > 0) {
            const microseconds length(ns / 1000);
            // Signals only a changed length, so it can be called on every poll.
            if (length != length_) {
                length_ = length;
                emit lengthChanged(length);
            }
        }
    }

    QString takeError() {
        return firstBusError(pipeline_, QStringLiteral("this voice note cannot play here"));
    }

    // Runs on the poll timer: empties the bus, then reports either the end or the current
    // position.
    void drain() {
        if (!pipeline_) return;
        bool done = false;
        GstBus* bus = gst_element_get_bus(pipeline_);
        while (GstMessage* message = gst_bus_pop(bus)) {
            const GstMessageType type = GST_MESSAGE_TYPE(message);
            // An error in mid-play counts as the end, so a listener waiting for completed() is not
            // left hanging.
            if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) done = true;
            else if (type == GST_MESSAGE_DURATION_CHANGED) queryLength();
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        if (done) {
            poll_->stop();
            emit completed();
            // A slot of completed() may call stop(), which clears pipeline_; nothing below may run
            // after the signal.
            return;
        }
        // Some files reveal their length only after playing for a while, so it is asked for until
        // known.
        if (length_ <= microseconds(0)) queryLength();
        gint64 ns = 0;
        if (gst_element_query_position(pipeline_, GST_FORMAT_TIME, &ns) && ns >= 0)
            emit positionChanged(microseconds(ns / 1000));
    }

    GstElement* pipeline_ = nullptr;
    QTimer* poll_ = nullptr;
    QString path_;
    microseconds length_{0};
    double rate_ = 1;
};

}  // namespace

void AudioOut::playFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the recording could not be read");
    const qsizetype dot = path.lastIndexOf(u'.');
    play(file.readAll(), dot < 0 ? QStringLiteral("m4a") : path.mid(dot + 1));
}

std::unique_ptr<AudioOut> AudioOut::makeDefault() { return std::make_unique<GstAudioOut>(); }

void AudioOut::setSinkForTests(const QString& description) { sinkOverride() = description; }
