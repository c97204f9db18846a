// The speech engine behind transcripts: it writes out a 16 kHz mono WAV file as plain text. An engine
// either brings its model along (installed with the system) or needs one model file downloaded once, whose
// address, SHA-256 digest, first bytes and least size it names.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // The recognised text of the WAV file, or none. Runs on a worker thread: it touches nothing but the
    // file and the engine's own constant settings.
    virtual std::optional<QString> run(const QString& wavPath) const = 0;
    // The languages it recognises, by their English names.
    virtual QStringList languages() const = 0;

    // The model file to download, or empty when the engine needs none.
    virtual QString modelPath() const { return {}; }
    // Where the model is downloaded from.
    virtual QUrl modelUri() const { return {}; }
    // The model file's SHA-256 digest in lower-case hex.
    virtual QByteArray modelSha256() const { return {}; }
    // The bytes the model file begins with.
    virtual QByteArray modelMagic() const { return {}; }
    // A model file of this size or smaller is not taken as the model.
    virtual qint64 modelMinBytes() const { return 0; }
    // For an engine without a download: whether its installed model is there.
    virtual bool installed() const { return true; }
};

// The file's size in bytes, or none when it does not exist.
std::optional<qint64> fileSize(const QString& path);
