// One session taking a backlog of 10,000 queued texts in one sync answer: opening each item, cleaning,
// storing the row, the unread count and the chat's last line, and the acknowledgements. Two cases:
//
//   receiveSealedBacklog  the texts come sealed in envelopes for this device (no server involved);
//   receiveMlsBacklog     the texts are "mls1:" application messages from the other member of the chat's
//                         MLS group. The group is set up for real between two sessions through an
//                         in-process devserver on a loopback port; the sender's engine encrypts the
//                         backlog before the timed region. Inside it the receiving session asks the server
//                         for the chat's devices (the sender check; the answer is kept for 20 s), as it
//                         would in a real pull.
//
// Each case is printed at the end against its reference, timed in the same run over the same 10,000 texts:
//
//   openSealedAlone       the backlog's envelopes opened one after another on this thread, nothing else;
//   mlsEncryptDecrypt     10,000 encrypt and decrypt pairs between two clients of the MLS library in one
//                         group, straight through the binding (no engine, store or server).
//
// Only the receiving session's pass over the 10,000 items is timed; setting up stores, sessions, the
// group and the backlog is not. items_per_second is messages per second of wall-clock time: the pass
// waits on disk writes and the loopback server as well as on the processor.
//
// Peak memory: right before the timed region the kernel's peak resident size (VmHWM) is set back to the
// current resident size (writing 5 to /proc/self/clear_refs); right after it VmHWM is read again. So each
// case reports its own peak whatever ran before it in this process:
//   peak_MiB    the highest resident size of the process during the pass (it includes the baseline:
//               Qt, the prebuilt backlog, and for MLS the in-process server and the sending session);
//   growth_MiB  how far the pass pushed the resident size above where it stood when the pass began.
// peak_reset is 1 when the reset worked. Where it does not (a kernel without it), the peak is the
// process's own since start: run one case per process then, e.g.
//   receive_bench --benchmark_filter=receiveMlsBacklog
//
// Each case runs once: an MLS message opens only once, so a second iteration would need a fresh group.
#include <benchmark/benchmark.h>

#include <limits>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <type_traits>

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/mls/mls.h"
#include "core/store/notify_cache.h"
#include "core/crypto/sealed.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/await.h"

#include "mls_bridge/mls_bridge.h"
#include "peak_memory.h"
#include "run_times.h"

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

// ---- Running tasks on this thread's event loop ----

// Runs the task to its end, however long that takes; hands back its value or rethrows its failure.
template <class T>
T run(QCoro::Task<T> task) {
    return test::await(std::move(task), std::numeric_limits<int>::max());
}

// Lets queued events and deferred deletions run for a moment (after a session is disposed).
void settle() {
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---- Peak memory ----

// ---- The backlog, the same texts in both cases ----

Json textPayload(int i) {
    return Json{{"t", "text"}, {"b", QStringLiteral("Backlog message number %1").arg(i)}};
}

Json inboxItem(int i, qint64 chatId, const QString& ciphertext, qint64 senderMember) {
    return Json{{"queue_id", i + 1},
                {"chat_id", chatId},
                {"message_id", QStringLiteral("m%1").arg(i)},
                {"ciphertext", ciphertext},
                {"sender_member_id", senderMember},
                {"sent_at", "2026-12-17T12:00:00.000Z"}};
}

// Empty when every item became an unread text row; otherwise what went wrong.
std::string checkStored(LocalStore& store, qint64 chatId) {
    const std::optional<Json> chat = run(store.chat(chatId));
    if (!chat || ChatInfo(*chat).unread() != kBacklog) return "not every item was stored";
    const std::vector<Json> rows = run(store.messagesOf(chatId, kBacklog));
    if (rows.size() != static_cast<std::size_t>(kBacklog)) return "not every item was stored";
    for (const Json& row : rows)
        if (row.value("kind", "") != "text") return "an item did not open";
    return {};
}

// ---- Sealed envelopes ----

const Account& account() {
    static const Account account(QStringLiteral("http://127.0.0.1:9"), 1, QStringLiteral("ann"), std::nullopt,
                                 kMyDevice, QStringLiteral("tok"));
    return account;
}

// This device's key store, shared by the sealed cases, and its keys there.
const std::shared_ptr<MemoryKeyValue>& secureStore() {
    static const auto secure = std::make_shared<MemoryKeyValue>();
    return secure;
}
const DeviceKeys& deviceKeys() {
    static const DeviceKeys keys = run(DeviceKeys::loadOrCreate(*secureStore(), account().id()));
    return keys;
}

// The backlog, sealed once for this device.
const Json& sealedBacklog() {
    static const Json items = [] {
        const QMap<qint64, QString> to{{kMyDevice, deviceKeys().publicB64()}};
        Json list = Json::array();
        for (int i = 0; i < kBacklog; ++i)
            list.push_back(inboxItem(i, kChat, Sealed::seal(textPayload(i), to), 8));
        return list;
    }();
    return items;
}

void openSealedAlone(benchmark::State& state) {
    const Json& items = sealedBacklog();
    const DeviceKeys& keys = deviceKeys();
    for (auto _ : state) {
        for (const Json& item : items) {
            const std::string& text = item["ciphertext"].get_ref<const std::string&>();
            std::optional<Json> payload =
                Sealed::open(QByteArrayView(text.data(), qsizetype(text.size())), kMyDevice, keys);
            if (!payload) state.SkipWithError("an envelope did not open");
            benchmark::DoNotOptimize(payload);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(openSealedAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void receiveSealedBacklog(benchmark::State& state) {
    const std::shared_ptr<MemoryKeyValue>& secure = secureStore();
    const Json& items = sealedBacklog();
    PeakMemory peak;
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
        peak.start();
        state.ResumeTiming();

        run(SessionReceiveProbe::receive(*session, items));

        state.PauseTiming();
        peak.report(state);
        if (const std::string problem = checkStored(*store, kChat); !problem.empty())
            state.SkipWithError(problem.c_str());
        session->dispose();
        session.reset();
        store->close();
        NotifyCache::setFolder({});
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(receiveSealedBacklog)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- MLS ----

// One person's device at the in-process server: its key store, local store and session.
struct Person {
    QString name;
    qint64 userId = 0;
    qint64 deviceId = 0;
    QString token;
    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    std::unique_ptr<Session> session;
};

// Two people in a direct chat whose MLS group both devices hold, and Ann's backlog of texts to Bob.
class MlsBacklog {
public:
    MlsBacklog() {
        NotifyCache::setFolder(files_.filePath("files"));
        problem_ = setUp();
    }
    ~MlsBacklog() {
        for (Person* person : {&ann_, &bob_}) closeSession(*person);
        for (Person* person : {&ann_, &bob_})
            if (person->store) person->store->close();
        NotifyCache::setFolder({});
    }

    // Empty when ready; otherwise why the case cannot run.
    const std::string& problem() const { return problem_; }
    const Json& items() const { return items_; }
    Session& receiver() { return *bob_.session; }
    LocalStore& receiverStore() { return *bob_.store; }
    qint64 chatId() const { return chatId_; }

private:
    std::string setUp() {
        if (!server_.listen(0))
            return "the in-process server did not start: " + server_.errorString().toStdString();
        if (!MlsEngine::ensureLibrary())
            return "MLS unavailable: the MLS library (libquilvaret_mls.so) did not load";
        addPerson(ann_, QStringLiteral("ann"));
        addPerson(bob_, QStringLiteral("bob"));
        chatId_ = server_.state().addChat(QStringLiteral("direct"), QString(), ann_.userId, {bob_.userId}).id;
        for (Person* person : {&ann_, &bob_}) {
            openSession(*person);
            run(person->session->refreshChats());
            run(person->session->mls().start());
            if (!person->session->mls().client())
                return "MLS did not start for " + person->name.toStdString();
        }
        if (!run(ann_.session->mls().setUp(chatId_, {bob_.deviceId}, ann_.deviceId)))
            return "the chat's MLS group could not be set up";
        run(bob_.session->pull());  // Bob takes the Welcome (and learns his member id in the chat)
        if (bob_.session->mls().epochOf(chatId_) != 1) return "the receiving device did not join the group";
        if (std::string problem = encryptBacklog(); !problem.empty()) return problem;
        // The pass runs in a session just started on Bob's store, as the sealed case does; its engine
        // resumes from the saved MLS state on the first item.
        closeSession(bob_);
        openSession(bob_);
        run(bob_.session->loadCachedChats());
        return {};
    }

    std::string encryptBacklog() {
        const dev::ChatMember* sender = server_.state().chat(chatId_)->memberOf(ann_.userId);
        items_ = Json::array();
        for (int i = 0; i < kBacklog; ++i) {
            const std::optional<QString> ciphertext =
                run(ann_.session->mls().encrypt(chatId_, textPayload(i), ann_.deviceId));
            if (!ciphertext) return "the sending device could not encrypt";
            items_.push_back(inboxItem(i, chatId_, *ciphertext, sender->memberId));
        }
        return {};
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.port()); }
    Account accountOf(const Person& person) const {
        return Account(base(), person.userId, person.name, std::nullopt, person.deviceId, person.token);
    }

    void addPerson(Person& person, const QString& name) {
        person.name = name;
        person.userId = server_.state().addUser(name).id;
        dev::Device& device =
            server_.state().addDevice(person.userId, QStringLiteral("PC"), QStringLiteral("linux"));
        person.deviceId = device.id;
        person.token = QString::fromLatin1(device.token);
        person.store =
            run(LocalStore::open(*person.secure, person.dir.path(), QStringLiteral("msg_") + name));
        device.identityKey =
            run(DeviceKeys::loadOrCreate(*person.secure, accountOf(person).id())).publicB64();
    }
    void openSession(Person& person) {
        person.session = std::make_unique<Session>(
            accountOf(person), std::make_unique<Api>(base(), person.token), *person.store, person.secure);
        run(SessionReceiveProbe::loadKeys(*person.session));
    }
    static void closeSession(Person& person) {
        if (!person.session) return;
        person.session->dispose();
        settle();
        person.session.reset();
        settle();
    }

    // Declared first so that it outlives the sessions talking to it.
    dev::DevServer server_;
    QTemporaryDir files_;
    Person ann_;
    Person bob_;
    qint64 chatId_ = 0;
    Json items_;
    std::string problem_;
};

void receiveMlsBacklog(benchmark::State& state) {
    MlsBacklog backlog;
    if (!backlog.problem().empty()) {
        state.SkipWithError(backlog.problem().c_str());
        return;
    }
    PeakMemory peak;
    for (auto _ : state) {
        state.PauseTiming();
        peak.start();
        state.ResumeTiming();

        run(SessionReceiveProbe::receive(backlog.receiver(), backlog.items()));

        state.PauseTiming();
        peak.report(state);
        if (const std::string problem = checkStored(backlog.receiverStore(), backlog.chatId());
            !problem.empty())
            state.SkipWithError(problem.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(receiveMlsBacklog)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void mlsEncryptDecrypt(benchmark::State& state) {
    if (!MlsEngine::ensureLibrary()) {
        state.SkipWithError("MLS unavailable: the MLS library (libquilvaret_mls.so) did not load");
        return;
    }
    const QByteArray group = "chat:1";
    MlsClient sender = MlsClient::create("device:1");
    MlsClient receiver = MlsClient::create("device:2");
    sender.createGroup(group);
    const MlsAdded added = sender.addMembersPending(group, receiver.keyPackages(1, false));
    sender.mergePending(group);
    receiver.join(added.welcome);
    std::vector<QByteArray> texts;
    for (int i = 0; i < kBacklog; ++i) texts.push_back(json::dump(textPayload(i)));
    for (auto _ : state)
        for (const QByteArray& text : texts)
            benchmark::DoNotOptimize(receiver.receive(group, sender.encrypt(group, text)));
    state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(mlsEncryptDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RunTimes times;
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
    benchNote("\n");
    times.printRatio("receiveSealedBacklog/iterations:1/real_time", "openSealedAlone/real_time", 1.15);
    times.printRatio("receiveMlsBacklog/iterations:1/real_time", "mlsEncryptDecrypt/real_time", 1.1);
    return 0;
}
