// Costs of the key derivation used for PINs and of sealing and opening envelopes. Opening and sealing a
// 1 MiB envelope are printed at the end against AES-256-GCM opening and sealing the same MiB in the same
// run: the rest is base64 and JSON around the ciphertext, and for sealing the envelope's text.
#include <benchmark/benchmark.h>

#include "run_times.h"
#include "core/crypto/crypto.h"

#include "core/crypto/device_keys.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"

namespace {

// A payload whose JSON text is about `size` bytes.
Json payloadOf(qsizetype size) {
    Json payload = Json::object();
    payload["t"] = "text";
    payload["text"] = std::string(static_cast<size_t>(size), 'x');
    return payload;
}

void pinDerive(benchmark::State& state) {
    const QByteArray salt(16, 's');
    for (auto _ : state) benchmark::DoNotOptimize(PinKeys::derive("123456", salt));
}
BENCHMARK(pinDerive)->Unit(benchmark::kMillisecond);

// Sealing for a number of recipients: the payload is encrypted once, each recipient adds one agreement.
void seal(benchmark::State& state) {
    const Json payload = payloadOf(state.range(0));
    QMap<qint64, QString> recipients;
    for (qint64 id = 1; id <= state.range(1); ++id) recipients.insert(id, DeviceKeys::generate().publicB64());
    for (auto _ : state) benchmark::DoNotOptimize(Sealed::seal(payload, recipients));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(seal)->Args({1024, 1})->Args({1024, 8})->Args({1 << 20, 1})->Args({1 << 20, 8});

// Opening as the receive path does, from the envelope's UTF-8 text in the server's JSON.
void open(benchmark::State& state) {
    const DeviceKeys keys = DeviceKeys::generate();
    const QByteArray envelope = Sealed::seal(payloadOf(state.range(0)), {{1, keys.publicB64()}}).toUtf8();
    for (auto _ : state) {
        auto payload = Sealed::open(QByteArrayView(envelope), 1, keys);
        if (!payload) state.SkipWithError("envelope did not open");
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(open)->Arg(1024)->Arg(1 << 20);

// Opening an envelope held as a QString, as stored records and channel posts are.
void openText(benchmark::State& state) {
    const DeviceKeys keys = DeviceKeys::generate();
    const QString envelope = Sealed::seal(payloadOf(state.range(0)), {{1, keys.publicB64()}});
    for (auto _ : state) {
        auto payload = Sealed::open(envelope, 1, keys);
        if (!payload) state.SkipWithError("envelope did not open");
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(openText)->Arg(1 << 20);

// The references: the payload's MiB sealed, and opened, by AES-256-GCM alone.
void aesGcmSeal(benchmark::State& state) {
    const QByteArray key(32, 'k');
    const QByteArray plain = json::dump(payloadOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::aesGcmSeal(key, plain));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(aesGcmSeal)->Arg(1 << 20);

void aesGcmOpen(benchmark::State& state) {
    const QByteArray key(32, 'k');
    const QByteArray sealed = crypto::aesGcmSeal(key, json::dump(payloadOf(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::aesGcmOpen(key, sealed));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(aesGcmOpen)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RunTimes times;
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
    benchNote("\n");
    times.printRatio("open/1048576", "aesGcmOpen/1048576", 2.0);
    times.printRatio("openText/1048576", "aesGcmOpen/1048576", 2.0);
    times.printRatio("seal/1048576/1", "aesGcmSeal/1048576");
    times.printRatio("seal/1048576/8", "aesGcmSeal/1048576");
    return 0;
}
