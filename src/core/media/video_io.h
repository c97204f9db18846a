// Playing a decrypted video: the bytes go to a copy of their own in the program's private folder (made
// exclusively under a unique name, readable by the user alone), a player shows that copy's frames and sound,
// and the copy is deleted once the player is done with.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QImage>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class VideoPlayer : public QObject {
    Q_OBJECT
public:
    // Prepares the first frame and reads the length; throws std::runtime_error when the file cannot play.
    virtual QCoro::Task<void> initialise() = 0;
    virtual bool initialised() const = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void seekTo(qint64 ms) = 0;
    virtual bool playing() const = 0;
    virtual qint64 positionMs() const = 0;
    // 0 while unknown.
    virtual qint64 durationMs() const = 0;
    // The newest picture; null before the first.
    virtual QImage frame() const = 0;
    // Stops for good and lets go of the file.
    virtual void dispose() = 0;

    // The copy the player plays from, empty when it has none.
    QString copyPath() const { return copyPath_; }
    void setCopyPath(QString path) { copyPath_ = std::move(path); }

signals:
    void frameChanged();

private:
    QString copyPath_;
};

namespace video_io {

// Writes the bytes to a new copy named after `name` ("play-" + the name with every character outside
// letters, digits, ".", "_" and "-" replaced by "_"; a counter is added when the name is taken) and makes a
// player for it. `mix` asks for sound mixed with other programs' sound, which the desktop always does.
// Throws std::runtime_error when the copy cannot be written.
std::unique_ptr<VideoPlayer> controllerFor(const QByteArray& bytes, const QString& name, bool mix = false);

// Deletes the player's copy, trying up to 3 times 1 s apart while the file is still there.
QCoro::Task<void> dropCopy(QString copyPath);

// Pauses and disposes of the player (ignoring its failures), then deletes its copy.
QCoro::Task<void> release(std::unique_ptr<VideoPlayer> player);

// Whether this machine can cut and re-encode videos: it has the decoders' front end, the H.264 and AAC
// encoders and the MP4 muxer.
bool canCut();

// The file to send for the part of the video between fromMs and toMs (an absent end is the video's start
// or end): a new MP4 (H.264 and AAC) in the private folder, from a fresh copy of that part's pictures and
// sound, when a part is asked for or the file is over 64 MiB; otherwise, or when the video cannot be cut
// here, the input path itself. Runs on a worker thread of its own; the caller deletes a new file.
QCoro::Task<QString> shrink(QString path, std::optional<qint64> fromMs, std::optional<qint64> toMs);

// The first picture of the video as a JPEG, at most 640 px on its longer side; none when there is none.
QCoro::Task<std::optional<QByteArray>> still(QString path);

// How long the video plays, in whole milliseconds; none when that cannot be told within 10 s.
QCoro::Task<std::optional<qint64>> lengthMs(QString path);

// The name to send the file under: the name as it is when the file was not replaced, else its stem with
// ".mp4".
QString sentName(const QString& name, const QString& inputPath, const QString& resultPath);

// A GStreamer sink description in place of the sound output ("fakesink sync=true"); empty puts it back.
void setAudioSinkForTests(const QString& description);

}  // namespace video_io
