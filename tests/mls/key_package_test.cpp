// Key packages made here: structure, validation of every rule, and the store of their private keys.
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "mls/key_package.h"
#include "mls/key_store.h"

namespace mls {
namespace {

// Exercises key packages built in memory: one is created, changed in one respect and signed again,
// then handed to the validator, which throws Error on refusal. The fixed time below serves as
// creation time and, in the package tests, as validation time, so no result depends on the clock.
// The store tests file such packages with their private keys under the reference that add returns,
// then look them up by it.
constexpr std::uint64_t now = 1'800'000'000;

// The signer is declared before the bundle because members initialize in declaration order and the
// bundle is signed with it.
struct Fixture {
    crypto::KeyPair signer = crypto::ed25519Generate();
    KeyPackageBundle bundle = createKeyPackage(toBytes("device:7"), signer, Lifetime::startingAt(now));

    // Signs the leaf node and the package again after a change, so only the change is judged.
    void resign()
    {
        // The leaf must be signed first: the package's signed bytes contain the whole leaf, its
        // signature included, so the reverse order would leave a stale package signature.
        bundle.keyPackage.leafNode.sign(signer.privateKey, std::nullopt);
        bundle.keyPackage.signature =
            signWithLabel(signer.privateKey, "KeyPackageTBS", bundle.keyPackage.toBeSigned());
    }
};

TEST(MlsKeyPackage, CreatedPackageValidatesAndRoundTrips)
{
    Fixture f;
    const KeyPackage& kp = f.bundle.keyPackage;
    EXPECT_NO_THROW(validateKeyPackage(kp, now));
    EXPECT_EQ(kp.leafNode.credential.identity, toBytes("device:7"));
    EXPECT_EQ(kp.leafNode.signatureKey, f.signer.publicKey);
    // Deriving each public key from its private half shows that the bundle's secrets belong to the
    // published keys.
    EXPECT_EQ(crypto::x25519PublicKey(f.bundle.initPrivate), kp.initKey);
    EXPECT_EQ(crypto::x25519PublicKey(f.bundle.encryptionPrivate), kp.leafNode.encryptionKey);

    Bytes message = encodeKeyPackageMessage(kp);
    // An MLS message opens with two 16-bit fields: protocol version 1, then wire format 5 for a
    // key package.
    EXPECT_EQ(toHex(ByteView(message).first(4)), "00010005");
    KeyPackage decoded = decodeKeyPackageMessage(message);
    EXPECT_EQ(decoded, kp);
    EXPECT_EQ(decoded.ref(), kp.ref());
    EXPECT_NO_THROW(validateKeyPackage(decoded, now));
}

TEST(MlsKeyPackage, ValidationRejectsEachBrokenRule)
{
    struct Case {
        const char* name;
        std::function<void(Fixture&)> breakIt;
    };
    const Case cases[] = {
        {"package signature", [](Fixture& f) { f.bundle.keyPackage.signature[0] ^= 1; }},
        {"leaf signature",
         [](Fixture& f) {
             // Calling resign() here would repair the leaf. Signing just the package over the
             // damaged leaf keeps the outer signature valid, so the leaf's own signature is what
             // fails.
             f.bundle.keyPackage.leafNode.signature[0] ^= 1;
             f.bundle.keyPackage.signature =
                 signWithLabel(f.signer.privateKey, "KeyPackageTBS", f.bundle.keyPackage.toBeSigned());
         }},
        {"signed by another key",
         [](Fixture& f) {
             // The leaf still carries the old public key, so both new signatures are well formed
             // but do not verify against it.
             f.signer.privateKey = crypto::ed25519Generate().privateKey;
             f.resign();
         }},
        {"other cipher suite",
         [](Fixture& f) {
             f.bundle.keyPackage.cipherSuite = 0x0002;
             f.resign();
         }},
        {"other version",
         [](Fixture& f) {
             f.bundle.keyPackage.version = 0x0002;
             f.resign();
         }},
        {"init key equals encryption key",
         [](Fixture& f) {
             f.bundle.keyPackage.initKey = f.bundle.keyPackage.leafNode.encryptionKey;
             f.resign();
         }},
        {"short init key",
         [](Fixture& f) {
             f.bundle.keyPackage.initKey.pop_back();
             f.resign();
         }},
        {"expired",
         [](Fixture& f) {
             // The window ends at 1799999999, one second before the validation time.
             f.bundle.keyPackage.leafNode.lifetime = {now - 100, now - 1};
             f.resign();
         }},
        {"not yet valid",
         [](Fixture& f) {
             // The window opens at 1800000001, one second after the validation time.
             f.bundle.keyPackage.leafNode.lifetime = {now + 1, now + 100};
             f.resign();
         }},
        {"suite missing from capabilities",
         [](Fixture& f) {
             f.bundle.keyPackage.leafNode.capabilities.cipherSuites = {0x0003};
             f.resign();
         }},
        {"own credential type not listed",
         [](Fixture& f) {
             f.bundle.keyPackage.leafNode.capabilities.credentials = {credentialTypeX509};
             f.resign();
         }},
        {"unlisted leaf extension",
         [](Fixture& f) {
             // The capabilities are left alone, so the leaf uses a type it does not list;
             // ListedExtensionIsAccepted is the passing counterpart.
             f.bundle.keyPackage.leafNode.extensions = {Extension{0x0f0f, {}}};
             f.resign();
         }},
        {"duplicate package extension",
         [](Fixture& f) {
             f.bundle.keyPackage.extensions = {Extension{0x000a, {}}, Extension{0x000a, {}}};
             f.resign();
         }},
        {"leaf not from a key package",
         [](Fixture& f) {
             f.bundle.keyPackage.leafNode.source = LeafNodeSource::commit;
             f.bundle.keyPackage.signature =
                 signWithLabel(f.signer.privateKey, "KeyPackageTBS", f.bundle.keyPackage.toBeSigned());
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh valid package, so changes never accumulate.
        Fixture f;
        c.breakIt(f);
        // Any Error passes, whatever its message, so a new case should break one rule alone.
        EXPECT_THROW(validateKeyPackage(f.bundle.keyPackage, now), Error) << c.name;
    }
}

TEST(MlsKeyPackage, ListedExtensionIsAccepted)
{
    Fixture f;
    f.bundle.keyPackage.leafNode.capabilities.extensions = {0x0f0f};
    f.bundle.keyPackage.leafNode.extensions = {Extension{0x0f0f, toBytes("x")}};
    f.resign();
    EXPECT_NO_THROW(validateKeyPackage(f.bundle.keyPackage, now));
}

TEST(MlsKeyPackage, LeafNodeOfCommitIsBoundToItsGroupAndLeaf)
{
    Fixture f;
    LeafNode leaf = f.bundle.keyPackage.leafNode;
    leaf.source = LeafNodeSource::commit;
    leaf.parentHash = Bytes(32, 0x11);
    LeafNodeGroup group{toBytes("chat:1"), 3};
    // For a commit leaf the signature also covers the group id and leaf index, here chat:1 and 3.
    // The checks below vary one of them at a time, then omit both.
    leaf.sign(f.signer.privateKey, group);
    EXPECT_NO_THROW(validateLeafNode(leaf, group, std::nullopt));
    EXPECT_THROW(validateLeafNode(leaf, LeafNodeGroup{toBytes("chat:1"), 4}, std::nullopt), Error);
    EXPECT_THROW(validateLeafNode(leaf, LeafNodeGroup{toBytes("chat:2"), 3}, std::nullopt), Error);
    EXPECT_THROW(leaf.verifySignature(std::nullopt), Error);
    EXPECT_EQ(encode(decodeExact<LeafNode>(encode(leaf))), encode(leaf));
}

TEST(MlsKeyPackageStore, OrdinaryKeysAreConsumedLastResortKeysStay)
{
    crypto::KeyPair signer = crypto::ed25519Generate();
    KeyPackageStore store;
    // A set drops duplicates, so a size of 5 proves that packages with the same identity and
    // signer still get distinct references.
    std::set<Bytes> refs;
    for (int i = 0; i < 5; ++i)
        refs.insert(store.add(createKeyPackage(toBytes("device:1"), signer, Lifetime::startingAt(now)), false));
    EXPECT_EQ(refs.size(), 5u);
    KeyPackageBundle lastResort = createKeyPackage(toBytes("device:1"), signer, Lifetime::startingAt(now));
    Bytes lastResortRef = store.add(lastResort, true);

    // The set is ordered by bytes, so this is the smallest reference, not necessarily the first
    // one added.
    Bytes ordinary = *refs.begin();
    auto used = store.use(ordinary);
    ASSERT_TRUE(used);
    EXPECT_FALSE(used->lastResort);
    // The stored package is in encoded form; hashing it again ties the returned keys to the
    // reference asked for.
    EXPECT_EQ(decodeExact<KeyPackage>(used->keyPackage).ref(), ordinary);
    EXPECT_FALSE(store.use(ordinary)) << "an ordinary package's keys serve one join only";
    EXPECT_EQ(store.find(ordinary), nullptr);

    // The second round would fail if use removed a last-resort entry as it does an ordinary one.
    for (int i = 0; i < 2; ++i) {
        auto again = store.use(lastResortRef);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->lastResort);
        EXPECT_EQ(again->initPrivate, lastResort.initPrivate);
    }
    // Five ordinary packages plus one last-resort, less the one consumed, leaves 5.
    EXPECT_EQ(store.size(), 5u);
    // An unknown reference gives an empty result, not an exception.
    EXPECT_FALSE(store.use(Bytes(32, 0)));
}

TEST(MlsKeyPackageStore, SavedStoreLoadsIdentically)
{
    crypto::KeyPair signer = crypto::ed25519Generate();
    KeyPackageStore store;
    store.add(createKeyPackage(toBytes("a"), signer, Lifetime::startingAt(now)), false);
    // One entry of each kind makes the round trip cover both values of the last-resort flag.
    store.add(createKeyPackage(toBytes("b"), signer, Lifetime::startingAt(now)), true);
    Bytes saved = encode(store);
    EXPECT_EQ(decodeExact<KeyPackageStore>(saved), store);
    // decodeExact must consume its whole input, so a single trailing byte makes a valid encoding
    // fail.
    saved.push_back(0);
    EXPECT_THROW(decodeExact<KeyPackageStore>(saved), Error);
}

} // namespace
} // namespace mls
