// The call-server frame encryption: layout, key ring and ratchet, failure states, and agreement with an
// independent implementation (the livekit-client package's E2EE worker on Node, installed into the
// build tree by scripts/install-livekit-peer; those tests skip without it).
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "core/calls/callserver/frame_crypto.h"
#include "core/calls/callserver/key_ring.h"

using namespace callserver;

namespace {

// Goes to KeyMaterial::fromText as it stands and is not decoded here; the wrong-key test changes
// one character near its end.
const QString kKeyText = QStringLiteral("q0Qm3pS8c2v1yXr7ZkF4bW9tN6hJ5dL0aE2uG8iO1sM=");
// The 32 bytes 00 to 1f, used as raw key material so that the HKDF path is covered next to the
// text key's PBKDF2 path.
const QByteArray kRawKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

struct TestFrame {
    FrameType type;
    quint32 ssrc;
    quint32 ts;
    QByteArray data;
};

// Byte i is (i * 31 + seed * 7 + 3) mod 256, so pattern(3, 3) gives 24, 55, 86. The content is the
// same on every run, which the byte-for-byte comparison with the peer needs, and it differs by
// seed, so two swapped frames would show.
QByteArray pattern(int size, int seed)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 31 + seed * 7 + 3) & 0xff);
    return out;
}

// Frames of every kind, including ones exactly as long as their clear header and a full-size one.
std::vector<TestFrame> sampleFrames()
{
    // The 3-byte delta, the 10-byte key frame and the 1-byte audio frame leave nothing to encrypt
    // after their clear header. The audio timestamps go from 296 below 2^32 to 0, so a timestamp
    // wrap is covered too.
    return {
        {FrameType::VideoKey, 0x11223344u, 90000u, pattern(1200, 1)},
        {FrameType::VideoDelta, 0x11223344u, 93000u, pattern(57, 2)},
        {FrameType::VideoDelta, 0x11223344u, 96000u, pattern(3, 3)},
        {FrameType::VideoKey, 0x11223344u, 99000u, pattern(10, 4)},
        {FrameType::Audio, 0xdeadbeefu, 4294967000u, pattern(80, 5)},
        {FrameType::Audio, 0xdeadbeefu, 0u, pattern(1, 6)},
    };
}

// A refused key is reported with EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that
// returns a value. The caller then still gets a ring, only without that key.
std::shared_ptr<KeyRing> ringWith(const KeyMaterial& material, int index = 0, KeyRingOptions options = {})
{
    auto ring = std::make_shared<KeyRing>(options);
    EXPECT_TRUE(ring->setKey(material, index));
    return ring;
}

// --- The independent peer ----------------------------------------------------------------------------

QString peerDir()
{
    // Order is priority: the environment variable overrides the folder beside the test binary's
    // directory, which comes before the one under the source tree. An unset variable gives an
    // empty string, which the loop passes over.
    const QString candidates[] = {
        qEnvironmentVariable("QUILVARET_LIVEKIT_PEER_DIR"),
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../livekit-peer")),
        QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/../build/livekit-peer"),
    };
    // Looks for the package's own package.json, not just the folder, so a directory without the
    // installed package does not count as a peer.
    for (const QString& dir : candidates)
        if (!dir.isEmpty() && QFileInfo::exists(dir + "/node_modules/livekit-client/package.json"))
            return QDir(dir).absolutePath();
    return {};
}

// An empty string means the peer can run; any other text is the reason that SetUp prints when it
// skips the test.
QString missingPeer()
{
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty())
        return QStringLiteral("node is not installed");
    if (peerDir().isEmpty())
        return QStringLiteral("the livekit-client npm package is not installed (run scripts/install-livekit-peer)");
    return {};
}

QString typeName(FrameType type)
{
    switch (type) {
    case FrameType::VideoKey: return QStringLiteral("key");
    case FrameType::VideoDelta: return QStringLiteral("delta");
    case FrameType::Audio: return QStringLiteral("audio");
    }
    return {};
}

// The field name tells the peer which kind of key it gets. Raw bytes need not be valid UTF-8, so
// they travel as hex; only PBKDF2 material, made from text, is sent as a string.
QJsonObject keyJson(const KeyMaterial& material)
{
    if (material.derivation == KeyDerivation::Pbkdf2)
        return {{"text", QString::fromUtf8(material.bytes)}};
    return {{"hex", QString::fromLatin1(material.bytes.toHex())}};
}

// The casts to qint64 keep the full unsigned range: 0xdeadbeef is 3735928559, which would turn
// negative in a 32-bit int.
QJsonArray framesJson(const std::vector<TestFrame>& frames)
{
    QJsonArray out;
    for (const auto& f : frames)
        out.append(QJsonObject{{"type", typeName(f.type)}, {"ssrc", static_cast<qint64>(f.ssrc)},
            {"ts", static_cast<qint64>(f.ts)}, {"data", QString::fromLatin1(f.data.toHex())}});
    return out;
}

// The answer to one operation. An empty optional in frames is a frame the peer dropped, kept in
// place so that indexes still match the input; chainKeys holds the hex keys compared with what our
// ratchet() returns.
struct PeerResult {
    std::vector<std::optional<QByteArray>> frames;
    QStringList errors;
    QStringList chainKeys;
};

// Runs the peer once with all operations and returns one result per operation.
std::vector<PeerResult> askPeer(const QJsonArray& ops)
{
    QProcess peer;
    // The peer's error output goes to the test's own, so it can be read there and does not mix
    // with the JSON on standard output.
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(QStandardPaths::findExecutable(QStringLiteral("node")),
        {QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/core/calls/livekit_frames.mjs"), peerDir()});
    EXPECT_TRUE(peer.waitForStarted(10000));
    peer.write(QJsonDocument(QJsonObject{{"ops", ops}}).toJson(QJsonDocument::Compact));
    // Ends the peer's input, so a script that reads to the end of its input can go on to answer;
    // without this both sides could wait until the timeout.
    peer.closeWriteChannel();
    EXPECT_TRUE(peer.waitForFinished(60000));
    // Output that is not valid JSON gives an empty array here rather than an exception, and the
    // size check below then fails the test.
    const QJsonArray results = QJsonDocument::fromJson(peer.readAllStandardOutput()).object()["results"].toArray();
    EXPECT_EQ(results.size(), ops.size());
    std::vector<PeerResult> out;
    for (const auto& r : results) {
        PeerResult result;
        // JSON null stands for a dropped frame, while an empty hex string is a frame that opened
        // to no bytes; the two must stay apart.
        for (const auto& f : r.toObject()["frames"].toArray())
            result.frames.push_back(f.isNull() ? std::nullopt
                                               : std::optional(QByteArray::fromHex(f.toString().toLatin1())));
        for (const auto& e : r.toObject()["errors"].toArray())
            result.errors << e.toString();
        for (const auto& k : r.toObject()["chainKeys"].toArray())
            result.chainKeys << k.toString();
        out.push_back(std::move(result));
    }
    // Keeps one entry per operation even when the peer answered fewer, so callers can index by
    // operation; the added entries hold no frames.
    out.resize(static_cast<size_t>(ops.size()));
    return out;
}

QJsonObject encryptOp(const KeyMaterial& key, int keyIndex, int ratchets, const std::vector<TestFrame>& frames)
{
    return {{"op", "encrypt"}, {"key", keyJson(key)}, {"keyIndex", keyIndex}, {"ratchets", ratchets},
        {"frames", framesJson(frames)}};
}

// Two ways to reach a ratcheted key: ratchets asks the peer to advance the key itself,
// ratchetWindow lets it search forward from the key as given.
QJsonObject decryptOp(const KeyMaterial& key, int keyIndex, int ratchets, int ratchetWindow,
    const std::vector<TestFrame>& frames)
{
    return {{"op", "decrypt"}, {"key", keyJson(key)}, {"keyIndex", keyIndex}, {"ratchets", ratchets},
        {"ratchetWindow", ratchetWindow}, {"frames", framesJson(frames)}};
}

// Our encryption of the frames, with the send counter pinned to start at 0 like the peer's.
std::vector<TestFrame> ourEncryption(const std::shared_ptr<KeyRing>& ring, const std::vector<TestFrame>& frames,
    FrameCryptor::Random random = [] { return 0u; })
{
    // A new cryptor for each call starts the send counter afresh. Passing an empty function as
    // random leaves the counter unpinned, as the frames meant for the peer need.
    FrameCryptor cryptor(ring, std::move(random));
    std::vector<TestFrame> out;
    for (const auto& f : frames) {
        auto sealed = cryptor.encrypt(f.data, f.type, f.ssrc, f.ts);
        EXPECT_TRUE(sealed.has_value());
        // A frame that failed to seal is added as empty data, so the output keeps the order and
        // length of the input.
        out.push_back({f.type, f.ssrc, f.ts, sealed.value_or(QByteArray())});
    }
    return out;
}

// Skipping in SetUp keeps the test body from running, so a machine without Node or the package
// reports skipped tests, not failures.
class FramePeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString why = missingPeer();
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
    }
};

// Golden frames both ways: for the key text (PBKDF2), raw key bytes (HKDF), a key index other than 0
// and a ratcheted key, the peer's encryption equals ours byte for byte, it opens ours (made with random
// send counters), and we open its.
TEST_F(FramePeer, EncryptionMatchesBothWays)
{
    const auto frames = sampleFrames();
    struct Case {
        const char* name;
        KeyMaterial key;
        int index;
        int ratchets;
        // How the peer receives our frames: its own ratchets of the key, or its ratchet window.
        int peerRatchets;
        int peerWindow;
    };
    // The two ratcheted cases cover both ways of receiving: in the first the peer ratchets its key
    // twice with no window, in the second it keeps the original key and must find ours with a
    // window of 1.
    const std::vector<Case> cases = {
        {"key text", KeyMaterial::fromText(kKeyText), 0, 0, 0, 0},
        {"raw key", KeyMaterial::fromBytes(kRawKey), 0, 0, 0, 0},
        {"key index 5", KeyMaterial::fromText(kKeyText), 5, 0, 0, 0},
        {"ratcheted twice", KeyMaterial::fromText(kKeyText), 3, 2, 2, 0},
        {"raw key ratcheted", KeyMaterial::fromBytes(kRawKey), 0, 1, 0, 1},
    };
    QJsonArray ops;
    std::vector<std::vector<TestFrame>> ours;
    std::vector<QStringList> ourChainKeys;
    for (const auto& c : cases) {
        auto ring = ringWith(c.key, c.index);
        ourChainKeys.emplace_back();
        for (int i = 0; i < c.ratchets; ++i)
            ourChainKeys.back() << QString::fromLatin1(ring->ratchet().toHex());
        ours.push_back(ourEncryption(ring, frames));
        // A second ring with the same key and the same number of ratchets, so the frames with
        // random counters are sealed under the same key as the pinned ones.
        auto randomRing = ringWith(c.key, c.index);
        for (int i = 0; i < c.ratchets; ++i)
            randomRing->ratchet();
        // Each case adds its encrypt operation first and its decrypt operation second, which is
        // why case c is read back from results[c * 2] and results[c * 2 + 1].
        ops.append(encryptOp(c.key, c.index, c.ratchets, frames));
        // The peer opens frames we made with unpinned send counters.
        ops.append(decryptOp(c.key, c.index, c.peerRatchets, c.peerWindow, ourEncryption(randomRing, frames, {})));
    }
    const auto results = askPeer(ops);
    ASSERT_EQ(results.size(), cases.size() * 2);
    for (size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        const PeerResult& theirs = results[c * 2];
        const PeerResult& opened = results[c * 2 + 1];
        EXPECT_TRUE(theirs.errors.isEmpty()) << theirs.errors.join("; ").toStdString();
        EXPECT_TRUE(opened.errors.isEmpty()) << opened.errors.join("; ").toStdString();
        EXPECT_EQ(theirs.chainKeys, ourChainKeys[c]);
        ASSERT_EQ(theirs.frames.size(), frames.size());
        ASSERT_EQ(opened.frames.size(), frames.size());

        // Ours receives with the key as set (the ratchet window finds ratcheted frames).
        KeyRingOptions options;
        // The receiver's key is never ratcheted by hand. For "ratcheted twice" the window is 2,
        // just enough to reach the sender's key; for cases without ratchets it is 0 and the key
        // must fit as set.
        options.ratchetWindowSize = cases[c].ratchets;
        auto receiver = ringWith(cases[c].key, cases[c].index, options);
        FrameCryptor cryptor(receiver);
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(theirs.frames[i].has_value());
            EXPECT_EQ(theirs.frames[i]->toHex(), ours[c][i].data.toHex());
            EXPECT_EQ(frameKeyIndex(*theirs.frames[i]), cases[c].index);
            EXPECT_EQ(opened.frames[i].value_or("(dropped)"), frames[i].data);
            EXPECT_EQ(cryptor.decrypt(*theirs.frames[i], frames[i].type).value_or("(dropped)"), frames[i].data);
        }
        EXPECT_FALSE(isLocked(cryptor.state()));
    }
}

// A wrong key: neither side opens the other's frames, and ours reports a locked state.
TEST_F(FramePeer, WrongKeyFailsBothWays)
{
    const auto frames = sampleFrames();
    const KeyMaterial right = KeyMaterial::fromText(kKeyText);
    // Swaps the last two characters for "A=", so the key keeps its length and differs in a single
    // character.
    const KeyMaterial wrong = KeyMaterial::fromText(kKeyText.left(kKeyText.size() - 2) + "A=");
    const auto results = askPeer({encryptOp(right, 0, 0, frames),
        decryptOp(wrong, 0, 0, 0, ourEncryption(ringWith(right), frames))});
    ASSERT_EQ(results.size(), 2u);
    for (const auto& f : results[1].frames)
        EXPECT_FALSE(f.has_value());
    EXPECT_FALSE(results[1].errors.isEmpty());

    FrameCryptor cryptor(ringWith(wrong));
    std::vector<FrameCryptorState> states;
    cryptor.setStateListener([&](FrameCryptorState s) { states.push_back(s); });
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_TRUE(results[0].frames[i].has_value());
        EXPECT_FALSE(cryptor.decrypt(*results[0].frames[i], frames[i].type).has_value());
    }
    EXPECT_EQ(cryptor.state(), FrameCryptorState::DecryptionFailed);
    EXPECT_TRUE(isLocked(cryptor.state()));
    // Six frames fail but the listener hears one state: it is told of changes, not of each
    // failure.
    EXPECT_EQ(states, std::vector<FrameCryptorState>{FrameCryptorState::DecryptionFailed});
}

} // namespace
