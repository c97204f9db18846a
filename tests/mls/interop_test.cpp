// Key packages cross-checked with an independent implementation: ts-mls on Node (tests/mls/peer.mjs),
// installed into the build tree by scripts/install-mls-peer. Skips when Node or the package is absent.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "mls/key_package.h"

namespace mls {
namespace {

namespace fs = std::filesystem;

// The folder holding node_modules/ts-mls, or empty.
std::string peerDir()
{
    for (const char* dir : {MLS_PEER_DIR, MLS_PEER_DIR_FALLBACK})
        if (fs::exists(fs::path(dir) / "node_modules/ts-mls/package.json"))
            return dir;
    return {};
}

std::string missingPeer()
{
    std::string node = MLS_NODE;
    if (node.empty() || node.ends_with("NOTFOUND") || access(node.c_str(), X_OK) != 0)
        return "Node.js not found";
    if (peerDir().empty())
        return std::string("ts-mls not installed in ") + MLS_PEER_DIR + " or " + MLS_PEER_DIR_FALLBACK
            + " (run scripts/install-mls-peer)";
    return {};
}

// Sends the requests to one peer process and returns its answer lines.
std::vector<std::string> askPeer(const std::vector<std::string>& requests)
{
    fs::path input = fs::path(::testing::TempDir()) / ("mls-peer-" + std::to_string(getpid()) + ".txt");
    {
        std::ofstream out(input);
        for (const auto& r : requests)
            out << r << "\n";
    }
    std::string command = std::string("'") + MLS_NODE + "' '" + MLS_PEER_SCRIPT + "' '" + peerDir() + "' < '"
        + input.string() + "'";
    std::vector<std::string> answers;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::string line;
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, pipe)) {
            line += buffer;
            if (line.ends_with('\n')) {
                line.pop_back();
                answers.push_back(line);
                line.clear();
            }
        }
        pclose(pipe);
    }
    fs::remove(input);
    return answers;
}

std::string payload(const std::string& answer)
{
    return answer.rfind("ok ", 0) == 0 ? answer.substr(3) : std::string();
}

class MlsInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = missingPeer();
        if (!missing.empty())
            GTEST_SKIP() << "MLS interop skipped: " << missing;
    }
    std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
};

TEST_F(MlsInterop, KeyPackagesTravelBothWays)
{
    crypto::KeyPair signer = crypto::ed25519Generate();
    KeyPackage ours = createKeyPackage(toBytes("device:3"), signer, Lifetime::startingAt(now)).keyPackage;
    KeyPackage badSignature = ours;
    badSignature.signature[10] ^= 1;
    KeyPackage otherSuite = ours;
    otherSuite.cipherSuite = 0x0003;
    otherSuite.signature = signWithLabel(signer.privateKey, "KeyPackageTBS", otherSuite.toBeSigned());

    auto answers = askPeer({
        "validate " + toHex(encodeKeyPackageMessage(ours)),
        "validate " + toHex(encodeKeyPackageMessage(badSignature)),
        "validate " + toHex(encodeKeyPackageMessage(otherSuite)),
        "generate " + toHex(toBytes("device:9")),
    });
    ASSERT_EQ(answers.size(), 4u) << "the peer did not answer every request";

    EXPECT_EQ(payload(answers[0]), toHex(ours.ref())) << answers[0];
    EXPECT_EQ(answers[1].rfind("error ", 0), 0u) << "ts-mls accepted a bad signature";
    EXPECT_EQ(answers[2].rfind("error ", 0), 0u) << "ts-mls accepted another cipher suite";

    Bytes theirs = fromHex(payload(answers[3]));
    ASSERT_FALSE(theirs.empty()) << answers[3];
    KeyPackage kp = decodeKeyPackageMessage(theirs);
    EXPECT_EQ(encodeKeyPackageMessage(kp), theirs);
    EXPECT_EQ(kp.leafNode.credential.identity, toBytes("device:9"));
    EXPECT_NO_THROW(validateKeyPackage(kp, now));

    KeyPackage tampered = kp;
    tampered.signature[0] ^= 1;
    EXPECT_THROW(validateKeyPackage(tampered, now), Error);
    tampered = kp;
    tampered.cipherSuite = 0x0003;
    EXPECT_THROW(validateKeyPackage(tampered, now), Error);
}

} // namespace
} // namespace mls
