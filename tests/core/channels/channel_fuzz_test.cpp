// Sealed channel content, key texts and links come from the server and from other people: damaged or
// random input gives "nothing", never a crash, and never a different opened value.
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include "core/channels/channel_key.h"
#include "core/channels/channel_link.h"
#include "core/channels/channel_records.h"

namespace {

// Hits the channel key and link parsers with 2000 randomly damaged inputs per test. mutated()
// makes one to three edits to a valid text: overwrite a byte, cut the tail, insert a run of one to
// four equal bytes, or swap in a character from the alphabet. It stops early once a cut at
// position 0 has emptied the text. The random generators have fixed seeds, but keys come from
// generate(), so the damaged texts differ between runs.
QByteArray mutated(QRandomGenerator& rng, QByteArray text) {
    const int edits = 1 + rng.bounded(3);
    for (int i = 0; i < edits && !text.isEmpty(); ++i) {
        const int at = rng.bounded(int(text.size()));
        switch (rng.bounded(4)) {
            case 0: text[at] = char(rng.bounded(256)); break;
            case 1: text.truncate(at); break;
            case 2: text.insert(at, QByteArray(1 + rng.bounded(4), char(rng.bounded(256)))); break;
            default: {
                // Both base64 alphabets plus the link's own '#' and '=', so that many edits still
                // look plausible and get past the first checks.
                static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_#=";
                // Minus one keeps the literal's closing NUL out of the choice.
                text[at] = kAlphabet[rng.bounded(int(sizeof kAlphabet - 1))];
            }
        }
    }
    return text;
}

TEST(ChannelFuzz, DamagedSealedTextsOpenToNothingOrTheSealedMap) {
    QRandomGenerator rng(20261217);
    const QByteArray key = ChannelKey::generate();
    const Json map = Json::parse(R"({"t":"hello","fn":"a.txt","poll":{"q":"?","o":["x","y"],"multi":true}})");
    const QByteArray sealed = ChannelKey::sealJson(key, map).toUtf8();
    for (int round = 0; round < 2000; ++round) {
        const QString damaged = QString::fromUtf8(mutated(rng, sealed));
        std::optional<Json> opened;
        ASSERT_NO_THROW(opened = ChannelKey::openJson(key, damaged));
        // An edit can leave the text as it was, for instance by writing the same character again,
        // so opening is allowed, but only to the original map.
        if (opened) {
            EXPECT_EQ(*opened, map);
        }
        // Built whether or not the content opened, so reading poll options must also cope with a
        // post that has no opened content.
        const ChannelPost post(Json{{"id", 1}, {"ciphertext", damaged.toStdString()}}, opened);
        EXPECT_NO_THROW((void)post.pollOptions());
    }
}

TEST(ChannelFuzz, KeyTextsAndLinksNeverThrow) {
    QRandomGenerator rng(81);
    const QString link = ChannelLink::build(QStringLiteral("https://chat.example.org"), QStringLiteral("AbCdEf123456"),
                                            ChannelKey::generate());
    for (int round = 0; round < 2000; ++round) {
        const QString damaged = QString::fromUtf8(mutated(rng, link.toUtf8()));
        std::optional<ChannelLink> parsed;
        ASSERT_NO_THROW(parsed = ChannelLink::parse(damaged));
        if (parsed) {
            EXPECT_GE(parsed->code().size(), 8);
            EXPECT_LE(parsed->code().size(), 24);
            const std::optional<QByteArray> key = parsed->keyBytes();
            if (key) {
                EXPECT_EQ(key->size(), 32);
            }
        }
        // Takes what follows the last '=', which is the key text in an undamaged "#k=" link and
        // the whole text when no '=' is left.
        const std::optional<QByteArray> key = ChannelKey::decode(damaged.section(QLatin1Char('='), -1));
        if (key) {
            EXPECT_EQ(key->size(), 32);
        }
    }
}

}  // namespace
