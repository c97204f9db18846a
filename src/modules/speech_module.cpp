// pocketsphinx behind the speech module's table. Nothing here throws across the table's functions.
#include "modules/speech_module.h"

#include <pocketsphinx.h>

#include <cstdlib>
#include <cstring>

namespace {

// Each call builds its own decoder and frees it again, so the models are loaded every time and
// nothing carries over between calls.
char* transcribe(const char* hmm, const char* lm, const char* dict, const int16_t* samples, size_t count) {
    if (!hmm || !lm || !dict || !samples || count == 0) return nullptr;
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm, "-lm", lm, "-dict", dict, "-logfn",
                                   "/dev/null", nullptr);
    if (!config) return nullptr;
    char* text = nullptr;
    if (ps_decoder_t* decoder = ps_init(config)) {
        if (ps_start_utt(decoder) >= 0) {
            // FALSE keeps the search on; TRUE says that these samples are the whole utterance.
            ps_process_raw(decoder, samples, count, FALSE, TRUE);
            ps_end_utt(decoder);
            int32 score = 0;
            const char* hypothesis = ps_get_hyp(decoder, &score);
            // The hypothesis belongs to the decoder, so it is copied before ps_free; an empty one
            // leaves the result null.
            if (hypothesis && *hypothesis) text = strdup(hypothesis);
        }
        ps_free(decoder);
    }
    // Releases the reference taken here, also when no decoder could be made.
    cmd_ln_free_r(config);
    return text;
}

void freeText(char* text) { std::free(text); }

const QuilvaretSpeechModule kTable = {QUILVARET_SPEECH_MODULE_VERSION, &transcribe, &freeText};

}  // namespace

extern "C" const QuilvaretSpeechModule* quilvaret_speech_module(void) { return &kTable; }
