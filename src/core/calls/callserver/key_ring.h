// The shared media key of a call-server room as the frame cryptor uses it: key material, the AES-GCM
// frame keys derived from it, a ring of numbered slots, the ratchet that turns one key into the next,
// and the count of frames a slot failed to open.
#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <optional>
#include <vector>

namespace callserver {

// How a frame key is derived from material. Material set as text (the call's base64 key text) uses
// PBKDF2-SHA256 over its UTF-8 bytes; material set as raw bytes uses HKDF-SHA256. Every participant
// must set the key the same way.
enum class KeyDerivation { Pbkdf2, Hkdf };

struct KeyMaterial {
    KeyDerivation derivation = KeyDerivation::Pbkdf2;
    QByteArray bytes;

    static KeyMaterial fromText(const QString& keyText);
    static KeyMaterial fromBytes(const QByteArray& raw);
    bool operator==(const KeyMaterial&) const = default;
};

struct KeyRingOptions {
    QByteArray ratchetSalt = QByteArrayLiteral("LKFrameEncryptionKey");
    // Ratchet steps a receiver tries on a frame that its key does not open; 0 = none.
    int ratchetWindowSize = 0;
    // Failed frames after which a slot counts as invalid; negative = never (a shared key is kept).
    int failureTolerance = -1;
    int keyRingSize = 16;

    // The options of the shared-key provider every participant of a room uses.
    static KeyRingOptions sharedKey() { return {}; }
};

// One derived slot: the material (kept for ratcheting) and the 128-bit AES-GCM key.
struct KeySet {
    KeyMaterial material;
    QByteArray encryptionKey;
};

// Key derivation primitives (OpenSSL). Both yield an empty array on failure.
QByteArray deriveFrameKey(const KeyMaterial& material, const QByteArray& salt);
// The next chain key (32 bytes) of a ratchet step; it becomes the material of the next key.
QByteArray ratchetChainKey(const KeyMaterial& material, const QByteArray& salt);

class KeyRing {
public:
    explicit KeyRing(KeyRingOptions options = KeyRingOptions::sharedKey());

    const KeyRingOptions& options() const { return m_options; }
    int size() const { return static_cast<int>(m_slots.size()); }
    int currentIndex() const { return m_current; }

    // Derives the frame key of the material into slot `index` (taken modulo the ring size). With
    // `makeCurrent` the slot becomes the one frames are sent with and its failure count is cleared.
    // False when derivation fails (the ring is unchanged).
    bool setKey(const KeyMaterial& material, int index = 0, bool makeCurrent = true);
    // Replaces slot `index` with an already derived set (a ratchet result adopted by a receiver).
    void setKeySet(const KeySet& set, int index);
    void setCurrentIndex(int index);

    const KeySet* keySet(int index) const;
    const KeySet* currentKeySet() const { return keySet(m_current); }

    // The set one ratchet step after `set`, or none when derivation fails.
    std::optional<KeySet> ratcheted(const KeySet& set) const;
    // Ratchets slot `index` (default: the current one) in place; returns the new chain key, empty when
    // the slot is empty or derivation fails.
    QByteArray ratchet(std::optional<int> index = std::nullopt);

    void decryptionFailed(int index);
    void decryptionSucceeded(int index);
    bool invalidAt(int index) const;
    bool hasValidKey() const { return !invalidAt(m_current); }
    void resetFailures();

private:
    int slotOf(int index) const;

    KeyRingOptions m_options;
    std::vector<std::optional<KeySet>> m_slots;
    std::vector<int> m_failures;
    int m_current = 0;
};

} // namespace callserver
