// PIN check values and PIN-key sealing.
#include "core/crypto/pin_keys.h"

#include <QStringList>
#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/base/encoding.h"

namespace {

// Fixed PIN and salt make the result repeatable. A change of hash, round count or output length
// would change it, and values stored earlier would no longer verify.
TEST(PinKeys, DeriveIsPbkdf2With60000Rounds) {
    // python3 -c 'import hashlib; print(hashlib.pbkdf2_hmac("sha256", "1234".encode(), b"0123456789abcdef",
    //   60000, 32).hex())'
    EXPECT_EQ(PinKeys::derive("1234", "0123456789abcdef").toHex(), "51e4675285a7b3464035aa22583d1adc0c6801d559ac6e6b8020797b6c70606e");
}

TEST(PinKeys, HashVerifiesOnlyItsPin) {
    const QString first = PinKeys::hash("2468");
    const QString second = PinKeys::hash("2468");
    EXPECT_NE(first, second) << "each value has its own salt";
    for (const QString& stored : {first, second}) {
        // The stored form is the salt and the check, both in base64, joined by a colon. The base64
        // alphabet has no colon, so the split is unambiguous.
        const QStringList parts = stored.split(u':');
        ASSERT_EQ(parts.size(), 2);
        // An undecodable part becomes empty here and fails on its size.
        EXPECT_EQ(encoding::fromBase64(parts[0]).value_or("").size(), 16);
        EXPECT_EQ(encoding::fromBase64(parts[1]).value_or("").size(), 32);
        EXPECT_TRUE(PinKeys::verify("2468", stored));
        EXPECT_FALSE(PinKeys::verify("2469", stored));
        EXPECT_FALSE(PinKeys::verify("", stored));
    }
    // The check covers the label too: a bare derivation of the PIN is not a check value.
    const QByteArray salt(16, 's');
    // This value has the right shape, a 16-byte salt and a 32-byte check, so it gets past the
    // parsing and fails on the comparison.
    EXPECT_FALSE(PinKeys::verify("2468", encoding::base64(salt) + ":" + encoding::base64(PinKeys::derive("2468", salt))));
}

// Two outcomes are kept apart: an absent value or one without a colon simply does not match, while
// parts that are not base64, or a third part, throw.
TEST(PinKeys, MalformedStoredValues) {
    EXPECT_FALSE(PinKeys::verify("1234", std::nullopt));
    EXPECT_FALSE(PinKeys::verify("1234", QString()));
    EXPECT_FALSE(PinKeys::verify("1234", QStringLiteral("no colon here")));
    // Both parts decode to nothing.
    EXPECT_FALSE(PinKeys::verify("1234", QStringLiteral(":"))) << "an empty check never matches";
    for (const QString& bad : {QStringLiteral("***:AAAA"), QStringLiteral("AAAA:not base64!"),
                               QStringLiteral("AAAA:AAAA:AAAA")})
        EXPECT_THROW(PinKeys::verify("1234", bad), crypto::CryptoError) << bad.toStdString();
}

TEST(PinKeys, BytesAndStringsRoundTripAndFailOnWrongKeyOrDamage) {
    const QByteArray key = crypto::randomBytes(32);
    const QByteArray sealed = PinKeys::encryptBytes(key, "vault record");
    // The sealed form is a 12-byte nonce, the 12 bytes of the text and a 16-byte tag, 40 bytes in
    // all.
    EXPECT_EQ(sealed.size(), 12 + 12 + 16);
    EXPECT_EQ(PinKeys::decryptBytes(key, sealed), "vault record");
    EXPECT_EQ(PinKeys::decryptBytes(key, PinKeys::encryptBytes(key, "")), "");

    // The steps give bits 0, 85, 170 and 255, which lie in key bytes 0, 10, 21 and 31, so both
    // ends and the middle of the key are shown to matter.
    for (int bit = 0; bit < 256; bit += 85) {
        QByteArray wrong = key;
        wrong[bit / 8] = static_cast<char>(wrong[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_THROW(PinKeys::decryptBytes(wrong, sealed), crypto::CryptoError) << "bit " << bit;
    }
    QByteArray damaged = sealed;
    // Byte 15 is past the 12-byte nonce, so the damage is in the encrypted text.
    damaged[15] = static_cast<char>(damaged[15] ^ 0x40);
    EXPECT_THROW(PinKeys::decryptBytes(key, damaged), crypto::CryptoError);
    // Nonce and tag alone take 28 bytes, so 27 cannot hold even an empty text.
    EXPECT_THROW(PinKeys::decryptBytes(key, sealed.left(27)), crypto::CryptoError);
    // Keys one byte short or one byte long are refused, not padded or cut.
    EXPECT_THROW(PinKeys::decryptBytes(key.left(31), sealed), crypto::CryptoError);
    EXPECT_THROW(PinKeys::encryptBytes(key + "x", "data"), crypto::CryptoError);

    // The leading byte order mark must survive, which a UTF-8 decoder that strips it would break.
    // The emoji is a surrogate pair in the QString and four bytes in UTF-8.
    const QString text = QStringLiteral("\uFEFFgrüße 🌍");
    const QString sealedText = PinKeys::encryptString(key, text);
    EXPECT_TRUE(encoding::fromBase64(sealedText));
    EXPECT_EQ(PinKeys::decryptString(key, sealedText), text);
    EXPECT_THROW(PinKeys::decryptString(key, "not base64!"), crypto::CryptoError);
    // These bytes decrypt correctly but are not UTF-8, so the error comes from the text step, not
    // from the cipher.
    EXPECT_THROW(PinKeys::decryptString(key, encoding::base64(PinKeys::encryptBytes(key, "\xff\xfe"))),
                 crypto::CryptoError);
}

}  // namespace
