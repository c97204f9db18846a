// The speech engine of a build with QUILVARET_WHISPER: libwhisper with the "tiny" model in GGML format,
// downloaded once into the program's data folder and taken only with the digest the build pins.
#ifdef QUILVARET_WHISPER

#include <QFile>
#include <QStandardPaths>
#include <thread>

#include <whisper.h>

#include "core/media/speech_sphinx.h"
#include "core/media/voice_render_io.h"

namespace {

// Keeps no state between notes: each run loads the model, uses it and frees it, so no memory is
// held while idle and two runs share no context.
class WhisperEngine final : public SpeechEngine {
public:
    std::optional<QString> run(const QString& wavPath) const override {
        QFile file(wavPath);
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        const std::optional<WavAudio> audio = readWav(file.readAll());
        if (!audio || audio->sampleRate != 16000 || audio->channels != 1 || audio->samples.empty()) return std::nullopt;
        std::vector<float> samples(audio->samples.size());
        // Brings 16-bit samples into the range from -1 to just under 1 that whisper takes: -32768
        // becomes -1.0 and 16384 becomes 0.5.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(audio->samples[i]) / 32768.0f;

        whisper_context* context =
            whisper_init_from_file_with_params(QFile::encodeName(modelPath()).constData(), whisper_context_default_params());
        if (!context) return std::nullopt;
        whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
        // "auto" lets the model tell the language from the sound.
        params.language = "auto";
        params.no_timestamps = true;
        params.print_progress = false;
        params.print_realtime = false;
        params.print_timestamps = false;
        // Between one and four threads: 16 cores give 4, and the 0 that hardware_concurrency
        // returns when it cannot tell gives 1.
        params.n_threads = int(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
        std::optional<QString> text;
        // Anything but 0 is a failure; the text then stays unset and the context is still freed
        // below.
        if (whisper_full(context, params, samples.data(), int(samples.size())) == 0) {
            QString joined;
            const int segments = whisper_full_n_segments(context);
            for (int i = 0; i < segments; ++i) joined += QString::fromUtf8(whisper_full_get_segment_text(context, i));
            // The trimmed copy only tests for blank output; the text itself keeps the spaces the
            // segments came with.
            if (!joined.trimmed().isEmpty()) text = joined;
        }
        // The segment texts belong to the context, so they have to be copied into `joined` before
        // this.
        whisper_free(context);
        return text;
    }
    QStringList languages() const override { return {QStringLiteral("the languages the model knows, told by itself")}; }
    QString modelPath() const override {
        // run opens the model at this very path, so a downloaded file has to end up here.
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/ggml-tiny.bin");
    }
    QUrl modelUri() const override { return QUrl(QStringLiteral(QUILVARET_WHISPER_MODEL_URI)); }
    // In lower case, so the build may pin the hex digest in either case.
    QByteArray modelSha256() const override { return QByteArrayLiteral(QUILVARET_WHISPER_MODEL_SHA256).toLower(); }
    // "lmgg": the GGML magic number stored little-endian.
    QByteArray modelMagic() const override { return QByteArrayLiteral("lmgg"); }
    // 30 MiB.
    qint64 modelMinBytes() const override { return 31'457'280; }
};

}  // namespace

// Gives an engine even while the model file is absent, so its address and digest can be asked for;
// run then returns no text because the context does not open.
std::unique_ptr<SpeechEngine> makeDeviceSpeechEngine() {
    return std::make_unique<WhisperEngine>();
}

#endif
