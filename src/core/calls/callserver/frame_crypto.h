// End-to-end encryption of encoded media frames in a call-server room. It sits between the encoder and
// the RTP payloader on the send side and between the depayloader and the decoder on the receive side,
// so the server forwards frames it cannot read.
//
// An encrypted frame is laid out as
//   clear header | AES-GCM ciphertext and 16-byte tag | IV (12 bytes) | 12 | key index
// The clear header stays readable for the server and the payloader: 10 bytes of a VP8 key frame, 3 of
// a VP8 delta frame, the 1 TOC byte of an Opus frame. It is also the GCM additional data.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/calls/callserver/key_ring.h"

namespace callserver {

enum class FrameType { Audio, VideoKey, VideoDelta };

// Per-track encryption state, as reported to the call engine.
enum class FrameCryptorState { New, Ok, EncryptionFailed, DecryptionFailed, MissingKey, KeyRatcheted, InternalError };

// True for the states in which the track's media cannot be shown or heard.
bool isLocked(FrameCryptorState state);
QString stateName(FrameCryptorState state);

constexpr int kFrameIvBytes = 12;
constexpr int kFrameTagBytes = 16;
constexpr int kFrameTrailerBytes = 2;

// Bytes at the start of a frame left in the clear.
int clearHeaderBytes(FrameType type);

// The 12-byte IV: SSRC, RTP timestamp, and the timestamp minus the stream's send count (mod 0xffff),
// each as a big-endian 32-bit number.
QByteArray frameIv(quint32 ssrc, quint32 timestamp, quint32 sendCount);

// Encrypts one frame with a 16-byte key. Empty when the frame is shorter than its clear header, the
// IV is not 12 bytes or the cipher fails.
QByteArray sealFrame(const QByteArray& key, quint8 keyIndex, const QByteArray& iv, int clearBytes,
    const QByteArray& frame);
// Decrypts one frame laid out as above; none when it is malformed or the key does not open it.
std::optional<QByteArray> openFrame(const QByteArray& key, int clearBytes, const QByteArray& frame);
// The key index carried in an encrypted frame's last byte (-1 for an empty frame).
int frameKeyIndex(const QByteArray& frame);

// One track's cryptor: encrypts outgoing or decrypts incoming frames with the room's key ring and
// tracks the track's encryption state. Not thread-safe; the caller serialises frames of one track.
class FrameCryptor {
public:
    using StateListener = std::function<void(FrameCryptorState)>;
    using Random = std::function<quint32()>;

    // `random` seeds each stream's send count (default: a secure random number).
    explicit FrameCryptor(std::shared_ptr<KeyRing> ring, Random random = {});

    FrameCryptorState state() const { return m_state; }
    // Called whenever the state changes.
    void setStateListener(StateListener listener) { m_listener = std::move(listener); }
    // The marker the server appends to frames it injects itself (they are not encrypted).
    void setSifTrailer(const QByteArray& trailer) { m_sifTrailer = trailer; }

    // The encrypted frame, an empty frame unchanged, or none when it cannot be sent (no key, a frame
    // shorter than its clear header): the frame is then dropped.
    std::optional<QByteArray> encrypt(const QByteArray& frame, FrameType type, quint32 ssrc, quint32 timestamp);
    // The clear frame, or none when the frame is dropped: no usable key, a failed decryption, a
    // malformed frame, or an unknown server-injected frame. Known server-injected frames pass in clear.
    std::optional<QByteArray> decrypt(const QByteArray& frame, FrameType type);

private:
    void setState(FrameCryptorState state);

    std::shared_ptr<KeyRing> m_ring;
    Random m_random;
    StateListener m_listener;
    FrameCryptorState m_state = FrameCryptorState::New;
    QByteArray m_sifTrailer;
    std::map<quint32, quint32> m_sendCounts;
};

} // namespace callserver
