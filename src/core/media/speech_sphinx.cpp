/*
 * Writes out a voice note by handing its samples and the paths of three model parts to the speech
 * module. makeDeviceSpeechEngine gives an engine only when both the model and the module are
 * found. run checks the note and the model again on every call and asks for the module's table
 * last, so an unusable note does not cause the module to be loaded.
 */
#include "core/media/speech_sphinx.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#include "core/base/console.h"
#include "core/base/feature_module.h"
#include "core/media/voice_render_io.h"
#include "modules/speech_module.h"

namespace {

QString hmmOf(const QString& folder) { return folder + QStringLiteral("/en-us/en-us"); }
QString lmOf(const QString& folder) { return folder + QStringLiteral("/en-us/en-us.lm.bin"); }
QString dictOf(const QString& folder) { return folder + QStringLiteral("/en-us/cmudict-en-us.dict"); }

// The file's 16 kHz mono samples; none for anything else.
std::optional<std::vector<int16_t>> samplesOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    std::optional<WavAudio> audio = readWav(file.readAll());
    // Nothing is resampled or mixed down here: a 44.1 kHz or stereo file gives no samples.
    if (!audio || audio->sampleRate != 16000 || audio->channels != 1) return std::nullopt;
    return std::move(audio->samples);
}

// pocketsphinx, with the libraries it pulls in, is loaded with the first note written out.
FeatureModule& speechModule() {
    static FeatureModule module(QUILVARET_SPEECH_MODULE_FILE, QUILVARET_SPEECH_MODULE_ENTRY,
                                QUILVARET_SPEECH_MODULE_VERSION);
    return module;
}

bool modelIn(const QString& folder) {
    // The acoustic model is a folder, the language model and the dictionary are files; one missing
    // part makes the whole model count as absent.
    return QFileInfo(hmmOf(folder)).isDir() && QFileInfo::exists(lmOf(folder)) && QFileInfo::exists(dictOf(folder));
}

}  // namespace

SphinxEngine::SphinxEngine(QString modelFolder) : m_folder(std::move(modelFolder)) {}

bool SphinxEngine::installed() const {
    return modelIn(m_folder) && speechModule().present();
}

std::optional<QString> SphinxEngine::run(const QString& wavPath) const {
    const std::optional<std::vector<int16_t>> samples = samplesOf(wavPath);
    if (!samples || samples->empty() || !modelIn(m_folder)) return std::nullopt;
    const QuilvaretSpeechModule* module = speechModule().table<QuilvaretSpeechModule>();
    // A missing module throws, while an unusable note or a missing model gives no value, so the
    // caller can tell them apart.
    if (!module) throw std::runtime_error("the speech engine isn't installed on this device");
    // The C function takes paths in the system's file name encoding. The three arrays are named so
    // that their buffers outlive the call.
    const QByteArray hmm = QFile::encodeName(hmmOf(m_folder));
    const QByteArray lm = QFile::encodeName(lmOf(m_folder));
    const QByteArray dict = QFile::encodeName(dictOf(m_folder));
    char* hypothesis =
        module->transcribe(hmm.constData(), lm.constData(), dict.constData(), samples->data(), samples->size());
    if (!hypothesis) return std::nullopt;
    std::optional<QString> text;
    // An empty result counts as no text, yet its buffer still has to go back through free_text
    // below.
    if (*hypothesis) text = QString::fromUtf8(hypothesis);
    module->free_text(hypothesis);
    return text;
}

#ifndef QUILVARET_WHISPER

std::unique_ptr<SpeechEngine> makeDeviceSpeechEngine() {
    const QString folder = QStringLiteral(QUILVARET_SPHINX_MODEL_DIR);
    auto engine = std::make_unique<SphinxEngine>(folder);
    if (!engine->installed()) {
        // Only a model without its module is logged; a device without the model gets no engine and
        // no message.
        if (modelIn(folder))
            consoleLine("speech", QStringLiteral(QUILVARET_SPEECH_MODULE_FILE " is not in ") +
                                      FeatureModule::folders().join(QStringLiteral(", ")));
        return nullptr;
    }
    return engine;
}

#endif
