#include "core/calls/callserver/frame_transforms.h"

namespace callserver {

// Not wired into the media path yet: frames pass as they are.
rtc::FrameTransformFactory encryptingFactory(std::shared_ptr<KeyProvider> keys, CryptorStateSink sink,
                                             QByteArray sifTrailer) {
    (void)keys;
    (void)sink;
    (void)sifTrailer;
    return {};
}

rtc::FrameTransformFactory decryptingFactory(std::shared_ptr<KeyProvider> keys, CryptorStateSink sink,
                                             QByteArray sifTrailer) {
    (void)keys;
    (void)sink;
    (void)sifTrailer;
    return {};
}

}  // namespace callserver
