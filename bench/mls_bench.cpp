// Costs of the MLS library as the program reaches it, through the binding: building a commit that adds
// 1, 10 or 100 members, processing such a commit as a member, and 1,000 application messages of 1 KiB.
// The messages are printed against their signature floor: 1,000 Ed25519 signatures made and checked by
// OpenSSL over messages of their size, with the keys loaded once.
//
// With QUILVARET_MLS_PEER_SCRIPT (tests/mls/peer.mjs) and QUILVARET_MLS_PEER_DIR (the folder holding
// node_modules/ts-mls) set, the same operations are timed in ts-mls on Node afterwards and the ratios
// printed; QUILVARET_NODE names the node program when it is not on the PATH.
#include <benchmark/benchmark.h>

#include <QList>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "mls_bridge/mls_bridge.h"
#include "run_times.h"

namespace {

const QByteArray chat = "chat:1";

bool started()
{
    static const bool ok = [] {
        try {
            MlsBridge::init();
            return true;
        } catch (const MlsError&) {
            return false;
        }
    }();
    return ok;
}

QList<QByteArray> keyPackagesOf(int count)
{
    QList<QByteArray> packages;
    for (int i = 0; i < count; ++i)
        packages.append(MlsClient::create("device:" + QByteArray::number(100 + i)).keyPackages(1, false));
    return packages;
}

// A and B in one group at epoch 1.
struct Pair {
    MlsClient a = MlsClient::create("device:1");
    MlsClient b = MlsClient::create("device:2");

    Pair()
    {
        a.createGroup(chat);
        MlsAdded added = a.addMembersPending(chat, b.keyPackages(1, false));
        a.mergePending(chat);
        b.join(added.welcome);
    }
};

void addMembers(benchmark::State& state)
{
    if (!started()) {
        state.SkipWithError("libquilvaret_mls.so not found");
        return;
    }
    Pair pair;
    QList<QByteArray> packages = keyPackagesOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(pair.a.addMembersPending(chat, packages));
        pair.a.clearPending(chat);
    }
}
BENCHMARK(addMembers)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void processAddCommit(benchmark::State& state)
{
    if (!started()) {
        state.SkipWithError("libquilvaret_mls.so not found");
        return;
    }
    Pair pair;
    MlsAdded added = pair.a.addMembersPending(chat, keyPackagesOf(static_cast<int>(state.range(0))));
    const QByteArray saved = pair.b.save();
    for (auto _ : state) {
        state.PauseTiming();
        MlsClient member = MlsClient::load(saved);
        state.ResumeTiming();
        benchmark::DoNotOptimize(member.receive(chat, added.commit));
    }
}
BENCHMARK(processAddCommit)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void messages1000x1KiB(benchmark::State& state)
{
    if (!started()) {
        state.SkipWithError("libquilvaret_mls.so not found");
        return;
    }
    Pair pair;
    const QByteArray text(1024, 'x');
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(pair.b.receive(chat, pair.a.encrypt(chat, text)));
    }
    state.SetBytesProcessed(state.iterations() * 1000 * text.size());
}
BENCHMARK(messages1000x1KiB)->Unit(benchmark::kMillisecond);

// What each message of messages1000x1KiB cannot go under: its signature made and checked.
void signatureFloor1000(benchmark::State& state)
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* generating = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(generating);
    EVP_PKEY_keygen(generating, &key);
    EVP_PKEY_CTX_free(generating);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A framed message of 1 KiB: the text, the group id, epoch, sender and the rest of the header.
    const std::string message(1024 + 64, 'x');
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    unsigned char signature[64];
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            size_t length = sizeof signature;
            EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
            EVP_DigestSign(ctx, signature, &length, bytes, message.size());
            EVP_MD_CTX_reset(ctx);
            EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key);
            if (EVP_DigestVerify(ctx, signature, length, bytes, message.size()) != 1)
                state.SkipWithError("signature did not verify");
            EVP_MD_CTX_reset(ctx);
        }
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
}
BENCHMARK(signatureFloor1000)->Unit(benchmark::kMillisecond);

std::string env(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// The answers of the ts-mls peer to the timing requests, or nothing when it is not configured.
std::vector<std::string> peerTimings()
{
    std::string script = env("QUILVARET_MLS_PEER_SCRIPT", "");
    std::string dir = env("QUILVARET_MLS_PEER_DIR", "");
    std::string node = env("QUILVARET_NODE", "node");
    if (script.empty() || dir.empty())
        return {};
    for (const auto& part : {script, dir, node})
        if (part.find('\'') != std::string::npos)
            return {};
    std::string command = "printf 'bench-add 1\\nbench-add 10\\nbench-add 100\\nbench-messages\\n' | '" + node
        + "' '" + script + "' '" + dir + "'";
    std::vector<std::string> lines;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe))
            lines.emplace_back(buffer);
        pclose(pipe);
    }
    return lines;
}

void printComparison(const RunTimes& times)
{
    std::vector<std::string> answers = peerTimings();
    if (answers.size() != 4) {
        benchNote("\nts-mls comparison skipped (set QUILVARET_MLS_PEER_SCRIPT and QUILVARET_MLS_PEER_DIR)\n");
        return;
    }
    std::map<std::string, double> theirs;
    const char* sizes[] = {"1", "10", "100"};
    for (int i = 0; i < 3; ++i) {
        std::istringstream words(answers[static_cast<std::size_t>(i)]);
        std::string ok;
        double build = 0, process = 0;
        words >> ok >> build >> process;
        theirs[std::string("addMembers/") + sizes[i]] = build;
        theirs[std::string("processAddCommit/") + sizes[i]] = process;
    }
    std::istringstream words(answers[3]);
    std::string ok;
    double messages = 0;
    words >> ok >> messages;
    theirs["messages1000x1KiB"] = messages;

    benchNote("\n%-24s %12s %12s %12s\n", "operation", "ours (ms)", "ts-mls (ms)", "ts-mls/ours");
    for (const auto& [name, time] : theirs) {
        const double ours = times.seconds(name) * 1e3;
        if (ours <= 0)
            continue;
        benchNote("%-24s %12.3f %12.3f %11.1fx\n", name.c_str(), ours, time, time / ours);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RunTimes times;
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
    benchNote("\n");
    times.printRatio("messages1000x1KiB", "signatureFloor1000", 1.2);
    printComparison(times);
    return 0;
}
