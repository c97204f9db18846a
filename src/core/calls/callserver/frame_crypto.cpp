/*
 * Seals and opens encoded media frames with AES-128-GCM, leaving a short header readable and
 * carrying the IV and key index behind the ciphertext. FrameCryptor looks up the key in the shared
 * ring for each frame, leaves the byte work to sealFrame or openFrame, and reports the outcome
 * through setState. When receiving, the frame's last byte picks the ring slot, and the result
 * feeds that slot's failure count. Nothing here locks the ring, so the caller must serialise these
 * calls with key changes.
 */
#include "core/calls/callserver/frame_crypto.h"

#include <QRandomGenerator>
#include <QtEndian>
#include <cstring>
#include <openssl/evp.h>

namespace callserver {
namespace {

// Frames the server injects on its own (to start a decoder before the sender's first key frame): an
// 8 × 8 VP8 key frame and an Opus silence frame. They arrive unencrypted, marked by the SIF trailer.
const QByteArray& sifVp8KeyFrame()
{
    static const QByteArray frame = QByteArray::fromHex(
        "1002009d012a080008000047088585888584880202000c0d6000feffab5080");
    return frame;
}

const QByteArray& sifOpusSilence()
{
    // The length matters as well as the content, since decrypt compares the whole payload: three
    // set bytes, then 77 zeros.
    static const QByteArray frame = [] {
        QByteArray f(80, '\0');
        f[0] = static_cast<char>(0xf8);
        f[1] = static_cast<char>(0xff);
        f[2] = static_cast<char>(0xfe);
        return f;
    }();
    return frame;
}

const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

// Frees the OpenSSL context on each early return of sealFrame and openFrame. The allocation can
// yield null, which both check before use.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

bool isLocked(FrameCryptorState state)
{
    return state == FrameCryptorState::MissingKey || state == FrameCryptorState::DecryptionFailed
        || state == FrameCryptorState::InternalError;
}

QString stateName(FrameCryptorState state)
{
    switch (state) {
    case FrameCryptorState::New: return QStringLiteral("new");
    case FrameCryptorState::Ok: return QStringLiteral("ok");
    case FrameCryptorState::EncryptionFailed: return QStringLiteral("encryptionFailed");
    case FrameCryptorState::DecryptionFailed: return QStringLiteral("decryptionFailed");
    case FrameCryptorState::MissingKey: return QStringLiteral("missingKey");
    case FrameCryptorState::KeyRatcheted: return QStringLiteral("keyRatcheted");
    case FrameCryptorState::InternalError: return QStringLiteral("internalError");
    }
    return {};
}

// Sender and receiver must arrive at the same count, as it fixes where the ciphertext starts and
// which bytes are authenticated. A key frame sealed with 10 clear bytes but opened as a delta
// frame with 3 fails the tag check.
int clearHeaderBytes(FrameType type)
{
    switch (type) {
    case FrameType::Audio: return 1;
    case FrameType::VideoKey: return 10;
    case FrameType::VideoDelta: return 3;
    }
    return 0;
}

QByteArray frameIv(quint32 ssrc, quint32 timestamp, quint32 sendCount)
{
    QByteArray iv(kFrameIvBytes, '\0');
    auto* out = reinterpret_cast<uchar*>(iv.data());
    qToBigEndian<quint32>(ssrc, out);
    qToBigEndian<quint32>(timestamp, out + 4);
    // GCM must not meet the same IV twice under one key, so the count tells apart frames that
    // share SSRC and timestamp. The unsigned subtraction may wrap: timestamp 1000 with count 65537
    // gives 1000 - 2 = 998, timestamp 1 with count 3 gives 4294967294.
    qToBigEndian<quint32>(timestamp - (sendCount % 0xffffu), out + 8);
    return iv;
}

QByteArray sealFrame(const QByteArray& key, quint8 keyIndex, const QByteArray& iv, int clearBytes,
    const QByteArray& frame)
{
    if (key.size() != 16 || iv.size() != kFrameIvBytes || clearBytes < 0 || frame.size() < clearBytes)
        return {};
    CipherCtx c;
    if (!c.ctx)
        return {};
    const QByteArray header = frame.left(clearBytes);
    const int plainLength = static_cast<int>(frame.size()) - clearBytes;
    QByteArray out;
    // A 100-byte VP8 key frame becomes 130 bytes: 10 clear, 90 of ciphertext (GCM does not pad),
    // 16 of tag, 12 of IV, 2 of trailer. A sealed frame has at least 30 bytes, so an empty result
    // can only mean failure.
    out.resize(clearBytes + plainLength + kFrameTagBytes + kFrameIvBytes + kFrameTrailerBytes);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    memcpy(dst, header.constData(), static_cast<size_t>(clearBytes));
    int len = 0;
    // The cipher is chosen first, then the IV length, then key and IV, because the IV is read with
    // the length in force at that moment.
    if (EVP_EncryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kFrameIvBytes, nullptr) != 1
        || EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), bytes(iv)) != 1)
        return {};
    // A null output buffer passes the header as additional data, authenticated but not encrypted;
    // it has to go in before the payload.
    if (clearBytes > 0 && EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes(header), clearBytes) != 1)
        return {};
    int written = 0;
    if (plainLength > 0
        && EVP_EncryptUpdate(c.ctx, dst + clearBytes, &written, bytes(frame) + clearBytes, plainLength) != 1)
        return {};
    int tail = 0;
    if (EVP_EncryptFinal_ex(c.ctx, dst + clearBytes + written, &tail) != 1 || written + tail != plainLength)
        return {};
    unsigned char* tag = dst + clearBytes + plainLength;
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kFrameTagBytes, tag) != 1)
        return {};
    memcpy(tag + kFrameTagBytes, iv.constData(), kFrameIvBytes);
    tag[kFrameTagBytes + kFrameIvBytes] = kFrameIvBytes;
    tag[kFrameTagBytes + kFrameIvBytes + 1] = keyIndex;
    return out;
}

std::optional<QByteArray> openFrame(const QByteArray& key, int clearBytes, const QByteArray& frame)
{
    const qsizetype size = frame.size();
    // The minimum size keeps the pointers computed below inside the frame; with 10 clear bytes it
    // is 40.
    if (key.size() != 16 || clearBytes < 0
        || size < clearBytes + kFrameTagBytes + kFrameIvBytes + kFrameTrailerBytes)
        return std::nullopt;
    if (static_cast<quint8>(frame[size - 2]) != kFrameIvBytes)
        return std::nullopt;
    const auto* src = bytes(frame);
    // The fields are found from the end: in a 130-byte key frame the IV starts at 116 and the tag
    // at 100, which leaves 90 bytes of ciphertext after the 10 clear ones.
    const unsigned char* iv = src + size - kFrameTrailerBytes - kFrameIvBytes;
    const unsigned char* tag = iv - kFrameTagBytes;
    const int cipherLength = static_cast<int>(tag - src) - clearBytes;
    CipherCtx c;
    if (!c.ctx)
        return std::nullopt;
    QByteArray out(clearBytes + cipherLength, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    memcpy(dst, src, static_cast<size_t>(clearBytes));
    int len = 0;
    if (EVP_DecryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kFrameIvBytes, nullptr) != 1
        || EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, bytes(key), iv) != 1)
        return std::nullopt;
    if (clearBytes > 0 && EVP_DecryptUpdate(c.ctx, nullptr, &len, src, clearBytes) != 1)
        return std::nullopt;
    int written = 0;
    if (cipherLength > 0 && EVP_DecryptUpdate(c.ctx, dst + clearBytes, &written, src + clearBytes, cipherLength) != 1)
        return std::nullopt;
    QByteArray tagCopy(reinterpret_cast<const char*>(tag), kFrameTagBytes);
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kFrameTagBytes, tagCopy.data()) != 1)
        return std::nullopt;
    int tail = 0;
    // The tag is compared here. Until this succeeds the bytes in `out` are unauthenticated, so
    // they are returned on no other path.
    if (EVP_DecryptFinal_ex(c.ctx, dst + clearBytes + written, &tail) != 1 || written + tail != cipherLength)
        return std::nullopt;
    return out;
}

int frameKeyIndex(const QByteArray& frame)
{
    // The unsigned cast keeps a last byte of 0xff at 255, so that -1 means an empty frame and
    // nothing else.
    return frame.isEmpty() ? -1 : static_cast<quint8>(frame.back());
}

FrameCryptor::FrameCryptor(std::shared_ptr<KeyRing> ring, Random random)
    : m_ring(std::move(ring))
    , m_random(std::move(random))
{
    if (!m_random)
        m_random = [] { return QRandomGenerator::system()->generate(); };
}

void FrameCryptor::setState(FrameCryptorState state)
{
    // The listener hears transitions, not frames: a run of failed frames is reported once. It runs
    // synchronously, inside encrypt or decrypt.
    if (state == m_state)
        return;
    m_state = state;
    if (m_listener)
        m_listener(state);
}

std::optional<QByteArray> FrameCryptor::encrypt(const QByteArray& frame, FrameType type, quint32 ssrc,
    quint32 timestamp)
{
    // Empty frames (audio DTX) carry nothing to hide.
    if (frame.isEmpty())
        return frame;
    const KeySet* set = m_ring ? m_ring->currentKeySet() : nullptr;
    if (!set) {
        setState(FrameCryptorState::MissingKey);
        return std::nullopt;
    }
    // Each SSRC gets a count of its own, started at random below 65535 on its first frame and
    // carried on across key changes.
    auto count = m_sendCounts.find(ssrc);
    if (count == m_sendCounts.end())
        count = m_sendCounts.emplace(ssrc, m_random() % 0xffffu).first;
    const QByteArray iv = frameIv(ssrc, timestamp, count->second);
    // Advanced before the outcome is known, so a failed attempt uses up its count too.
    ++count->second;
    QByteArray sealed = sealFrame(set->encryptionKey, static_cast<quint8>(m_ring->currentIndex()), iv,
        clearHeaderBytes(type), frame);
    if (sealed.isEmpty()) {
        setState(FrameCryptorState::EncryptionFailed);
        return std::nullopt;
    }
    setState(FrameCryptorState::Ok);
    return sealed;
}

std::optional<QByteArray> FrameCryptor::decrypt(const QByteArray& frame, FrameType type)
{
    if (frame.isEmpty())
        return frame;
    // Tested before the key lookup, so these frames need no key and leave the state alone. An
    // empty trailer must switch the test off, since every array ends with an empty one.
    if (!m_sifTrailer.isEmpty() && frame.endsWith(m_sifTrailer)) {
        QByteArray payload = frame.left(frame.size() - m_sifTrailer.size());
        if (payload == sifVp8KeyFrame() || payload == sifOpusSilence())
            return payload;
        return std::nullopt;
    }
    if (!m_ring) {
        setState(FrameCryptorState::InternalError);
        return std::nullopt;
    }
    const int index = frameKeyIndex(frame);
    if (m_ring->invalidAt(index)) {
        setState(FrameCryptorState::MissingKey);
        return std::nullopt;
    }
    const KeySet* set = m_ring->keySet(index);
    if (!set) {
        m_ring->decryptionFailed(index);
        setState(FrameCryptorState::MissingKey);
        return std::nullopt;
    }
    const int clear = clearHeaderBytes(type);
    if (auto plain = openFrame(set->encryptionKey, clear, frame)) {
        m_ring->decryptionSucceeded(index);
        setState(FrameCryptorState::Ok);
        return plain;
    }
    // The sender may have ratcheted its key: try the next keys of the window and adopt the one that
    // opens the frame.
    KeySet candidate = *set;
    // Works on a copy, so the slot keeps its key when no step opens the frame. Each step builds on
    // the one before; with the default window of 0 the loop does not run.
    for (int step = 0; step < m_ring->options().ratchetWindowSize; ++step) {
        std::optional<KeySet> next = m_ring->ratcheted(candidate);
        if (!next)
            break;
        candidate = std::move(*next);
        if (auto plain = openFrame(candidate.encryptionKey, clear, frame)) {
            m_ring->setKeySet(candidate, index);
            // Also clears the slot's failure count, and makes it the slot that encrypt uses on
            // this ring.
            m_ring->setCurrentIndex(index);
            setState(FrameCryptorState::KeyRatcheted);
            return plain;
        }
    }
    m_ring->decryptionFailed(index);
    // Asked again because the failure just counted may have crossed the limit: with a tolerance of
    // 0 the first failed frame already gives MissingKey.
    setState(m_ring->invalidAt(index) ? FrameCryptorState::MissingKey : FrameCryptorState::DecryptionFailed);
    return std::nullopt;
}

} // namespace callserver
