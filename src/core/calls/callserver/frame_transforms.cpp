/*
 * Fits FrameCryptor into the per-track frame transforms of a peer connection. The factory builds a
 * TrackCryptor for each target it is called with, and the returned transform keeps it alive. Each
 * frame then passes through `run`, which does the cryptography under the provider's lock and tells
 * the sink of a state change afterwards.
 */
#include "core/calls/callserver/frame_transforms.h"

#include "core/calls/callserver/key_provider.h"

namespace callserver {

namespace {

FrameType frameTypeOf(const rtc::EncodedFrame& frame) {
    if (frame.kind != QLatin1String("video")) return FrameType::Audio;
    return frame.keyFrame ? FrameType::VideoKey : FrameType::VideoDelta;
}

// One track's cryptor. Its frames come one at a time from the track's streaming thread; the ring it
// shares with the other tracks is used under the provider's lock.
struct TrackCryptor {
    std::shared_ptr<KeyProvider> keys;
    std::unique_ptr<FrameCryptor> cryptor;
    CryptorStateSink sink;
    rtc::FrameTransformTarget target;
    // A state change seen under the lock, told after it.
    std::optional<FrameCryptorState> changed;

    std::optional<QByteArray> run(const rtc::EncodedFrame& frame, bool encrypting) {
        std::optional<QByteArray> out;
        // The state listener fires inside this call and only fills `changed`. One slot is enough,
        // because encrypt and decrypt set the state at most once per frame.
        keys->withRing([&](KeyRing&) {
            out = encrypting ? cryptor->encrypt(frame.data, frameTypeOf(frame), frame.ssrc, frame.timestamp)
                             : cryptor->decrypt(frame.data, frameTypeOf(frame));
        });
        // Has to stay outside withRing: the provider's mutex is not recursive, so a sink that
        // called back into the provider would deadlock.
        if (changed) {
            const FrameCryptorState state = *changed;
            changed.reset();
            if (sink) sink(target, state);
        }
        return out;
    }
};

rtc::FrameTransformFactory cryptingFactory(std::shared_ptr<KeyProvider> keys, CryptorStateSink sink,
                                           QByteArray sifTrailer, bool encrypting) {
    if (!keys) return {};
    return [keys, sink, sifTrailer, encrypting](const rtc::FrameTransformTarget& target) -> rtc::FrameTransform {
        auto track = std::make_shared<TrackCryptor>();
        track->keys = keys;
        track->cryptor = keys->makeCryptor();
        track->cryptor->setSifTrailer(sifTrailer);
        track->sink = sink;
        track->target = target;
        // The track owns the cryptor and the cryptor owns the listener, so capturing the shared
        // pointer there would form a cycle that is never freed. The raw pointer stays valid for as
        // long as the cryptor exists.
        TrackCryptor* raw = track.get();
        track->cryptor->setStateListener([raw](FrameCryptorState state) { raw->changed = state; });
        return [track, encrypting](const rtc::EncodedFrame& frame) { return track->run(frame, encrypting); };
    };
}

}  // namespace

rtc::FrameTransformFactory encryptingFactory(std::shared_ptr<KeyProvider> keys, CryptorStateSink sink,
                                             QByteArray sifTrailer) {
    return cryptingFactory(std::move(keys), std::move(sink), std::move(sifTrailer), true);
}

rtc::FrameTransformFactory decryptingFactory(std::shared_ptr<KeyProvider> keys, CryptorStateSink sink,
                                             QByteArray sifTrailer) {
    return cryptingFactory(std::move(keys), std::move(sink), std::move(sifTrailer), false);
}

}  // namespace callserver
