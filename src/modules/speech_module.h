// The speech engine module (pocketsphinx): 16 kHz mono samples in, the recognised text out.
#pragma once

#include "modules/module_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUILVARET_SPEECH_MODULE_FILE "libquilvaret_speech.so"
#define QUILVARET_SPEECH_MODULE_ENTRY "quilvaret_speech_module"
#define QUILVARET_SPEECH_MODULE_VERSION 1u

typedef struct QuilvaretSpeechModule {
    uint32_t version;
    // The text recognised in the samples, UTF-8 and NUL-terminated, to be released with free_text; null when
    // nothing was recognised or the model could not be read. The three paths name the acoustic model
    // folder, the language model and the pronunciation dictionary.
    char* (*transcribe)(const char* hmm, const char* lm, const char* dict, const int16_t* samples, size_t count);
    void (*free_text)(char* text);
} QuilvaretSpeechModule;

QUILVARET_MODULE_EXPORT const QuilvaretSpeechModule* quilvaret_speech_module(void);

#ifdef __cplusplus
}
#endif
