// The language identification module (cld2): UTF-8 text in, its most likely language out.
#pragma once

#include "modules/module_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUILVARET_LANGID_MODULE_FILE "libquilvaret_langid.so"
#define QUILVARET_LANGID_MODULE_ENTRY "quilvaret_langid_module"
#define QUILVARET_LANGID_MODULE_VERSION 1u

typedef struct QuilvaretLangidResult {
    // The language's code as the identifier names it ("en", "zh-Hant"), NUL-terminated; empty when unknown.
    char code[16];
    // The share of the text in that language, 0 to 100.
    int percent;
    // Non-zero when the identifier holds its answer reliable.
    int reliable;
} QuilvaretLangidResult;

typedef struct QuilvaretLangidModule {
    uint32_t version;
    // Fills *result for the text; returns non-zero when a language was found.
    int (*identify)(const char* text, size_t length, QuilvaretLangidResult* result);
} QuilvaretLangidModule;

QUILVARET_MODULE_EXPORT const QuilvaretLangidModule* quilvaret_langid_module(void);

#ifdef __cplusplus
}
#endif
