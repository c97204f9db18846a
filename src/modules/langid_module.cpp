// cld2 behind the language identification module's table. Nothing here throws across the table's functions.
#include "modules/langid_module.h"

// The header uses FILE without including its declaration.
#include <cstdio>

#include <cld2/public/compact_lang_det.h>

#include <climits>
#include <cstring>

namespace {

// Returns 1 only when a language was found. The result is cleared first, so every refusal leaves
// an empty code and zero values. Lengths above INT_MAX are refused because the detector takes an
// int.
int identify(const char* text, size_t length, QuilvaretLangidResult* result) {
    if (!result) return 0;
    std::memset(result, 0, sizeof *result);
    if (!text || length == 0 || length > size_t(INT_MAX)) return 0;
    try {
        CLD2::Language top[3];
        int percent[3] = {0, 0, 0};
        double scores[3] = {0, 0, 0};
        int bytes = 0;
        bool reliable = false;
        int validPrefix = 0;
        CLD2::ExtDetectLanguageSummaryCheckUTF8(text, int(length), true, nullptr, 0, top, percent, scores, nullptr,
                                                &bytes, &reliable, &validPrefix);
        // The answer is the first entry of the top three; the call's own return value is not used.
        if (top[0] == CLD2::UNKNOWN_LANGUAGE) return 0;
        const char* code = CLD2::LanguageCode(top[0]);
        if (!code) return 0;
        // Copies at most 15 characters, and the cleared last byte ends the string.
        for (size_t i = 0; i + 1 < sizeof result->code && code[i]; ++i) result->code[i] = code[i];
        result->percent = percent[0];
        result->reliable = reliable ? 1 : 0;
        return 1;
    } catch (...) {
        // Wipes whatever was written before the exception.
        std::memset(result, 0, sizeof *result);
        return 0;
    }
}

const QuilvaretLangidModule kTable = {QUILVARET_LANGID_MODULE_VERSION, &identify};

}  // namespace

extern "C" const QuilvaretLangidModule* quilvaret_langid_module(void) { return &kTable; }
