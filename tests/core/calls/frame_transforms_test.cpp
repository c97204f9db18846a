// The room's frame transforms over the shared key provider: per-track cryptors, the frame types they
// take from the frames, state reports, and key changes while frames are being transformed.
#include <gtest/gtest.h>

#include <QByteArray>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/calls/callserver/frame_transforms.h"
#include "core/calls/callserver/key_provider.h"

using namespace callserver;

namespace {

const QString kKey = QStringLiteral("q0Qm3pS8c2v1yXr7ZkF4bW9tN6hJ5dL0aE2uG8iO1sM=");
const QString kOtherKey = QStringLiteral("ZmFrZSBvdGhlciBrZXkgZm9yIHRoZSBsb29wYmFjayE=");

// Byte i is (i * 13 + seed) mod 256 and the timestamp is seed * 3000, so seed 2 gives 2, 15, 28
// and so on at time 6000. Tests that need distinct frames vary the seed; the ssrc stays the same.
rtc::EncodedFrame frameOf(const QString& kind, bool key, int size, int seed) {
    rtc::EncodedFrame frame;
    frame.kind = kind;
    frame.codec = kind == QLatin1String("video") ? QStringLiteral("VP8") : QStringLiteral("OPUS");
    frame.keyFrame = key;
    frame.ssrc = 0x01020304u;
    frame.timestamp = quint32(seed) * 3000u;
    frame.data.resize(size);
    for (int i = 0; i < size; ++i) frame.data[i] = char((i * 13 + seed) & 0xff);
    return frame;
}

rtc::FrameTransformTarget targetOf(const QString& kind) { return {kind, QStringLiteral("0"), QStringLiteral("t"), {}}; }

// Collects state reports in the order they arrive. The sink holds a pointer to this object, so a
// States must outlive the transforms that report to it; the tests declare it before them.
struct States {
    std::mutex mutex;
    std::vector<std::pair<QString, FrameCryptorState>> told;
    CryptorStateSink sink() {
        return [this](const rtc::FrameTransformTarget& target, FrameCryptorState state) {
            std::lock_guard lock(mutex);
            told.emplace_back(target.kind, state);
        };
    }
};

// Each call makes a separate provider, so a sender and a receiver built from two calls share the
// key text but not the object, and changing one leaves the other as it was.
std::shared_ptr<KeyProvider> providerWith(const QString& key) {
    auto keys = std::make_shared<KeyProvider>();
    EXPECT_TRUE(keys->setKey(key));
    return keys;
}

}  // namespace

// Seals and opens three frames on each of three tracks, with separate providers on the two sides,
// so that only the equal key text links them.
TEST(FrameTransforms, EncryptedFramesKeepTheirClearHeaderAndOpenWithTheSameKey) {
    States sentStates;
    States receivedStates;
    auto seal = encryptingFactory(providerWith(kKey), sentStates.sink());
    auto open = decryptingFactory(providerWith(kKey), receivedStates.sink());
    struct Case {
        QString kind;
        bool key;
        int clear;
    };
    const Case cases[] = {{QStringLiteral("video"), true, 10}, {QStringLiteral("video"), false, 3},
                          {QStringLiteral("audio"), false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.toStdString() + (c.key ? " key" : ""));
        rtc::FrameTransform encrypt = seal(targetOf(c.kind));
        rtc::FrameTransform decrypt = open(targetOf(c.kind));
        ASSERT_TRUE(encrypt && decrypt);
        for (int i = 0; i < 3; ++i) {
            const rtc::EncodedFrame frame = frameOf(c.kind, c.key, 120, i);
            const std::optional<QByteArray> sealed = encrypt(frame);
            ASSERT_TRUE(sealed);
            // The growth is the same for each kind: 16 + 12 + 2 = 30 bytes, so a 120-byte frame
            // leaves as 150.
            EXPECT_EQ(sealed->size(), frame.data.size() + 16 + 12 + 2);
            EXPECT_EQ(sealed->left(c.clear), frame.data.left(c.clear));
            // Compares 20 bytes because a single encrypted byte could equal its plain one by
            // chance; 20 in a row practically cannot.
            EXPECT_NE(sealed->mid(c.clear, 20), frame.data.mid(c.clear, 20));
            EXPECT_EQ(quint8(sealed->at(sealed->size() - 2)), 12);
            EXPECT_EQ(quint8(sealed->at(sealed->size() - 1)), 0);
            rtc::EncodedFrame onWire = frame;
            onWire.data = *sealed;
            EXPECT_EQ(decrypt(onWire), frame.data);
            // Opened as the wrong type, the clear header (the additional data) does not match.
            if (c.kind == QLatin1String("video")) {
                onWire.keyFrame = !c.key;
                EXPECT_FALSE(decrypt(onWire));
            }
        }
    }
    // One report per change and track: each track's cryptor keeps its own state.
    EXPECT_EQ(sentStates.told.size(), 3u);
    for (const auto& [kind, state] : sentStates.told) EXPECT_EQ(state, FrameCryptorState::Ok);
    // Only the first report is checked, since the wrong-type openings above can add failure
    // reports on the video tracks.
    ASSERT_FALSE(receivedStates.told.empty());
    EXPECT_EQ(receivedStates.told.front().second, FrameCryptorState::Ok);
}

TEST(FrameTransforms, MissingAndWrongKeysDropFramesAndReportLockedStates) {
    EXPECT_FALSE(encryptingFactory(nullptr, {})) << "no provider, no transforms";

    States states;
    // A provider without a key is not the same as no provider: the factory still gives transforms,
    // and these drop the frames and report MissingKey.
    auto noKey = std::make_shared<KeyProvider>();
    rtc::FrameTransform encrypt = encryptingFactory(noKey, states.sink())(targetOf(QStringLiteral("audio")));
    EXPECT_FALSE(encrypt(frameOf(QStringLiteral("audio"), false, 40, 1))) << "nothing is sent in the clear";
    rtc::FrameTransform decryptNoKey = decryptingFactory(noKey, states.sink())(targetOf(QStringLiteral("video")));

    auto sealed = encryptingFactory(providerWith(kKey), {})(targetOf(QStringLiteral("video")));
    rtc::EncodedFrame frame = frameOf(QStringLiteral("video"), true, 200, 2);
    // From here the frame carries sealed data, so both receivers below are given a frame that the
    // right key would open.
    frame.data = *sealed(frame);
    EXPECT_FALSE(decryptNoKey(frame));
    rtc::FrameTransform decryptWrong = decryptingFactory(providerWith(kOtherKey), states.sink())(targetOf(QStringLiteral("video")));
    EXPECT_FALSE(decryptWrong(frame));
    EXPECT_FALSE(decryptWrong(frame)) << "and again, told once";

    // Three transforms share one sink, and the reports follow the order of the calls above. The
    // second failure under the wrong key adds nothing, because the state did not change.
    const std::vector<std::pair<QString, FrameCryptorState>> expected{
        {QStringLiteral("audio"), FrameCryptorState::MissingKey},
        {QStringLiteral("video"), FrameCryptorState::MissingKey},
        {QStringLiteral("video"), FrameCryptorState::DecryptionFailed}};
    EXPECT_EQ(states.told, expected);
}

// A frame that ends with the given trailer comes back without it and undecrypted, even though a
// key is set.
TEST(FrameTransforms, ServerInjectedFramesPassWithTheTrailerGiven) {
    const QByteArray trailer = QByteArrayLiteral("LKROCKS");
    const QByteArray injected = QByteArray::fromHex("1002009d012a080008000047088585888584880202000c0d6000feffab5080");
    rtc::EncodedFrame frame = frameOf(QStringLiteral("video"), true, 0, 0);
    frame.data = injected + trailer;
    States states;
    auto open = decryptingFactory(providerWith(kKey), states.sink(), trailer)(targetOf(QStringLiteral("video")));
    EXPECT_EQ(open(frame), injected);
    // The cryptor's state stays untouched, so such a frame counts neither as a success nor as a
    // failure.
    EXPECT_TRUE(states.told.empty());
}

// The transforms are made once, before the key changes, so a new key can reach them only through
// the provider they share.
TEST(FrameTransforms, AKeyChangeAppliesToTheNextFrameOfEveryTrack) {
    auto senderKeys = providerWith(kKey);
    auto receiverKeys = providerWith(kKey);
    rtc::FrameTransform encrypt = encryptingFactory(senderKeys, {})(targetOf(QStringLiteral("video")));
    rtc::FrameTransform decrypt = decryptingFactory(receiverKeys, {})(targetOf(QStringLiteral("video")));
    // Has a provider of its own that stays on the first key, to show that frames sealed after the
    // change no longer open with it.
    rtc::FrameTransform decryptOld = decryptingFactory(providerWith(kKey), {})(targetOf(QStringLiteral("video")));

    const rtc::EncodedFrame frame = frameOf(QStringLiteral("video"), false, 90, 3);
    auto onWire = [&](const rtc::FrameTransform& t) {
        rtc::EncodedFrame f = frame;
        f.data = *t(frame);
        return f;
    };
    EXPECT_EQ(decrypt(onWire(encrypt)), frame.data);
    ASSERT_TRUE(senderKeys->setKey(kOtherKey));
    EXPECT_EQ(senderKeys->keyText(), kOtherKey);
    const rtc::EncodedFrame after = onWire(encrypt);
    EXPECT_FALSE(decrypt(after));
    EXPECT_FALSE(decryptOld(after));
    ASSERT_TRUE(receiverKeys->setKey(kOtherKey));
    // The very frame that was refused above opens once the receiver has the new key, so an earlier
    // failure does not block the track.
    EXPECT_EQ(decrypt(after), frame.data);
}

// Media threads transform frames while the main thread changes the key: every frame either opens to
// what was sent or is dropped, never anything else.
TEST(FrameTransforms, KeyChangesWhileTracksRunOnOtherThreads) {
    // Both directions share this provider, so a key change between sealing and opening a frame can
    // make it drop; the test allows that and does not count it as wrong.
    auto keys = providerWith(kKey);
    auto seal = encryptingFactory(keys, {});
    auto open = decryptingFactory(keys, {});
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> tracks;
    for (int t = 0; t < 3; ++t) {
        const QString kind = t == 0 ? QStringLiteral("audio") : QStringLiteral("video");
        // The transforms are made on the main thread, and each track's thread owns its pair. The
        // counters are captured by reference, which holds because the threads are joined before
        // the function ends.
        tracks.emplace_back([&, kind, encrypt = seal(targetOf(kind)), decrypt = open(targetOf(kind))] {
            // Runs until told to stop, but for at least 50 frames, so a thread that starts after
            // the key changes are over still does some work.
            for (int i = 0; !stop || i < 50; ++i) {
                const rtc::EncodedFrame frame = frameOf(kind, i % 10 == 0, 64 + i % 50, i);
                rtc::EncodedFrame onWire = frame;
                const auto sealed = encrypt(frame);
                // The provider has a key from the start and only swaps it for another, so sealing
                // has to succeed throughout; a dropped outgoing frame counts as wrong.
                if (!sealed) {
                    ++wrong;
                    continue;
                }
                onWire.data = *sealed;
                if (const auto plain = decrypt(onWire)) {
                    if (*plain == frame.data) {
                        ++opened;
                    } else {
                        ++wrong;
                    }
                }
            }
        });
    }
    // Goes to the other key, back and to the other again, so the tracks also meet a key they used
    // before; the last one is what keyText() must return at the end.
    for (const QString& key : {kOtherKey, kKey, kOtherKey}) EXPECT_TRUE(keys->setKey(key));
    // Must come before the joins, since the track loops end only after seeing it.
    stop = true;
    for (auto& track : tracks) track.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(opened.load(), 150);
    EXPECT_EQ(keys->keyText(), kOtherKey);
}
