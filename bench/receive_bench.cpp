// One session taking a backlog of 10,000 queued texts in one sync answer: opening each sealed envelope,
// cleaning, storing the row, the unread count and the chat's last line, and the acknowledgements.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "core/account.h"
#include "core/api.h"
#include "core/notify_cache.h"
#include "core/sealed.h"
#include "core/session.h"
#include "core/store.h"
#include "platform/memory_key_value.h"

class SessionReceiveProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
    static QCoro::Task<void> receive(Session& session, Json items) {
        return session.storeInbox(std::move(items));
    }
};

namespace {

constexpr qint64 kChat = 5;
constexpr qint64 kMyDevice = 11;
constexpr int kBacklog = 10'000;

template <class T>
QCoro::Task<> into(QCoro::Task<T> task, std::optional<T>* out) {
    *out = co_await std::move(task);
}
QCoro::Task<> into(QCoro::Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

// Runs the event loop until the task is done.
template <class T>
T run(QCoro::Task<T> task) {
    std::optional<T> out;
    into(std::move(task), &out);
    while (!out) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return std::move(*out);
}
void run(QCoro::Task<void> task) {
    bool done = false;
    into(std::move(task), &done);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

const Account& account() {
    static const Account account(QStringLiteral("http://127.0.0.1:9"), 1, QStringLiteral("ann"), std::nullopt,
                                 kMyDevice, QStringLiteral("tok"));
    return account;
}

// The backlog, sealed once for this device.
const Json& backlog(const std::shared_ptr<MemoryKeyValue>& secure) {
    static const Json items = [&] {
        const DeviceKeys keys = run(DeviceKeys::loadOrCreate(*secure, account().id()));
        const QMap<qint64, QString> to{{kMyDevice, keys.publicB64()}};
        Json list = Json::array();
        for (int i = 0; i < kBacklog; ++i) {
            const Json payload{{"t", "text"}, {"b", QStringLiteral("Backlog message number %1").arg(i)}};
            list.push_back(Json{{"queue_id", i + 1},
                                {"chat_id", kChat},
                                {"message_id", QStringLiteral("m%1").arg(i)},
                                {"ciphertext", Sealed::seal(payload, to)},
                                {"sender_member_id", 8},
                                {"sent_at", "2026-12-17T12:00:00.000Z"}});
        }
        return list;
    }();
    return items;
}

void receiveBacklog(benchmark::State& state) {
    const auto secure = std::make_shared<MemoryKeyValue>();
    const Json& items = backlog(secure);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        NotifyCache::setFolder(dir.filePath("files"));
        std::unique_ptr<LocalStore> store =
            run(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_bench")));
        run(store->putChat(kChat, Json{{"id", kChat}, {"type", "direct"}}));
        run(store->setLocal(kChat, Json{{"my_member", 7}}));
        auto session = std::make_unique<Session>(
            account(), std::make_unique<Api>(account().server(), QStringLiteral("tok")), *store, secure);
        run(SessionReceiveProbe::loadKeys(*session));
        run(session->loadCachedChats());
        state.ResumeTiming();

        run(SessionReceiveProbe::receive(*session, items));

        state.PauseTiming();
        if (ChatInfo(*run(store->chat(kChat))).unread() != kBacklog)
            state.SkipWithError("not every item was stored");
        session->dispose();
        session.reset();
        store->close();
        NotifyCache::setFolder({});
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(receiveBacklog)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
