// The frame encryption of a call-server room on the media path of a peer connection: every sender's
// frames are encrypted and every received track's frames decrypted with the room's shared key.
#pragma once

#include <QByteArray>
#include <functional>
#include <memory>

#include "core/calls/callserver/frame_crypto.h"
#include "platform/rtc/peer_connection.h"

namespace callserver {

class KeyProvider;

// Told of a track's encryption state changes; called on any thread.
using CryptorStateSink = std::function<void(const rtc::FrameTransformTarget& target, FrameCryptorState state)>;

// Transforms for a connection's senders (`rtc::PeerConnection::setSendTransforms`) and receivers
// (`setReceiveTransforms`): each sender or receiver gets a cryptor of its own on the provider's shared key
// ring, so a key set on the provider applies to the next frame of every track. Audio frames keep their
// first byte in the clear, VP8 key frames ten bytes and delta frames three. A frame that cannot be
// encrypted or opened is dropped, and the sink hears of the track's state. `sifTrailer` marks frames the
// server injects itself. No provider: no factory (frames pass unchanged).
rtc::FrameTransformFactory encryptingFactory(std::shared_ptr<KeyProvider> keys, CryptorStateSink sink,
                                             QByteArray sifTrailer = {});
rtc::FrameTransformFactory decryptingFactory(std::shared_ptr<KeyProvider> keys, CryptorStateSink sink,
                                             QByteArray sifTrailer = {});

}  // namespace callserver
