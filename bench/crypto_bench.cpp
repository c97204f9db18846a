// Costs of the key derivation used for PINs and of sealing and opening envelopes.
#include <benchmark/benchmark.h>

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

void open(benchmark::State& state) {
    const DeviceKeys keys = DeviceKeys::generate();
    const QString envelope = Sealed::seal(payloadOf(state.range(0)), {{1, keys.publicB64()}});
    for (auto _ : state) {
        auto payload = Sealed::open(envelope, 1, keys);
        if (!payload) state.SkipWithError("envelope did not open");
        benchmark::DoNotOptimize(payload);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(open)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
