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
// (`setReceiveTransforms`). `sifTrailer` marks frames the server injects itself.
rtc::FrameTransformFactory encryptingFactory(std::shared_ptr<KeyProvider> keys, CryptorStateSink sink,
                                             QByteArray sifTrailer = {});
rtc::FrameTransformFactory decryptingFactory(std::shared_ptr<KeyProvider> keys, CryptorStateSink sink,
                                             QByteArray sifTrailer = {});

}  // namespace callserver
