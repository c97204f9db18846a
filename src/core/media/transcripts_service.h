// The transcription service over one speech engine: the model's one-time download with its checks, and
// writing voice notes out, one run per message at a time. Decrypted notes and their WAV copies live only
// in the program's private media folder, under names made exclusively, and go as soon as the run ends.
#pragma once

#include <QFile>
#include <QHash>
#include <functional>
#include <memory>

#include "core/base/shared_result.h"
#include "core/media/transcripts.h"
#include "core/media/transcripts_engine.h"

// The part file of a model download: written beside the model, checked, then put in its place.
class ModelFile {
public:
    // Opens path + ".part" for writing (made or emptied); throws when it cannot.
    explicit ModelFile(QString path);
    ~ModelFile();
    void add(const QByteArray& bytes);
    // Closes the part file and renames it to the model's path when it begins with `magic` and its digest
    // is `sha256`; else deletes it and throws "The download wasn't the speech model.".
    void finish(const QByteArray& magic, const QByteArray& sha256);
    // Closes and deletes the part file, ignoring failures.
    void abort();

private:
    QString m_path;
    QFile m_part;
};

class DeviceTranscripts final : public Transcripts {
    Q_OBJECT
public:
    // Writes `in` out as a 16 kHz WAV file at `out`; true when it did. Runs on a worker thread.
    using Converter = std::function<bool(const QString& in, const QString& out)>;
    // Whether the converter reads files of this extension (lower case, no dot).
    using Readable = std::function<bool(const QString& extension)>;
    // Without a converter, GStreamer converts in this process, and reads what its installed plugins read.
    explicit DeviceTranscripts(std::shared_ptr<const SpeechEngine> engine, Converter converter = {},
                               Readable readable = {});

    bool canDo(const QString& fileName) const override;
    bool busyWith(const QString& messageId) const override;
    QCoro::Task<bool> ready() override;
    QCoro::Task<std::optional<QString>> transcribe(Session* session, Msg message) override;
    QCoro::Task<void> download() override;
    void cancel() override;
    std::optional<double> progress() const override { return m_progress; }

    // The size announced without a content length: 75 MiB.
    static constexpr qint64 kAssumedModelBytes = 78'643'200;
    // The number in the temporary files' names: the low 32 bits of a hash of the message id.
    static QString numberOf(const QString& messageId);

private:
    QCoro::Task<std::optional<QString>> make(QPointer<Session> session, Msg message);
    QCoro::Task<std::optional<QString>> runAndForget(QPointer<Session> session, Msg message, QString id);

    std::shared_ptr<const SpeechEngine> m_engine;
    Converter m_converter;
    Readable m_readable;
    std::optional<double> m_progress;
    bool m_cancel = false;
    QHash<QString, SharedResult<std::optional<QString>>> m_running;
};

// The service of this device's engine, or none when the build's engine cannot run here.
std::unique_ptr<Transcripts> deviceTranscripts();
