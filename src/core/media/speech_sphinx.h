// The speech engines this build can carry. The default one is pocketsphinx with the US English model the
// system installs with it (no download), run by the speech module beside the program (libquilvaret_speech.so),
// which is loaded with the first note written out: without the module the engine is not installed. A build
// with QUILVARET_WHISPER links libwhisper instead, which needs its model file downloaded once and checked
// against the digest the build pins.
#pragma once

#include <memory>

#include "core/media/transcripts_engine.h"

class SphinxEngine final : public SpeechEngine {
public:
    // The folder that holds "en-us/en-us" (acoustic model), "en-us/en-us.lm.bin" and "en-us/cmudict-en-us.dict".
    explicit SphinxEngine(QString modelFolder);
    std::optional<QString> run(const QString& wavPath) const override;
    QStringList languages() const override { return {QStringLiteral("English")}; }
    bool installed() const override;

private:
    QString m_folder;
};

// The engine of this build, or none when it cannot run on this device.
std::unique_ptr<SpeechEngine> makeDeviceSpeechEngine();
