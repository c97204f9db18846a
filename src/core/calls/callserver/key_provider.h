// The shared key of a call-server room as every track's cryptor reads it: one key ring behind a lock, since
// the cryptors run on the media threads while the call engine replaces the key on the main thread.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <mutex>

#include "core/calls/callserver/key_ring.h"

namespace callserver {

class KeyProvider {
public:
    explicit KeyProvider(KeyRingOptions options = KeyRingOptions::sharedKey());

    // Sets the call's media key (its base64 text) as the key frames are sent and opened with from now on.
    // False when no frame key can be derived from it.
    bool setKey(const QString& keyText);
    // The key text last set; empty before.
    QString keyText() const;

    // Runs `use` with the ring held; the ring must not escape the call.
    void withRing(const std::function<void(KeyRing&)>& use);

private:
    mutable std::mutex m_lock;
    KeyRing m_ring;
    QString m_keyText;
};

}  // namespace callserver
