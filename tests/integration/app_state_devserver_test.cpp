// The application state against the real local server: a saved account is activated at load, its session
// starts and syncs. And the program binary itself: the push-sync run ends, and the interactive program
// starts headless.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "core/account.h"
#include "core/api.h"
#include "core/app_state.h"
#include "core/notify_cache.h"
#include "core/session.h"
#include "core/store.h"
#include "platform/memory_key_value.h"
#include "support/accounts.h"
#include "support/await.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"

namespace {

using test::await;
using test::signUp;

QString programPath() {
    const QByteArray given = qgetenv("QUILVARET_PROGRAM");
    return given.isEmpty() ? QStringLiteral(QUILVARET_PROGRAM) : QString::fromLocal8Bit(given);
}

// The keyring wrapper of the platform tests, when its tools are installed: the program then reads a real,
// empty secure store instead of finding none.
QStringList wrapped(const QStringList& command) {
    const QString script = QFileInfo(QStringLiteral(__FILE__)).dir().filePath("../platform/run-with-keyring.sh");
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return command;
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
