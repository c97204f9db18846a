// Envelopes, stored keys and PIN values are outside bytes: whatever they hold, the decoders answer with
// "absent" or their own error type, and never crash.
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include "core/crypto/crypto.h"
#include "core/crypto/device_keys.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"

namespace {

// The text with a few bytes changed, cut short or grown; sometimes inside a base64 field, so that the
// damage reaches the decryption rather than the JSON parser.
QByteArray mutated(QRandomGenerator& rng, QByteArray text) {
    const int edits = 1 + rng.bounded(3);
    for (int i = 0; i < edits && !text.isEmpty(); ++i) {
        const int at = rng.bounded(int(text.size()));
        switch (rng.bounded(4)) {
            case 0: text[at] = char(rng.bounded(256)); break;
            case 1: text.truncate(at); break;
            case 2: text.insert(at, QByteArray(1 + rng.bounded(4), char(rng.bounded(256)))); break;
            default: {
                static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                text[at] = kBase64[rng.bounded(64)];
            }
        }
    }
    return text;
}

TEST(SealedFuzz, DamagedEnvelopesNeverThrowOrOpen) {
    QRandomGenerator rng(20261217);
    const DeviceKeys keys = DeviceKeys::generate();
    const QByteArray envelope =
        Sealed::seal(Json::parse(R"({"text":"hi","n":[1,2,3]})"), {{9, keys.publicB64()}, {1099511627776, keys.publicB64()}})
            .toUtf8();
    int opened = 0;
    for (int round = 0; round < 2000; ++round) {
        const QString damaged = QString::fromUtf8(mutated(rng, envelope));
        EXPECT_NO_THROW(Sealed::hasChatNumbers(damaged));
        std::optional<Json> payload;
        EXPECT_NO_THROW(payload = Sealed::open(damaged, 9, keys));
        // A change outside the authenticated data (JSON spacing, another entry) may still open, but then
        // it opens to the sealed payload and nothing else.
        if (payload) {
            ++opened;
            EXPECT_EQ((*payload)["text"], "hi");
        }
    }
    EXPECT_LT(opened, 2000);
}

TEST(SealedFuzz, StoredKeysAndPinValuesFailWithTheirOwnErrors) {
    QRandomGenerator rng(7);
    const QByteArray storage = DeviceKeys::generate().toStorage().toUtf8();
    const QByteArray check = PinKeys::hash("1234").toUtf8();
    const QByteArray key(32, 'k');
    const QByteArray sealedText = PinKeys::encryptString(key, "secret").toUtf8();
    for (int round = 0; round < 300; ++round) {
        try {
            DeviceKeys::fromStorage(QString::fromUtf8(mutated(rng, storage)));
        } catch (const KeyFormatError&) {
        }
        // Each check costs a full key derivation; a few dozen rounds cover the parsing.
        if (round % 8 == 0) {
            try {
                PinKeys::verify("1234", QString::fromUtf8(mutated(rng, check)));
            } catch (const crypto::CryptoError&) {
            }
        }
        try {
            EXPECT_EQ(PinKeys::decryptString(key, QString::fromUtf8(mutated(rng, sealedText))), "secret");
        } catch (const crypto::CryptoError&) {
        }
    }
}

}  // namespace
