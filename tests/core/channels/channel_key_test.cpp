// Channel keys and the content sealed with them, checked against a fixture sealed by an independent
// AES-256-GCM implementation.
#include "core/channels/channel_key.h"

#include <gtest/gtest.h>

#include "core/base/encoding.h"

namespace {

// Pins the text form of channel keys and the byte layout of sealed content. The fixed key of bytes
// 0 to 31 opens fixtures made elsewhere, so a matching mistake in sealing and opening cannot pass
// unseen. Further tests seal and open with the same class, then damage the input in one way at a
// time and expect nothing back.
const QByteArray kKey = [] {
    QByteArray key;
    for (int i = 0; i < 32; ++i) key.append(char(i));
    return key;
}();
const QString kKeyText = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
// {"name":"Daily news","description":"","website":""} sealed under kKey with the nonce a0..ab.
const QString kSealedMeta = QStringLiteral(
    "oKGio6SlpqeoqaqrnToSTCiuIIVAIea6awPgsBXbKjK+lSYJ721U7w/fHG68VH3djQ5xSjr+d6F9H6HDZTk7aazqVuIAkB+zC9jP2/aD7w==");
// The JSON array [1] sealed the same way.
const QString kSealedArray = QStringLiteral("oKGio6SlpqeoqaqrvSkh/nHXMJTrv93w2xRq8plQwA==");

TEST(ChannelKey, KeyTextIsUnpaddedBase64UrlOfExactly32Bytes) {
    EXPECT_EQ(ChannelKey::encode(kKey), kKeyText);
    EXPECT_EQ(ChannelKey::decode(kKeyText), kKey);
    EXPECT_EQ(ChannelKey::decode(kKeyText + "="), kKey);
    // A generated key is 256 bits; at 6 bits a character that takes 43 characters, with the 44th
    // being the '=' that encode leaves out.
    const QByteArray generated = ChannelKey::generate();
    ASSERT_EQ(generated.size(), 32);
    EXPECT_EQ(ChannelKey::encode(generated).size(), 43);
    EXPECT_FALSE(ChannelKey::encode(generated).contains('='));
    EXPECT_EQ(ChannelKey::decode(ChannelKey::encode(generated)), generated);

    // Each row breaks one rule. The 31 and 33 byte rows sit on either side of the only accepted
    // length.
    const struct {
        const char* why;
        QString text;
    } refused[] = {
        {"16 bytes", encoding::base64Url(QByteArray(16, 'x'), false)},
        {"33 bytes", encoding::base64Url(QByteArray(33, 'x'), false)},
        {"31 bytes", encoding::base64Url(QByteArray(31, 'x'), false)},
        {"standard alphabet", QString(kKeyText).replace('A', '+')},
        {"not base64", QStringLiteral("this is not a key at all, not even close!!!")},
        {"one character too many", kKeyText + "A"},
        {"empty", QString()},
        {"non-ASCII", QString(kKeyText).replace(0, 1, QChar(0x00e9))},
    };
    for (const auto& c : refused) EXPECT_FALSE(ChannelKey::decode(c.text)) << c.why;
}

TEST(ChannelKey, OpensTextSealedByAnIndependentImplementation) {
    const std::optional<Json> opened = ChannelKey::openJson(kKey, kSealedMeta);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, Json::parse(R"({"name":"Daily news","description":"","website":""})"));
}

TEST(ChannelKey, SealedTextIsFreshEachTimeAndOpensOnlyWithItsKey) {
    const Json map = Json::parse(R"({"t":"héllo","fn":"a.pdf"})");
    const QString first = ChannelKey::sealJson(kKey, map);
    const QString second = ChannelKey::sealJson(kKey, map);
    // The same key and map must give different texts, because each sealing takes a new nonce;
    // reusing one under AES-GCM would break its protection.
    EXPECT_NE(first, second);
    EXPECT_EQ(ChannelKey::openJson(kKey, first), map);
    EXPECT_EQ(ChannelKey::openJson(kKey, second), map);

    const QByteArray otherKey = ChannelKey::generate();
    EXPECT_FALSE(ChannelKey::openJson(otherKey, first)) << "wrong key";
    // Eight base64 characters hold at most six bytes, so this cut falls within the 16-byte tag at
    // the end.
    EXPECT_FALSE(ChannelKey::openJson(kKey, first.left(first.size() - 8))) << "truncated";
    // This fixture decrypts correctly under kKey, so the refusal can only come from the JSON being
    // an array.
    EXPECT_FALSE(ChannelKey::openJson(kKey, kSealedArray)) << "not a map";
    EXPECT_FALSE(ChannelKey::openJson(kKey, QString())) << "empty";
    EXPECT_FALSE(ChannelKey::openJson(kKey, std::nullopt)) << "absent";
    EXPECT_FALSE(ChannelKey::openJson(kKey, QStringLiteral("%%%%"))) << "not base64";
    // 12 bytes of nonce and 16 of tag make 28, the size of sealed empty content; 27 cannot hold
    // both.
    EXPECT_FALSE(ChannelKey::openJson(kKey, encoding::base64(QByteArray(27, 'x')))) << "shorter than 28 bytes";
    // A sealed text that is not JSON.
    EXPECT_FALSE(ChannelKey::openJson(kKey, encoding::base64(ChannelKey::sealBytes(kKey, "not json"))));
}

TEST(ChannelKey, SealedBytesAreNonceCiphertextTag) {
    // The length is given explicitly because the data starts with a zero byte, where a plain C
    // string would end. The 17 bytes include the literal's closing NUL.
    const QByteArray plain("\x00\x01picture bytes\xff", 17);
    const QByteArray sealed = ChannelKey::sealBytes(kKey, plain);
    EXPECT_EQ(sealed.size(), 12 + plain.size() + 16);
    EXPECT_EQ(ChannelKey::openBytes(kKey, sealed), plain);
    QByteArray damaged = sealed;
    // Flips one bit of the ciphertext, which runs from index 12 to 28 here, so the tag no longer
    // matches.
    damaged[20] = char(damaged[20] ^ 1);
    EXPECT_FALSE(ChannelKey::openBytes(kKey, damaged));
    EXPECT_FALSE(ChannelKey::openBytes(ChannelKey::generate(), sealed));
    EXPECT_FALSE(ChannelKey::openBytes(kKey, QByteArray()));
    EXPECT_FALSE(ChannelKey::openBytes(kKey, sealed.left(27)));
}

}  // namespace
