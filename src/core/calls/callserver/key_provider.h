// The shared key of a call-server room as every track's cryptor reads it: one key ring behind a lock, since
// the cryptors run on the media threads while the call engine replaces the key on the main thread.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>

#include "core/calls/callserver/frame_crypto.h"
#include "core/calls/callserver/key_ring.h"

namespace callserver {

class KeyProvider {
public:
    explicit KeyProvider(KeyRingOptions options = KeyRingOptions::sharedKey());

    // Sets the call's media key (its base64 text) as the key frames are sent and opened with from now on;
    // frames already being encrypted or decrypted finish with the old key. False when no frame key can be
    // derived from it. (The derivation runs before the lock is taken, so media threads do not wait on it.)
    bool setKey(const QString& keyText);
    // The key text last set; empty before.
    QString keyText() const;

    // Runs `use` with the ring held; the ring must not escape the call.
    void withRing(const std::function<void(KeyRing&)>& use);

    // A cryptor on this provider's ring. It reads the ring on every frame, so it must only be used inside
    // withRing (which serialises it with key changes); it follows key changes by itself.
    std::unique_ptr<FrameCryptor> makeCryptor(FrameCryptor::Random random = {});

private:
    const QByteArray m_salt;
    mutable std::mutex m_lock;
    std::shared_ptr<KeyRing> m_ring;
    QString m_keyText;
};

}  // namespace callserver
