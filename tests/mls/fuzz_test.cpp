// A short random and mutation loop over every decoder of outside bytes. Each input must either decode
// or be rejected with mls::Error; anything else (another exception, a sanitizer report) fails.
#include <chrono>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "mls/cipher_suite.h"
#include "mls/hpke.h"
#include "mls/key_package.h"
#include "mls/key_store.h"

namespace mls {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto budget = std::chrono::milliseconds(1500);

// Runs a decoder; re-encodes and validates what decodes, so those paths see odd values too.
void exercise(ByteView input)
{
    const std::function<void()> decoders[] = {
        [&] {
            KeyPackage kp = decodeKeyPackageMessage(input);
            (void)encodeKeyPackageMessage(kp);
            validateKeyPackage(kp, 1'800'000'000);
        },
        [&] {
            KeyPackage kp = decodeExact<KeyPackage>(input);
            (void)kp.ref();
            validateKeyPackage(kp, 1'800'000'000);
        },
        [&] {
            LeafNode leaf = decodeExact<LeafNode>(input);
            (void)encode(leaf);
            validateLeafNode(leaf, LeafNodeGroup{toBytes("g"), 1}, std::nullopt);
        },
        [&] { (void)encode(decodeExact<Credential>(input)); },
        [&] { (void)encode(decodeExact<Capabilities>(input)); },
        [&] { (void)decodeExact<KeyPackageStore>(input); },
        [&] {
            Reader r(input);
            while (!r.empty())
                (void)r.vector();
        },
    };
    for (const auto& decode : decoders) {
        try {
            decode();
        } catch (const Error&) {
        }
    }
}

Bytes mutate(Bytes input, std::mt19937_64& rng)
{
    auto pick = [&](std::size_t bound) { return bound == 0 ? 0 : std::size_t(rng() % bound); };
    switch (rng() % 6) {
    case 0:
        if (!input.empty())
            input[pick(input.size())] ^= std::uint8_t(1u << (rng() % 8));
        break;
    case 1:
        if (!input.empty())
            input[pick(input.size())] = static_cast<std::uint8_t>(rng());
        break;
    case 2:
        input.resize(pick(input.size() + 1));
        break;
    case 3:
        input.insert(input.begin() + std::ptrdiff_t(pick(input.size() + 1)), std::uint8_t(rng()));
        break;
    case 4: {
        // Length headers are the interesting bytes: plant one of each size class.
        static const std::uint8_t headers[] = {0x00, 0x3f, 0x40, 0x7f, 0x80, 0xbf, 0xc0, 0xff};
        if (!input.empty())
            input[pick(input.size())] = headers[rng() % std::size(headers)];
        break;
    }
    default:
        if (!input.empty()) {
            std::size_t from = pick(input.size());
            input.erase(input.begin() + std::ptrdiff_t(from),
                        input.begin() + std::ptrdiff_t(from + pick(input.size() - from + 1)));
        }
        break;
    }
    return input;
}

std::vector<Bytes> seeds()
{
    crypto::KeyPair signer = crypto::ed25519Generate();
    KeyPackageBundle bundle = createKeyPackage(toBytes("device:1"), signer, Lifetime::startingAt(1'800'000'000));
    KeyPackageStore store;
    store.add(bundle, true);
    return {encodeKeyPackageMessage(bundle.keyPackage), encode(bundle.keyPackage),
            encode(bundle.keyPackage.leafNode), encode(bundle.keyPackage.leafNode.credential),
            encode(bundle.keyPackage.leafNode.capabilities), encode(store)};
}

TEST(MlsFuzz, DecodersRejectRandomAndMutatedInput)
{
    std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<Bytes> corpus = seeds();
    auto start = Clock::now();
    std::size_t rounds = 0;
    for (; Clock::now() - start < budget && rounds < 200'000; ++rounds) {
        Bytes input;
        if (rounds % 8 == 0) {
            input.resize(rng() % 300);
            for (auto& b : input)
                b = static_cast<std::uint8_t>(rng());
        } else {
            input = corpus[rng() % corpus.size()];
            for (int n = 1 + int(rng() % 4); n > 0; --n)
                input = mutate(std::move(input), rng);
        }
        exercise(input);
    }
    EXPECT_GT(rounds, 100u);
}

TEST(MlsFuzz, HpkeOpenRejectsRandomCiphertexts)
{
    std::uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    crypto::KeyPair recipient = crypto::x25519Generate();
    LabeledCiphertext sealed = encryptWithLabel(recipient.publicKey, "Fuzz", {}, toBytes("secret"));
    auto start = Clock::now();
    for (int i = 0; i < 2000 && Clock::now() - start < budget; ++i) {
        Bytes enc = i % 2 ? mutate(sealed.kemOutput, rng) : sealed.kemOutput;
        Bytes ct = i % 2 ? sealed.ciphertext : mutate(sealed.ciphertext, rng);
        if (enc == sealed.kemOutput && ct == sealed.ciphertext)
            continue;
        EXPECT_THROW(decryptWithLabel(recipient.privateKey, "Fuzz", {}, enc, ct), Error);
    }
}

} // namespace
} // namespace mls
