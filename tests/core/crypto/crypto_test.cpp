// The primitives against published answers, and the failure paths of AES-GCM and X25519.
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

namespace {

// Keeps the byte vectors readable. QByteArray::fromHex skips characters that are not hex digits,
// so a mistyped vector comes out shorter instead of raising an error.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

TEST(Crypto, Sha2KnownAnswers) {
    EXPECT_EQ(crypto::sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::sha512("abc").toHex(),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    // Empty input is valid and has a fixed digest of its own.
    EXPECT_EQ(crypto::sha256("").toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, HmacSha256Rfc4231) {
    EXPECT_EQ(crypto::hmacSha256(QByteArray(20, '\x0b'), "Hi There").toHex(),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    // A key shorter than the 64-byte block, which HMAC pads with zeros; together with the
    // oversized key below, both ways of fitting a key to the block are covered.
    EXPECT_EQ(crypto::hmacSha256("Jefe", "what do ya want for nothing?").toHex(),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Case 6: a key longer than the block size is hashed first.
    EXPECT_EQ(crypto::hmacSha256(QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")
                  .toHex(),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, HkdfSha256Rfc5869) {
    // Case 1.
    EXPECT_EQ(crypto::hkdfSha256(QByteArray(22, '\x0b'), hex("000102030405060708090a0b0c"),
                                 hex("f0f1f2f3f4f5f6f7f8f9"), 42)
                  .toHex(),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Case 3: no salt and no info.
    EXPECT_EQ(crypto::hkdfSha256(QByteArray(22, '\x0b'), {}, {}, 42).toHex(),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // HKDF numbers its 32-byte blocks with a single byte, so 255 * 32 = 8160 bytes is the most it
    // can give. One more must throw rather than let the counter wrap.
    EXPECT_THROW(crypto::hkdfSha256("ikm", "salt", "info", 255 * 32 + 1), crypto::CryptoError);
}

TEST(Crypto, Pbkdf2Sha256KnownAnswers) {
    // The PBKDF2-HMAC-SHA256 answers for "password"/"salt" (draft-josefsson-scrypt-kdf and RFC 7914 section 11).
    EXPECT_EQ(crypto::pbkdf2Sha256("password", "salt", 1, 32).toHex(),
              "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
    // Same input as above with 4096 rounds, which a function that ignored the count would fail.
    EXPECT_EQ(crypto::pbkdf2Sha256("password", "salt", 4096, 32).toHex(),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    // 64 bytes need two SHA-256 blocks, so this also checks that the second block is derived with
    // its own number.
    EXPECT_EQ(crypto::pbkdf2Sha256("passwd", "salt", 1, 64).toHex(),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
              "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // Zero rounds are refused by an exception and give no output.
    EXPECT_THROW(crypto::pbkdf2Sha256("password", "salt", 0, 32), crypto::CryptoError);
}

TEST(Crypto, Argon2idReferenceAnswers) {
    // From the reference implementation's test suite (version 0x13, "password", "somesalt", t=2, m=256 KiB).
    EXPECT_EQ(crypto::argon2id("password", "somesalt", 2, 256, 1, 32).toHex(),
              "9dfeb910e80bad0311fee20f9c0e2b12c17987b4cac90c2ef54d5b3021c68bfe");
    // Only the number of lanes changes, from 1 to 2, and the answer is entirely different. The
    // lanes are thus as much a part of a derived key as the password and salt.
    EXPECT_EQ(crypto::argon2id("password", "somesalt", 2, 256, 2, 32).toHex(),
              "6d093c501fd5999645e0ea3bf620d7b8be7fd2db59c20d9fff9539da2bf57037");
    // A salt shorter than eight bytes is a parameter error, not a crash.
    EXPECT_THROW(crypto::argon2id("password", "short", 2, 256, 1, 32), crypto::CryptoError);
}

TEST(Crypto, X25519Rfc7748) {
    const QByteArray alicePrivate = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray bobPrivate = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    // Each public key is derived from its private key, then both sides compute the secret from
    // their own private and the other's public key and must meet at one value.
    const QByteArray alicePublic = crypto::x25519PublicKey(alicePrivate);
    const QByteArray bobPublic = crypto::x25519PublicKey(bobPrivate);
    EXPECT_EQ(alicePublic.toHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(bobPublic.toHex(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // A refused exchange gives no value; value_or turns that into an empty string, so the
    // comparison fails instead of reading an empty optional.
    EXPECT_EQ(crypto::x25519Shared(alicePrivate, bobPublic).value_or("").toHex(), shared);
    EXPECT_EQ(crypto::x25519Shared(bobPrivate, alicePublic).value_or("").toHex(), shared);
}

TEST(Crypto, X25519RefusesBadInput) {
    const auto pair = crypto::x25519Generate();
    EXPECT_EQ(pair.privateKey.size(), 32);
    EXPECT_EQ(crypto::x25519PublicKey(pair.privateKey), pair.publicKey);
    // Wrong lengths, one byte short or one too long, give an empty result here, whereas
    // x25519PublicKey throws on them. Callers must handle both ways.
    EXPECT_FALSE(crypto::x25519Shared(pair.privateKey, QByteArray(31, 'x')));
    EXPECT_FALSE(crypto::x25519Shared(QByteArray(33, 'x'), pair.publicKey));
    // A low-order point (here zero) gives an all-zero secret, which is refused.
    EXPECT_FALSE(crypto::x25519Shared(pair.privateKey, QByteArray(32, '\0')));
    EXPECT_THROW(crypto::x25519PublicKey(QByteArray(16, 'x')), crypto::CryptoError);
}

TEST(Crypto, AesGcmRoundTripAndFailures) {
    const QByteArray key = crypto::randomBytes(32);
    for (const QByteArray& plain : {QByteArray(), QByteArray("hello"), crypto::randomBytes(100000)}) {
        const QByteArray sealed = crypto::aesGcmSeal(key, plain);
        // The sealed form is a 12-byte nonce, the ciphertext at the length of the text, and a
        // 16-byte tag. Empty text therefore still takes 28 bytes.
        ASSERT_EQ(sealed.size(), 12 + plain.size() + 16);
        EXPECT_EQ(crypto::aesGcmOpen(key, sealed), plain);
    }
    const QByteArray sealed = crypto::aesGcmSeal(key, "secret text");
    // The nonce is the first 12 bytes. Using one twice under the same key breaks GCM, so sealing
    // the same text again must not repeat it.
    EXPECT_NE(crypto::aesGcmSeal(key, "secret text").left(12), sealed.left(12)) << "nonces must be fresh";

    QByteArray oneBitOff = key;
    // Flips the lowest bit of the last key byte, the smallest possible change of key.
    oneBitOff[31] = static_cast<char>(oneBitOff[31] ^ 0x01);
    EXPECT_FALSE(crypto::aesGcmOpen(oneBitOff, sealed));
    // One position in each part: byte 0 lies in the nonce, byte 12 is the first of the ciphertext
    // and the last byte belongs to the tag. Damage in any of them must make opening fail.
    for (qsizetype at : {qsizetype(0), qsizetype(12), sealed.size() - 1}) {
        QByteArray damaged = sealed;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x80);
        EXPECT_FALSE(crypto::aesGcmOpen(key, damaged)) << "byte " << at;
    }
    // 27 bytes is one less than nonce and tag together, so there cannot be a whole message.
    EXPECT_FALSE(crypto::aesGcmOpen(key, sealed.left(27)));
    // Opening with a key of the wrong size gives an empty result, while sealing with one throws.
    EXPECT_FALSE(crypto::aesGcmOpen(key.left(16), sealed));
    EXPECT_THROW(crypto::aesGcmSeal(key.left(31), "x"), crypto::CryptoError);
}

TEST(Crypto, AesGcmKnownAnswer) {
    // Test case 14 of McGrew and Viega's GCM paper: 256-bit zero key, zero nonce, one zero
    // block, no associated data; laid out as nonce + ciphertext + tag.
    const QByteArray sealed = hex("000000000000000000000000"
                                  "cea7403d4d606b6e074ec5d3baf39d18"
                                  "d0d1c8a799996bf0265b98b5d48ab919");
    // Only opening can be held against a fixed answer, because aesGcmSeal picks a fresh nonce on
    // each call.
    EXPECT_EQ(crypto::aesGcmOpen(QByteArray(32, '\0'), sealed), QByteArray(16, '\0'));
}

TEST(Crypto, RandomBytesAndConstantTimeEquals) {
    // Asking for no bytes is allowed and gives an empty array.
    EXPECT_EQ(crypto::randomBytes(0).size(), 0);
    // Two draws of 32 bytes agree by chance with odds of 1 in 2^256, so equality would mean that
    // the source repeats itself.
    EXPECT_NE(crypto::randomBytes(32), crypto::randomBytes(32));
    EXPECT_TRUE(crypto::constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(crypto::constantTimeEquals("", ""));
    EXPECT_FALSE(crypto::constantTimeEquals("abc", "abd"));
    // Different lengths compare as unequal, even when the shorter value is the start of the
    // longer.
    EXPECT_FALSE(crypto::constantTimeEquals("abc", "abcd"));
}

}  // namespace
