// One signed-in account's session over a store of its own in a temporary folder, for the benchmarks that
// draw screens; the server it names is never reached.
#pragma once

#include <QApplication>
#include <QString>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "ui/theme/theme.h"

struct BenchSession {
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;

    BenchSession() {
        store = test::await(LocalStore::open(*secure, dir.path(), QStringLiteral("bench.db")), 600'000);
        const QString server = QStringLiteral("http://127.0.0.1:9");
        const Account account(server, 1, QStringLiteral("alice"), std::nullopt, 11, QStringLiteral("tok"),
                              QStringLiteral("acc-1"));
        session = std::make_unique<Session>(account, std::make_unique<Api>(server, QStringLiteral("tok")), *store, secure);
    }
    ~BenchSession() {
        session->dispose();
        session.reset();
        store->close();
    }
    BenchSession(const BenchSession&) = delete;
    BenchSession& operator=(const BenchSession&) = delete;
};

// The main of a benchmark that draws screens: offscreen unless told otherwise, in the light theme.
inline int runScreenBenchmarks(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    buildTheme(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
