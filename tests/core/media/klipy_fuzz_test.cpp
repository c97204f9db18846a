// The GIF service's answers and the server's GIF configuration are outside bytes: whatever they hold, the
// readers give a result or none, every result keeps only https addresses and allowed id characters, and
// nothing crashes.
#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "core/base/json.h"
#include "core/media/klipy.h"

namespace {

// Applies zero to four random edits: a byte overwritten with any value, one to four bytes cut, or
// a printable ASCII character inserted. The untouched body therefore comes up too. Cutting may
// empty the array, which ends the loop because no valid position is left to pick.
QByteArray mutated(QRandomGenerator& rng, QByteArray body) {
    const int edits = rng.bounded(5);
    for (int i = 0; i < edits && !body.isEmpty(); ++i) {
        const int at = rng.bounded(int(body.size()));
        switch (rng.bounded(3)) {
            case 0: body[at] = char(rng.bounded(256)); break;
            case 1: body.remove(at, rng.bounded(4) + 1); break;
            default: body.insert(at, char(rng.bounded(32, 127)));
        }
    }
    return body;
}

bool allowedId(const QString& id) {
    // isLetterOrNumber accepts letters of other scripts too, so the limit of 128 is what keeps
    // this to ASCII. An empty id passes the loop and is refused by the return.
    for (const QChar c : id)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'_' && c != u'-') return false;
    return !id.isEmpty();
}

}  // namespace

TEST(KlipyFuzz, AnyItemOrConfigurationGivesAUsableResultOrNone) {
    static const QByteArray items[] = {
        R"({"id":"a/b_1","type":"gif","title":" t ","file":{"md":{"gif":{"url":"https://h/x.gif","size":9}},"sm":{"webp":{"url":"https://h/s.webp"}}}})",
        R"({"slug":77,"type":"sticker","file":{"md":{"webp":{"url":"https://h/m.webp","size":4194305},"png":{"url":"https://h/m.png"}},"sm":{"png":{"url":"http://h/p.png"},"gif":{"url":"https://h/g.gif"}}}})",
    };
    // Settings given flat and nested under data.config, with enabled as text and as a number. The
    // second body names no api_base, yet the https check below applies to its result as well.
    static const QByteArray configs[] = {
        R"({"provider":"klipy","enabled":"1","app_key":" key_1 ","filter":"HIGH","api_base":"https://h:1"})",
        R"({"data":{"config":{"provider":"klipy","enabled":1,"app_key":"k"}},"gifs":[1]})",
    };
    // A fixed seed makes every run try the same 3000 rounds, so a failure can be repeated.
    QRandomGenerator rng(75);
    for (int round = 0; round < 3000; ++round) {
        const bool stickers = rng.bounded(2);
        if (const std::optional<Json> item = json::parse(mutated(rng, items[rng.bounded(2)]))) {
            if (const std::optional<KlipyGif> gif = KlipyGif::from(*item, stickers)) {
                EXPECT_TRUE(allowedId(gif->id)) << gif->id.toStdString();
                EXPECT_TRUE(gif->preview.startsWith(QLatin1String("https://")));
                EXPECT_TRUE(gif->full.startsWith(QLatin1String("https://")));
            }
        }
        if (const std::optional<Json> value = json::parse(mutated(rng, configs[rng.bounded(2)]))) {
            if (const std::optional<GifConfig> config = GifConfig::from(*value)) {
                EXPECT_TRUE(allowedId(config->appKey)) << config->appKey.toStdString();
                EXPECT_TRUE(config->apiBase.startsWith(QLatin1String("https://")));
                // HIGH in the first configuration must come back in lower case or as another
                // allowed value.
                EXPECT_TRUE(QStringList({"off", "low", "medium", "high"}).contains(config->filter));
            }
        }
    }
}
