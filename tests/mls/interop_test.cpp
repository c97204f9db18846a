// Key packages and live group sessions cross-checked with an independent implementation: ts-mls on Node
// (tests/mls/peer.mjs), installed into the build tree by scripts/install-mls-peer. Skips when Node or the
// package is absent.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mls/client.h"
#include "mls/key_package.h"

namespace mls {
namespace {

namespace fs = std::filesystem;

// The folder holding node_modules/ts-mls, or empty.
std::string peerDir()
{
    // The first folder that holds the package's own package.json wins, so an empty install folder
    // is passed over.
    for (const char* dir : {MLS_PEER_DIR, MLS_PEER_DIR_FALLBACK})
        if (fs::exists(fs::path(dir) / "node_modules/ts-mls/package.json"))
            return dir;
    return {};
}

// Returns the reason to skip, or an empty string when the peer can run.
std::string missingPeer()
{
    std::string node = MLS_NODE;
    // CMake's find commands leave a value ending in NOTFOUND when the search fails, so that counts
    // as absent, as does a path that cannot be executed.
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
    // The process id keeps test processes that run at the same time from sharing a request file.
    fs::path input = fs::path(::testing::TempDir()) / ("mls-peer-" + std::to_string(getpid()) + ".txt");
    {
        // The inner block closes the stream, so all requests are on disk before the shell command
        // reads them.
        std::ofstream out(input);
        for (const auto& r : requests)
            out << r << "\n";
    }
    // The quotes keep paths with spaces in one piece for the shell.
    std::string command = std::string("'") + MLS_NODE + "' '" + MLS_PEER_SCRIPT + "' '" + peerDir() + "' < '"
        + input.string() + "'";
    std::vector<std::string> answers;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::string line;
        char buffer[4096];
        // fgets returns at most 4095 characters at a time, so long hex answers arrive in pieces. A
        // line of 10000 characters and its newline takes three reads, joined here until the
        // newline shows up.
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

// "ok abc" gives "abc". Any other answer gives an empty string, which then fails the caller's
// comparison.
std::string payload(const std::string& answer)
{
    return answer.rfind("ok ", 0) == 0 ? answer.substr(3) : std::string();
}

class MlsInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = missingPeer();
        // A skip raised in SetUp also keeps the test body from running, so the tests need no check
        // of their own.
        if (!missing.empty())
            GTEST_SKIP() << "MLS interop skipped: " << missing;
    }
    // Read once per test, so creation and validation use the same time. It is the real time
    // because no request tells the peer what time to assume.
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
    // Signed again after the suite was changed, so the signature fits and the suite is the only
    // reason left for the peer to refuse.
    otherSuite.signature = signWithLabel(signer.privateKey, "KeyPackageTBS", otherSuite.toBeSigned());

    auto answers = askPeer({
        "validate " + toHex(encodeKeyPackageMessage(ours)),
        "validate " + toHex(encodeKeyPackageMessage(badSignature)),
        "validate " + toHex(encodeKeyPackageMessage(otherSuite)),
        "generate " + toHex(toBytes("device:9")),
    });
    // Answers are matched to requests by position, so the count must be right before any is
    // indexed.
    ASSERT_EQ(answers.size(), 4u) << "the peer did not answer every request";

    EXPECT_EQ(payload(answers[0]), toHex(ours.ref())) << answers[0];
    EXPECT_EQ(answers[1].rfind("error ", 0), 0u) << "ts-mls accepted a bad signature";
    EXPECT_EQ(answers[2].rfind("error ", 0), 0u) << "ts-mls accepted another cipher suite";

    Bytes theirs = fromHex(payload(answers[3]));
    ASSERT_FALSE(theirs.empty()) << answers[3];
    KeyPackage kp = decodeKeyPackageMessage(theirs);
    // Encoding the decoded package must give back the peer's exact bytes, which shows that nothing
    // was lost or reordered.
    EXPECT_EQ(encodeKeyPackageMessage(kp), theirs);
    EXPECT_EQ(kp.leafNode.credential.identity, toBytes("device:9"));
    EXPECT_NO_THROW(validateKeyPackage(kp, now));

    KeyPackage tampered = kp;
    tampered.signature[0] ^= 1;
    EXPECT_THROW(validateKeyPackage(tampered, now), Error);
    // Starts again from the intact package, so the broken signature byte from the check before is
    // not carried along.
    tampered = kp;
    tampered.cipherSuite = 0x0003;
    EXPECT_THROW(validateKeyPackage(tampered, now), Error);
}

// One peer process answering request by request, for a session whose steps depend on earlier answers.
class LivePeer {
public:
    LivePeer()
    {
        int toChild[2], fromChild[2];
        // If a pipe cannot be made, both streams stay null and ask() reports the missing peer.
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return;
        // Looked up before the fork, so the child has only descriptor calls and the exec left to
        // do.
        std::string dir = peerDir();
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            // The child must drop the parent's ends. If it kept the write end of its own input, it
            // would never see end of file, and the destructor would wait forever.
            close(toChild[1]);
            close(fromChild[0]);
            execl(MLS_NODE, MLS_NODE, MLS_PEER_SCRIPT, dir.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit skips the exit handlers and the buffered output
            // copied from the test process.
            _exit(127);
        }
        close(toChild[0]);
        // With the parent's copy of this write end closed, a peer that dies gives end of file in
        // ask() instead of a read that blocks.
        close(fromChild[1]);
        in = fdopen(toChild[1], "w");
        out = fdopen(fromChild[0], "r");
    }
    // A copy would close the same streams and wait for the same process a second time.
    LivePeer(const LivePeer&) = delete;
    LivePeer& operator=(const LivePeer&) = delete;
    // Closing the peer's input first gives it end of file, its signal to finish. Waiting before
    // that would leave both processes waiting for each other.
    ~LivePeer()
    {
        if (in)
            fclose(in);
        if (out)
            fclose(out);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }

    // Sends one request; returns the words of the answer after "ok", or fails the test.
    std::vector<std::string> ask(const std::string& request)
    {
        std::vector<std::string> words;
        if (!in || !out) {
            ADD_FAILURE() << "peer not running";
            return words;
        }
        fputs((request + "\n").c_str(), in);
        // A stream on a pipe is fully buffered, so without the flush the request could stay here
        // while both sides wait.
        fflush(in);
        std::string line;
        char buffer[65536];
        while (fgets(buffer, sizeof buffer, out)) {
            line += buffer;
            // Stops at the first newline, as each request gets one line back; another read would
            // block.
            if (line.ends_with('\n'))
                break;
        }
        std::istringstream split(line);
        for (std::string w; split >> w;)
            words.push_back(w);
        // "ok application 6869" becomes the two words after "ok", and a bare "ok" gives an empty
        // list. A refusal also returns an empty list, but has already marked the test as failed.
        if (words.empty() || words[0] != "ok") {
            ADD_FAILURE() << "peer refused " << request.substr(0, request.find(' ')) << ": " << line;
            return {};
        }
        words.erase(words.begin());
        return words;
    }

private:
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;
};

std::string hexOf(const std::string& text)
{
    return toHex(toBytes(text));
}

// Each side sends one message the other opens, and both derive the same exporter secret.
void expectConversation(Client& us, LivePeer& peer, const Bytes& group)
{
    // Both sides must be in the same epoch when this is called, or neither could open the other's
    // message.
    auto opened = peer.ask("receive " + toHex(us.encrypt(group, toBytes("hello from us"))));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "application");
    EXPECT_EQ(opened[1], hexOf("hello from us"));

    auto sent = peer.ask("send " + hexOf("hello from ts-mls"));
    ASSERT_EQ(sent.size(), 1u);
    Received r = us.receive(group, fromHex(sent[0]));
    EXPECT_EQ(r.kind, ReceivedKind::application);
    EXPECT_EQ(r.plaintext, toBytes("hello from ts-mls"));

    // The request names no length, so the peer must itself produce the 32 bytes asked for on our
    // side.
    auto exported = peer.ask("export " + hexOf("quilvexp") + " " + hexOf("call-1"));
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0], toHex(us.exportSecret(group, "quilvexp", toBytes("call-1"), 32)));
}

TEST_F(MlsInterop, PeerJoinsOurWelcome)
{
    LivePeer peer;
    Client us(toBytes("device:1"));
    Bytes group = toBytes("chat:7");
    us.createGroup(group);
    auto kp = peer.ask("generate " + hexOf("device:2"));
    ASSERT_EQ(kp.size(), 1u);
    BuiltCommit added = us.addMembersPending(group, {fromHex(kp[0])});
    // Our side enters the new epoch only here; the peer enters it through the Welcome, and they
    // can talk only after both steps.
    us.mergePending(group);
    auto joined = peer.ask("join " + toHex(added.welcome));
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0], "1");
    expectConversation(us, peer, group);
}

TEST_F(MlsInterop, WeJoinPeerWelcomeAndAreRemoved)
{
    LivePeer peer;
    Client us(toBytes("device:1"));
    Bytes group = toBytes("chat:8");
    ASSERT_EQ(peer.ask("create " + toHex(group) + " " + hexOf("device:2")).size(), 0u);
    auto added = peer.ask("add " + toHex(us.keyPackages(1, false)[0]));
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(us.join(fromHex(added[1])), group);
    // The order is part of the check: the creator comes first and the joiner second.
    EXPECT_EQ(us.members(group), (std::vector<Bytes>{toBytes("device:2"), toBytes("device:1")}));
    expectConversation(us, peer, group);

    // Counted from zero in the member list above, 1 is our own place.
    auto removal = peer.ask("remove 1");
    ASSERT_EQ(removal.size(), 1u);
    us.receive(group, fromHex(removal[0]));
    EXPECT_FALSE(us.isActive(group));
    auto later = peer.ask("send " + hexOf("after the removal"));
    ASSERT_EQ(later.size(), 1u);
    // The message belongs to the epoch after the removal, whose secrets the removed member was not
    // given.
    EXPECT_THROW(us.receive(group, fromHex(later[0])), Error);
}

TEST_F(MlsInterop, PeerProposalGoesIntoOurCommit)
{
    LivePeer peer;
    Client us(toBytes("device:1"));
    Client third(toBytes("device:3"));
    Client fourth(toBytes("device:4"));
    Bytes group = toBytes("chat:9");
    us.createGroup(group);
    auto kp = peer.ask("generate " + hexOf("device:2"));
    ASSERT_EQ(kp.size(), 1u);
    // Both members are added by one commit, so the same Welcome bytes serve the peer and the third
    // client, each with its own key package.
    BuiltCommit added = us.addMembersPending(group, {fromHex(kp[0]), third.keyPackages(1, false)[0]});
    us.mergePending(group);
    ASSERT_EQ(peer.ask("join " + toHex(added.welcome)).size(), 1u);
    third.join(added.welcome);

    // The peer proposes that the third member goes. Until a commit, neither side sends.
    auto proposal = peer.ask("propose-remove 2");
    ASSERT_EQ(proposal.size(), 1u);
    EXPECT_EQ(us.receive(group, fromHex(proposal[0])).kind, ReceivedKind::proposal);
    EXPECT_EQ(third.receive(group, fromHex(proposal[0])).kind, ReceivedKind::proposal);
    EXPECT_THROW(us.encrypt(group, toBytes("too early")), Error);

    // Our commit adds a fourth member and names the proposal; the peer applies both.
    BuiltCommit next = us.addMembersPending(group, fourth.keyPackages(1, false));
    us.mergePending(group);
    EXPECT_EQ(peer.ask("receive " + toHex(next.commit)), (std::vector<std::string>{"commit", "2"}));
    // The removed member can still process the commit that removes it, and learns from it that the
    // group is no longer active.
    third.receive(group, next.commit);
    EXPECT_FALSE(third.isActive(group));
    fourth.join(next.welcome);
    EXPECT_EQ(us.members(group), (std::vector<Bytes>{toBytes("device:1"), toBytes("device:2"), toBytes("device:4")}));
    // The newcomer knows the group only from its Welcome, so an equal list shows that it already
    // reflects both the removal and the addition.
    EXPECT_EQ(fourth.members(group), us.members(group));
    expectConversation(us, peer, group);
}

} // namespace
} // namespace mls
