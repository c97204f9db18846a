// The key ring, its ratchet and failure counting, and the frame cryptor's own rules (layout, clear
// header, states, server-injected frames), without the independent peer.
#include <gtest/gtest.h>

#include "core/calls/callserver/frame_crypto.h"
#include "core/calls/callserver/key_ring.h"

using namespace callserver;

namespace {

const KeyMaterial kKey = KeyMaterial::fromText(QStringLiteral("c2hhcmVkIGNhbGwga2V5IGZvciB0ZXN0cyBvbmx5IQ=="));
const KeyMaterial kOtherKey = KeyMaterial::fromText(QStringLiteral("b3RoZXIgY2FsbCBrZXkgZm9yIHRlc3RzIG9ubHkhIQ=="));

std::shared_ptr<KeyRing> ringWith(const KeyMaterial& material, int index = 0, KeyRingOptions options = {})
{
    auto ring = std::make_shared<KeyRing>(options);
    EXPECT_TRUE(ring->setKey(material, index));
    return ring;
}

QByteArray frameOf(int size)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>(i * 13 + 1);
    return out;
}

TEST(KeyRing, DerivesDistinctKeysPerMaterialAndRatchetStep)
{
    const QByteArray salt = KeyRingOptions().ratchetSalt;
    const QByteArray text = deriveFrameKey(kKey, salt);
    const QByteArray raw = deriveFrameKey(KeyMaterial::fromBytes(kKey.bytes), salt);
    EXPECT_EQ(text.size(), 16);
    EXPECT_EQ(raw.size(), 16);
    EXPECT_NE(text, raw);
    EXPECT_EQ(text, deriveFrameKey(kKey, salt));
    EXPECT_NE(text, deriveFrameKey(kKey, "another salt"));
    // Raw material must not be empty.
    EXPECT_TRUE(deriveFrameKey(KeyMaterial::fromBytes({}), salt).isEmpty());

    KeyRing ring;
    ASSERT_TRUE(ring.setKey(kKey));
    const QByteArray before = ring.currentKeySet()->encryptionKey;
    const QByteArray chain = ring.ratchet();
    EXPECT_EQ(chain.size(), 32);
    EXPECT_EQ(ring.currentKeySet()->material.bytes, chain);
    EXPECT_NE(ring.currentKeySet()->encryptionKey, before);
    // The same ratchet from the same key gives the same key on every device.
    KeyRing other;
    other.setKey(kKey);
    other.ratchet();
    EXPECT_EQ(other.currentKeySet()->encryptionKey, ring.currentKeySet()->encryptionKey);
    // An empty slot has nothing to ratchet.
    EXPECT_TRUE(ring.ratchet(4).isEmpty());
}

TEST(KeyRing, IndexesWrapAndSwitchTheSendingKey)
{
    KeyRing ring;
    ASSERT_TRUE(ring.setKey(kKey, 0));
    ASSERT_TRUE(ring.setKey(kOtherKey, 17)); // 17 mod 16
    EXPECT_EQ(ring.currentIndex(), 1);
    ASSERT_NE(ring.keySet(0), nullptr);
    ASSERT_NE(ring.keySet(1), nullptr);
    EXPECT_NE(ring.keySet(0)->encryptionKey, ring.keySet(1)->encryptionKey);
    EXPECT_EQ(ring.keySet(2), nullptr);
    EXPECT_EQ(ring.keySet(200), nullptr);
    // A key kept for later does not change the sending key.
    ASSERT_TRUE(ring.setKey(kKey, 2, false));
    EXPECT_EQ(ring.currentIndex(), 1);
}

TEST(FrameCrypto, LayoutAndClearHeaderPerFrameType)
{
    struct Case {
        FrameType type;
        int clear;
    };
    const QByteArray key = deriveFrameKey(kKey, KeyRingOptions().ratchetSalt);
    const QByteArray iv = frameIv(0x01020304u, 0x0a0b0c0du, 5);
    EXPECT_EQ(iv.toHex(), "010203040a0b0c0d0a0b0c08");
    for (const Case& c : {Case{FrameType::VideoKey, 10}, Case{FrameType::VideoDelta, 3}, Case{FrameType::Audio, 1}}) {
        SCOPED_TRACE(c.clear);
        EXPECT_EQ(clearHeaderBytes(c.type), c.clear);
        const QByteArray frame = frameOf(40);
        const QByteArray sealed = sealFrame(key, 9, iv, c.clear, frame);
        ASSERT_EQ(sealed.size(), 40 + 16 + 12 + 2);
        EXPECT_EQ(sealed.left(c.clear), frame.left(c.clear));
        EXPECT_NE(sealed.mid(c.clear, 40 - c.clear), frame.mid(c.clear));
        EXPECT_EQ(sealed.mid(sealed.size() - 14, 12), iv);
        EXPECT_EQ(static_cast<quint8>(sealed[sealed.size() - 2]), 12);
        EXPECT_EQ(frameKeyIndex(sealed), 9);
        EXPECT_EQ(openFrame(key, c.clear, sealed).value_or("x"), frame);

        // The clear header is authenticated, and so is every other byte.
        QByteArray header = sealed;
        header[0] = static_cast<char>(header[0] ^ 1);
        EXPECT_FALSE(openFrame(key, c.clear, header).has_value());
        QByteArray body = sealed;
        body[c.clear + 1] = static_cast<char>(body[c.clear + 1] ^ 0x80);
        EXPECT_FALSE(openFrame(key, c.clear, body).has_value());
    }
    // Too short to hold a header, or a trailer that does not announce a 12-byte IV.
    EXPECT_TRUE(sealFrame(key, 0, iv, 10, frameOf(9)).isEmpty());
    EXPECT_FALSE(openFrame(key, 1, frameOf(30)).has_value());
    QByteArray badIv = sealFrame(key, 0, iv, 1, frameOf(20));
    badIv[badIv.size() - 2] = 16;
    EXPECT_FALSE(openFrame(key, 1, badIv).has_value());
}

TEST(FrameCrypto, SendCounterMakesEachIvUnique)
{
    auto ring = ringWith(kKey);
    FrameCryptor cryptor(ring, [] { return 0x10000u; }); // 0x10000 % 0xffff == 1
    const auto a = cryptor.encrypt(frameOf(20), FrameType::Audio, 7, 960);
    const auto b = cryptor.encrypt(frameOf(20), FrameType::Audio, 7, 960);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->mid(a->size() - 14, 12), frameIv(7, 960, 1));
    EXPECT_EQ(b->mid(b->size() - 14, 12), frameIv(7, 960, 2));
    EXPECT_EQ(cryptor.state(), FrameCryptorState::Ok);
    // Empty (DTX) frames pass as they are.
    EXPECT_EQ(cryptor.encrypt({}, FrameType::Audio, 7, 1920).value_or("x"), QByteArray());
}

TEST(FrameCrypto, StatesOfMissingAndWrongKeys)
{
    // No key to send with.
    FrameCryptor sender(std::make_shared<KeyRing>());
    EXPECT_FALSE(sender.encrypt(frameOf(20), FrameType::VideoDelta, 1, 1).has_value());
    EXPECT_EQ(sender.state(), FrameCryptorState::MissingKey);

    auto senderRing = ringWith(kKey, 3);
    FrameCryptor good(senderRing);
    const QByteArray sealed = *good.encrypt(frameOf(100), FrameType::VideoKey, 1, 1);

    // No key at the frame's index.
    FrameCryptor noSlot(ringWith(kKey, 0));
    EXPECT_FALSE(noSlot.decrypt(sealed, FrameType::VideoKey).has_value());
    EXPECT_EQ(noSlot.state(), FrameCryptorState::MissingKey);
    EXPECT_TRUE(isLocked(noSlot.state()));

    // A wrong key at the index, then the right one set: frames flow again.
    auto ring = ringWith(kOtherKey, 3);
    FrameCryptor receiver(ring);
    std::vector<FrameCryptorState> states;
    receiver.setStateListener([&](FrameCryptorState s) { states.push_back(s); });
    EXPECT_FALSE(receiver.decrypt(sealed, FrameType::VideoKey).has_value());
    EXPECT_EQ(receiver.state(), FrameCryptorState::DecryptionFailed);
    EXPECT_TRUE(isLocked(receiver.state()));
    ring->setKey(kKey, 3);
    EXPECT_EQ(receiver.decrypt(sealed, FrameType::VideoKey).value_or("x"), frameOf(100));
    EXPECT_EQ(receiver.state(), FrameCryptorState::Ok);
    EXPECT_FALSE(isLocked(receiver.state()));
    EXPECT_EQ((std::vector{FrameCryptorState::DecryptionFailed, FrameCryptorState::Ok}), states);
    // A frame read with the wrong clear header length does not open either.
    EXPECT_FALSE(receiver.decrypt(sealed, FrameType::VideoDelta).has_value());
}

TEST(FrameCrypto, FailureToleranceMarksTheKeyInvalidUntilANewKey)
{
    FrameCryptor sender(ringWith(kKey));
    const QByteArray sealed = *sender.encrypt(frameOf(50), FrameType::Audio, 1, 1);
    KeyRingOptions options;
    options.failureTolerance = 2;
    auto ring = ringWith(kOtherKey, 0, options);
    FrameCryptor receiver(ring);
    for (int i = 0; i < 2; ++i) {
        receiver.decrypt(sealed, FrameType::Audio);
        EXPECT_EQ(receiver.state(), FrameCryptorState::DecryptionFailed);
    }
    receiver.decrypt(sealed, FrameType::Audio);
    EXPECT_EQ(receiver.state(), FrameCryptorState::MissingKey);
    EXPECT_FALSE(ring->hasValidKey());
    ring->setKey(kKey, 0);
    EXPECT_TRUE(ring->hasValidKey());
    EXPECT_TRUE(receiver.decrypt(sealed, FrameType::Audio).has_value());
    // A shared key (no tolerance) is never given up.
    auto shared = ringWith(kOtherKey);
    FrameCryptor kept(shared);
    for (int i = 0; i < 20; ++i)
        kept.decrypt(sealed, FrameType::Audio);
    EXPECT_EQ(kept.state(), FrameCryptorState::DecryptionFailed);
    EXPECT_TRUE(shared->hasValidKey());
}

TEST(FrameCrypto, RatchetWindowFollowsASenderThatRatcheted)
{
    auto senderRing = ringWith(kKey, 2);
    senderRing->ratchet();
    senderRing->ratchet();
    FrameCryptor sender(senderRing);
    const QByteArray first = *sender.encrypt(frameOf(30), FrameType::VideoDelta, 1, 1);
    const QByteArray second = *sender.encrypt(frameOf(31), FrameType::VideoDelta, 1, 2);

    KeyRingOptions windowOfOne;
    windowOfOne.ratchetWindowSize = 1;
    FrameCryptor tooNarrow(ringWith(kKey, 2, windowOfOne));
    EXPECT_FALSE(tooNarrow.decrypt(first, FrameType::VideoDelta).has_value());
    EXPECT_EQ(tooNarrow.state(), FrameCryptorState::DecryptionFailed);

    KeyRingOptions window;
    window.ratchetWindowSize = 8;
    auto ring = ringWith(kKey, 2, window);
    FrameCryptor receiver(ring);
    EXPECT_EQ(receiver.decrypt(first, FrameType::VideoDelta).value_or("x"), frameOf(30));
    EXPECT_EQ(receiver.state(), FrameCryptorState::KeyRatcheted);
    // The ratcheted key is kept: the next frame opens directly.
    EXPECT_EQ(ring->currentKeySet()->encryptionKey, senderRing->currentKeySet()->encryptionKey);
    EXPECT_EQ(receiver.decrypt(second, FrameType::VideoDelta).value_or("x"), frameOf(31));
    EXPECT_EQ(receiver.state(), FrameCryptorState::Ok);
}

TEST(FrameCrypto, ServerInjectedFrames)
{
    const QByteArray trailer = QByteArray::fromHex("4c4b2d53494654");
    FrameCryptor receiver(ringWith(kKey));
    receiver.setSifTrailer(trailer);
    const QByteArray vp8 = QByteArray::fromHex("1002009d012a080008000047088585888584880202000c0d6000feffab5080");
    EXPECT_EQ(receiver.decrypt(vp8 + trailer, FrameType::VideoKey).value_or("x"), vp8);
    QByteArray opus(80, '\0');
    opus[0] = static_cast<char>(0xf8);
    opus[1] = static_cast<char>(0xff);
    opus[2] = static_cast<char>(0xfe);
    EXPECT_EQ(receiver.decrypt(opus + trailer, FrameType::Audio).value_or("x"), opus);
    // Anything else carrying the marker is dropped, and none of this is a decryption failure.
    EXPECT_FALSE(receiver.decrypt(frameOf(40) + trailer, FrameType::VideoDelta).has_value());
    EXPECT_EQ(receiver.state(), FrameCryptorState::New);
    // Without a marker set, the same bytes are an ordinary frame (here naming a key index with no key).
    FrameCryptor plain(ringWith(kKey));
    EXPECT_FALSE(plain.decrypt(vp8 + trailer, FrameType::VideoKey).has_value());
    EXPECT_EQ(plain.state(), FrameCryptorState::MissingKey);
}

} // namespace
