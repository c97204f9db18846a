/*
 * Guards one KeyRing with a mutex: setKey replaces slot 0, and the cryptors made here share that
 * ring, so they pick up the new key on their next frame.
 */
#include "core/calls/callserver/key_provider.h"

namespace callserver {

// Depends on m_salt being declared before m_ring: the salt is copied before `options` is moved
// from.
KeyProvider::KeyProvider(KeyRingOptions options)
    : m_salt(options.ratchetSalt), m_ring(std::make_shared<KeyRing>(std::move(options))) {}

bool KeyProvider::setKey(const QString& keyText) {
    const KeyMaterial material = KeyMaterial::fromText(keyText);
    const QByteArray key = deriveFrameKey(material, m_salt);
    if (key.isEmpty()) return false;
    const std::lock_guard guard(m_lock);
    // Slot 0 becomes the sending key with a clean failure count, as KeyRing::setKey(material, 0) does.
    m_ring->setKeySet(KeySet{material, key}, 0);
    m_ring->setCurrentIndex(0);
    m_keyText = keyText;
    return true;
}

QString KeyProvider::keyText() const {
    const std::lock_guard guard(m_lock);
    return m_keyText;
}

void KeyProvider::withRing(const std::function<void(KeyRing&)>& use) {
    // The mutex is not recursive, so `use` must not call back into this provider.
    const std::lock_guard guard(m_lock);
    use(*m_ring);
}

std::unique_ptr<FrameCryptor> KeyProvider::makeCryptor(FrameCryptor::Random random) {
    return std::make_unique<FrameCryptor>(m_ring, std::move(random));
}

}  // namespace callserver
