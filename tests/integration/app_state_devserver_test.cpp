// The application state against the real local server: a saved account is activated at load, its session
// starts and syncs. And the program binary itself: the push-sync run ends, the interactive program starts
// headless, and with a saved account it signs in, syncs and keeps a message another account sends.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/app/app_state.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/accounts.h"
#include "support/await.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"
#include "support/sessions.h"

namespace {

using test::await;
using test::signUp;

QString programPath() {
    const QByteArray given = qgetenv("QUILVARET_PROGRAM");
    return given.isEmpty() ? QStringLiteral(QUILVARET_PROGRAM) : QString::fromLocal8Bit(given);
}

// The keyring wrapper of the platform tests, when its tools are installed: the program then reads a real,
// empty secure store instead of finding none.
bool keyringToolsInstalled() {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return false;
    return true;
}

QStringList wrapped(const QStringList& command) {
    const QString script =
        QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/platform/run-with-keyring.sh");
    if (!keyringToolsInstalled()) return command;
    return QStringList{QStringLiteral("sh"), script} + command;
}

// A process with a throw-away home and the offscreen platform.
void prepare(QProcess& process, const QTemporaryDir& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
}

}  // namespace

TEST(AppStateWithDevServer, ASavedAccountIsActivatedAtLoadAndItsSessionSyncs) {
    test::DevServerProcess server;
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    QTemporaryDir dir;
    NotifyCache::setFolder(dir.filePath("files"));

    const Account ann = signUp(server.base(), "ann_app", "ann_app");
    signUp(server.base(), "ben_app", "ben_app");
    Api annApi(ann.server(), ann.token());
    const Json created = await(annApi.post("/chats", Json{{"type", "direct"}, {"usernames", {"ben_app"}}}));
    const qint64 chatId = created["chat"]["id"].get<qint64>();

    auto secure = std::make_shared<MemoryKeyValue>();
    secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson({ann})));
    {
        AppState state(secure, dir.path(), server.base());
        state.startLoading();
        ASSERT_TRUE(test::waitUntil([&] { return !state.loading(); }, 10000));
        ASSERT_NE(state.session(), nullptr) << state.storeProblem().value_or("").toStdString();
        EXPECT_EQ(secure->values()["active"], ann.id());
        Session& session = *state.session();
        ASSERT_TRUE(test::waitUntil([&] { return session.chatById(chatId).has_value(); }, 10000));
        EXPECT_EQ(session.chatById(chatId)->name(), "ben_app");
        EXPECT_TRUE(test::waitUntil([&] { return session.keys().has_value(); }));
        EXPECT_TRUE(secure->values().contains("keys:" + ann.id()));
        state.dispose();
    }
    NotifyCache::setFolder({});
}

TEST(ProgramBinary, PushSyncRunsAndEnds) {
    ASSERT_TRUE(QFileInfo::exists(programPath())) << "build the quilvaret target first";
    QTemporaryDir home;
    QProcess process;
    prepare(process, home);
    const QStringList command = wrapped({programPath(), "--push-sync", "m"});
    process.start(command.first(), command.mid(1));
    ASSERT_TRUE(process.waitForFinished(60000)) << "the push-sync run did not end";
    const QString output = QString::fromLocal8Bit(process.readAll());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("push sync: ")) << output.toStdString();
}

TEST(ProgramBinary, StartsHeadlessAndKeepsRunning) {
    ASSERT_TRUE(QFileInfo::exists(programPath())) << "build the quilvaret target first";
    QTemporaryDir home;
    QProcess process;
    prepare(process, home);
    process.start(programPath(), {});
    ASSERT_TRUE(process.waitForStarted(10000));
    EXPECT_FALSE(process.waitForFinished(3000)) << QString::fromLocal8Bit(process.readAll()).toStdString();
    process.kill();
    process.waitForFinished(5000);
}

// On one private keyring session: the saved account goes into the program's secure store, the program runs
// until the test drops a "stop" file, the chat's stored bodies are read from the program's own store, and
// once the test drops a "push" file a push-sync run looks at what came in since.
constexpr const char* kProgramRun = R"(
set -e
await() { tries=0; while [ ! -e "$OUT/$1" ] && [ "$tries" -lt 1200 ]; do sleep 0.1; tries=$((tries + 1)); done; }
"$KEYRING_TOOL" put accounts < "$OUT/accounts.json"
"$PROGRAM" > "$OUT/program.log" 2>&1 &
program=$!
await stop
kill "$program"
wait "$program" || true
"$KEYRING_TOOL" bodies "$DB" "$CHAT" > "$OUT/bodies.txt"
: > "$OUT/stopped"
await push
"$PROGRAM" --push-sync m > "$OUT/push.txt" 2>&1
)";
TEST(ProgramBinary, SignsInASavedAccountAndKeepsAMessageAnotherAccountSends) {
    if (!keyringToolsInstalled()) GTEST_SKIP() << "needs dbus-run-session and gnome-keyring";
    dev::DevServer server;
    ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    QTemporaryDir out;
    NotifyCache::setFolder(out.filePath("files"));

    // Bob's device is the program's; it has no identity key yet, the program makes and uploads one.
    const qint64 bobId = server.state().addUser("bob").id;
    const dev::Device& bobDevice = server.state().addDevice(bobId, "PC", "linux");
    const Account bob(base, bobId, "bob", std::nullopt, bobDevice.id, QString::fromLatin1(bobDevice.token),
                      "acc-bob");
    const qint64 annId = server.state().addUser("ann").id;
    const dev::Device& annDevice = server.state().addDevice(annId, "PC", "linux");
    const Account ann(base, annId, "ann", std::nullopt, annDevice.id, QString::fromLatin1(annDevice.token),
                      "acc-ann");
    const qint64 chatId = server.state().addChat("direct", QString(), annId, {bobId}).id;

    QFile accounts(out.filePath("accounts.json"));
    ASSERT_TRUE(accounts.open(QIODevice::WriteOnly));
    accounts.write(json::dump(Account::listToJson({bob})));
    accounts.close();

    QProcess program;
    prepare(program, out);
    QProcessEnvironment env = program.processEnvironment();
    env.insert("OUT", out.path());
    env.insert("PROGRAM", programPath());
    env.insert("KEYRING_TOOL", QStringLiteral(QUILVARET_KEYRING_TOOL));
    env.insert("DB", bob.dbName());
    env.insert("CHAT", QString::number(chatId));
    program.setProcessEnvironment(env);
    const QStringList command = wrapped({"sh", "-c", kProgramRun});
    program.start(command.first(), command.mid(1));
    auto touch = [&](const char* name) { QFile(out.filePath(name)).open(QIODevice::WriteOnly); };
    auto text = [&](const char* name) {
        QFile file(out.filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    auto log = [&] { return text("program.log").toStdString(); };
    // The event loop keeps running while the script ends, so the in-process server still answers.
    auto finish = [&] {
        touch("stop");
        touch("push");
        if (!test::waitUntil([&] { return program.state() == QProcess::NotRunning; }, 60000)) program.kill();
    };

    // Signed in and started: the program's session uploads its device's identity key.
    const bool started =
        test::waitUntil([&] { return !server.state().device(bobDevice.id)->identityKey.isEmpty(); }, 60000);
    if (!started) finish();
    ASSERT_TRUE(started) << log() << program.readAll().toStdString();

    auto annSecure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> annStore =
        await(LocalStore::open(*annSecure, out.filePath("ann"), "msg_ann"));
    auto annSession =
        std::make_unique<Session>(ann, std::make_unique<Api>(base, ann.token()), *annStore, annSecure);
    await(annSession->start());
    await(annSession->refreshChats());
    await(annSession->sendText(chatId, QStringLiteral("hello from ann")));
    ASSERT_FALSE(server.state().inbox(bobDevice.id).empty());

    // The program takes the message with its next pull and acknowledges it with the one after.
    const bool acknowledged =
        test::waitUntil([&] { return server.state().inbox(bobDevice.id).empty(); }, 60000);
    touch("stop");
    const bool stopped = test::waitUntil([&] { return QFile::exists(out.filePath("stopped")); }, 30000);
    if (stopped) await(annSession->sendText(chatId, QStringLiteral("while it was closed")));
    finish();
    test::closeSession(annSession);
    annStore->close();
    NotifyCache::setFolder({});
    ASSERT_TRUE(acknowledged) << log();
    ASSERT_TRUE(stopped) << log() << program.readAll().toStdString();
    EXPECT_EQ(text("bodies.txt"), "hello from ann\n") << log() << program.readAll().toStdString();
    EXPECT_TRUE(text("push.txt").contains("push sync: 1 new messages, 0 notices"))
        << text("push.txt").toStdString();
}
