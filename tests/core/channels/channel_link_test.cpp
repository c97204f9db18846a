// The channel link format: the cases of the link table, parsed and built back.
#include "core/channels/channel_link.h"

#include <gtest/gtest.h>

#include "core/channels/channel_key.h"

namespace {

// Checks that a link's text splits into code and key, and that build() writes what parse() reads.
// The table separates three outcomes: no link at all, a link whose key is missing, and a link with
// a key text that does not decode to a usable key. The round trip then covers links with and
// without a key.
const QString kServer = QStringLiteral("https://chat.example.org");
const QString kCode = QStringLiteral("AbCdEf123456");  // 12 characters
const QByteArray kKey = QByteArray(32, '\x5a');
// Has to stay below kKey: globals of one source file are initialised in the order they are
// written.
const QString kKeyText = ChannelKey::encode(kKey);  // 43 characters

TEST(ChannelLink, ParsesTheLinkTable) {
    // 40 characters decode to 30 bytes, so the link keeps this key text while keyBytes() gives
    // nothing.
    const QString key40 = QString(40, QLatin1Char('A'));
    const struct {
        const char* why;
        QString text;
        std::optional<QString> code;  // nothing: not a link
        std::optional<QString> key;
        // Whether keyBytes() gives a value; key() may hold a text even when this is false.
        bool keyUsable;
    } cases[] = {
        {"no fragment", kServer + "/c/" + kCode, kCode, std::nullopt, false},
        {"with #k=", kServer + "/c/" + kCode + "#k=" + kKeyText, kCode, kKeyText, true},
        {"with # alone", kServer + "/c/" + kCode + "#" + kKeyText, kCode, kKeyText, true},
        {"query ignored", kServer + "/c/" + kCode + "?ref=share&x=1#k=" + kKeyText, kCode, kKeyText, true},
        {"path after code", kServer + "/c/" + kCode + "/about#k=" + kKeyText, kCode, kKeyText, true},
        {"inside a sentence", "join us: " + kServer + "/c/" + kCode + " today", kCode, std::nullopt, false},
        {"surrounding spaces", "  " + kServer + "/c/" + kCode + "\n", kCode, std::nullopt, false},
        {"bare 10-letter code", QStringLiteral("abcdefghij"), QStringLiteral("abcdefghij"), std::nullopt, false},
        {"bare code with key", "abcdefghij#k=" + kKeyText, QStringLiteral("abcdefghij"), kKeyText, true},
        {"bare 7-character code", QStringLiteral("abcdefg"), std::nullopt, std::nullopt, false},
        {"bare code with a space", QStringLiteral("abcde fghij"), std::nullopt, std::nullopt, false},
        {"40-character key", kServer + "/c/" + kCode + "#k=" + key40, kCode, key40, false},
        {"code over 24 cut to 24", kServer + "/c/" + QString(30, QLatin1Char('x')), QString(24, QLatin1Char('x')),
         std::nullopt, false},
        {"7-character code after /c/", kServer + "/c/abcdefg", std::nullopt, std::nullopt, false},
        {"key too short", kServer + "/c/" + kCode + "#k=abc", kCode, std::nullopt, false},
        {"empty", QString(), std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const std::optional<ChannelLink> link = ChannelLink::parse(c.text);
        // An ASSERT, since the lines below read both optionals; a mismatch ends the test at that
        // row.
        ASSERT_EQ(link.has_value(), c.code.has_value()) << c.why;
        // Rows that expect no link have nothing more to compare.
        if (!link) continue;
        EXPECT_EQ(link->code(), *c.code) << c.why;
        // Compares optionals, so a row without a key also demands that key() is empty, as with
        // "#k=abc", where the code survives and the short key is dropped.
        EXPECT_EQ(link->key(), c.key) << c.why;
        EXPECT_EQ(link->keyBytes().has_value(), c.keyUsable) << c.why;
    }
}

TEST(ChannelLink, BuildAndParseRoundTrip) {
    const QString withKey = ChannelLink::build(kServer, kCode, kKey);
    // Spelled out in full, because a round trip alone would accept any format that both sides
    // agree on.
    EXPECT_EQ(withKey, kServer + "/c/" + kCode + "#k=" + kKeyText);
    const std::optional<ChannelLink> parsed = ChannelLink::parse(withKey);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->code(), kCode);
    EXPECT_EQ(parsed->keyBytes(), kKey);

    const QString withoutKey = ChannelLink::build(kServer, kCode, std::nullopt);
    EXPECT_EQ(withoutKey, kServer + "/c/" + kCode);
    const std::optional<ChannelLink> plain = ChannelLink::parse(withoutKey);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->code(), kCode);
    // A link built without a key must parse to an absent key, not to an empty text.
    EXPECT_FALSE(plain->key());

    // A code that is not a plain word cannot add to the link's path or start its fragment.
    EXPECT_EQ(ChannelLink::build(kServer, QStringLiteral("a/b#c"), std::nullopt), kServer + "/c/a%2Fb%23c");
}

}  // namespace
