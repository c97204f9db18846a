// The one voice-note player of the program. One note plays at a time; each note's place is remembered
// for the run, so playing it again goes on from there; it plays at 1x, 1.5x or 2x; when a note ends, the
// next message of the chat plays when it is a voice note. The composer plays its unsent recording here
// under the id "draft". Screens listen to changed().
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/chat/models.h"

class Session;

// The platform's audio player, one per program. Events arrive on the event loop.
class AudioOut : public QObject {
    Q_OBJECT
public:
    // Plays the bytes as a file of that extension; throws std::runtime_error when it cannot.
    virtual void play(QByteArray bytes, QString extension) = 0;
    // Plays a file on disk that the caller keeps (and deletes); the default reads it and plays its bytes.
    virtual void playFile(const QString& path);
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void seek(std::chrono::microseconds position) = 0;
    virtual void rate(double rate) = 0;

    // Over GStreamer, into the desktop's sound output.
    static std::unique_ptr<AudioOut> makeDefault();
    // A GStreamer sink description in place of the sound output ("fakesink sync=true"); empty puts it back.
    static void setSinkForTests(const QString& description);

signals:
    void positionChanged(std::chrono::microseconds position);
    void lengthChanged(std::chrono::microseconds length);
    void completed();
};

class VoicePlayer : public QObject {
    Q_OBJECT
public:
    static inline const QString kDraft = QStringLiteral("draft");

    static VoicePlayer& instance();
    // The factory of the audio output, used once on first play.
    static std::function<std::unique_ptr<AudioOut>()> makeOut;

    // Plays, pauses or resumes the message's note: true when it did (or a newer request took over),
    // false when it has no media or its file is not on this device. A failure to play passes on.
    QCoro::Task<bool> toggle(Session* session, Msg message);
    // The composer's unsent recording under the id "draft".
    QCoro::Task<void> toggleDraft(QByteArray bytes, QString name);
    void pause();
    void resume();
    QCoro::Task<void> stop();
    // Moves the current note to the fraction of its length, or keeps the place for another note.
    void seek(const QString& id, std::chrono::microseconds knownLength, double fraction);
    void nextSpeed();
    QString speedLabel() const;
    std::optional<std::chrono::microseconds> leftAt(const QString& id) const;

    std::chrono::microseconds length() const { return length_; }
    const std::optional<QString>& currentId() const { return current_; }
    std::optional<qint64> chatId() const { return chatId_; }
    Session* session() const;
    const QString& who() const { return who_; }
    bool playing() const { return playing_; }
    std::chrono::microseconds position() const { return position_; }
    double speed() const { return speed_; }
    bool keepingAlive() const { return keepAlive_; }

    // The name a note is shown under: "You", the sender's name, the chat's title, or "Voice note".
    static QString whoOf(Session* session, const Msg& message);
    // The text after the last "." in lower case when it is 1 to 5 of a-z and 0-9, else "m4a".
    static QString extensionOf(const QString& name);

    // Back to the state of a new program: no output, no note, no places, speed 1.
    void resetForTests();

signals:
    void changed();

private:
    VoicePlayer() = default;
    void ensureOut();
    void startNote(QByteArray bytes, const QString& extension, const QString& id, std::optional<qint64> chatId,
                   Session* session, const QString& who, std::optional<std::chrono::microseconds> from);
    void halt();
    void setKeepAlive(bool on);
    void ended();
    QCoro::Task<void> playNext(QPointer<Session> session, qint64 chatId, QString finishedId, quint64 generation);

    std::unique_ptr<AudioOut> out_;
    quint64 generation_ = 0;
    bool keepAlive_ = false;
    std::optional<QString> current_;
    std::optional<qint64> chatId_;
    QPointer<Session> session_;
    QString who_;
    bool playing_ = false;
    std::chrono::microseconds position_{0};
    std::chrono::microseconds length_{0};
    double speed_ = 1;
    QHash<QString, std::chrono::microseconds> resumeAt_;
};
