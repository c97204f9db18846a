#include "core/media/speech_sphinx.h"

#include <QFile>
#include <QFileInfo>

#include "core/media/voice_render_io.h"

#include <pocketsphinx.h>

namespace {

QString hmmOf(const QString& folder) { return folder + QStringLiteral("/en-us/en-us"); }
QString lmOf(const QString& folder) { return folder + QStringLiteral("/en-us/en-us.lm.bin"); }
QString dictOf(const QString& folder) { return folder + QStringLiteral("/en-us/cmudict-en-us.dict"); }

// The file's 16 kHz mono samples; none for anything else.
std::optional<std::vector<int16_t>> samplesOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    std::optional<WavAudio> audio = readWav(file.readAll());
    if (!audio || audio->sampleRate != 16000 || audio->channels != 1) return std::nullopt;
    return std::move(audio->samples);
}

}  // namespace

SphinxEngine::SphinxEngine(QString modelFolder) : m_folder(std::move(modelFolder)) {}

bool SphinxEngine::installed() const {
    return QFileInfo(hmmOf(m_folder)).isDir() && QFileInfo::exists(lmOf(m_folder)) &&
           QFileInfo::exists(dictOf(m_folder));
}

std::optional<QString> SphinxEngine::run(const QString& wavPath) const {
    const std::optional<std::vector<int16_t>> samples = samplesOf(wavPath);
    if (!samples || samples->empty() || !installed()) return std::nullopt;
    const QByteArray hmm = QFile::encodeName(hmmOf(m_folder));
    const QByteArray lm = QFile::encodeName(lmOf(m_folder));
    const QByteArray dict = QFile::encodeName(dictOf(m_folder));
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(),
                                   "-dict", dict.constData(), "-logfn", "/dev/null", nullptr);
    if (!config) return std::nullopt;
    ps_decoder_t* decoder = ps_init(config);
    std::optional<QString> text;
    if (decoder) {
        if (ps_start_utt(decoder) >= 0) {
            ps_process_raw(decoder, samples->data(), samples->size(), FALSE, TRUE);
            ps_end_utt(decoder);
            int32 score = 0;
            const char* hypothesis = ps_get_hyp(decoder, &score);
            if (hypothesis && *hypothesis) text = QString::fromUtf8(hypothesis);
        }
        ps_free(decoder);
    }
    cmd_ln_free_r(config);
    return text;
}

#ifndef QUILVARET_WHISPER

std::unique_ptr<SpeechEngine> makeDeviceSpeechEngine() {
    auto engine = std::make_unique<SphinxEngine>(QStringLiteral(QUILVARET_SPHINX_MODEL_DIR));
    if (!engine->installed()) return nullptr;
    return engine;
}

#endif
