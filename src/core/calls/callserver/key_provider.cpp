#include "core/calls/callserver/key_provider.h"

namespace callserver {

KeyProvider::KeyProvider(KeyRingOptions options) : m_ring(std::move(options)) {}

bool KeyProvider::setKey(const QString& keyText) {
    const std::lock_guard guard(m_lock);
    if (!m_ring.setKey(KeyMaterial::fromText(keyText), 0, true)) return false;
    m_keyText = keyText;
    return true;
}

QString KeyProvider::keyText() const {
    const std::lock_guard guard(m_lock);
    return m_keyText;
}

void KeyProvider::withRing(const std::function<void(KeyRing&)>& use) {
    const std::lock_guard guard(m_lock);
    use(m_ring);
}

}  // namespace callserver
