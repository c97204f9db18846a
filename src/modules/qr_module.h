// The QR code reading module (ZXing): an RGB picture in, the text of the first QR code found out.
#pragma once

#include "modules/module_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUILVARET_QR_MODULE_FILE "libquilvaret_qr.so"
#define QUILVARET_QR_MODULE_ENTRY "quilvaret_qr_module"
#define QUILVARET_QR_MODULE_VERSION 1u

typedef struct QuilvaretQrModule {
    uint32_t version;
    // The text of the first QR code in the picture (3 bytes a pixel, R, G, B; rows stride bytes apart) as UTF-8,
    // NUL-terminated, its length without the NUL in *length, to be released with free_text; null when the
    // picture holds no readable code.
    char* (*decode_rgb)(const uint8_t* pixels, int width, int height, int stride, size_t* length);
    void (*free_text)(char* text);
} QuilvaretQrModule;

QUILVARET_MODULE_EXPORT const QuilvaretQrModule* quilvaret_qr_module(void);

#ifdef __cplusplus
}
#endif
