// ZXing behind the QR module's table. Nothing here throws across the table's functions.
#include "modules/qr_module.h"

// Results give their text as UTF-8.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

// The view reads the caller's pixels in place. Bad arguments, no readable code, no memory and an
// exception all end in null.
char* decodeRgb(const uint8_t* pixels, int width, int height, int stride, size_t* length) {
    // Set before the checks, so a null return leaves the length at 0.
    if (length) *length = 0;
    // A row needs 3 bytes a pixel: at width 100, stride 299 is refused and 304, with padding, is
    // taken.
    if (!pixels || width <= 0 || height <= 0 || stride < width * 3) return nullptr;
    try {
        const ZXing::ImageView view(pixels, width, height, ZXing::ImageFormat::RGB, stride);
        // The second binarizer runs only when the first gives no valid result.
        for (const ZXing::Binarizer binarizer : {ZXing::Binarizer::LocalAverage, ZXing::Binarizer::GlobalHistogram}) {
            ZXing::DecodeHints hints;
            hints.setFormats(ZXing::BarcodeFormat::QRCode);
            hints.setTryHarder(true);
            hints.setBinarizer(binarizer);
            const ZXing::Result result = ZXing::ReadBarcode(view, hints);
            if (!result.isValid()) continue;
            const std::string text = result.text();
            // Allocated with malloc because freeText releases it with free; the extra byte holds
            // the NUL.
            char* copy = static_cast<char*>(std::malloc(text.size() + 1));
            if (!copy) return nullptr;
            std::memcpy(copy, text.data(), text.size());
            copy[text.size()] = '\0';
            if (length) *length = text.size();
            return copy;
        }
    } catch (...) {
    }
    return nullptr;
}

void freeText(char* text) { std::free(text); }

const QuilvaretQrModule kTable = {QUILVARET_QR_MODULE_VERSION, &decodeRgb, &freeText};

}  // namespace

extern "C" const QuilvaretQrModule* quilvaret_qr_module(void) { return &kTable; }
