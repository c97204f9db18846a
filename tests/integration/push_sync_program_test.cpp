// The program's push-sync run as the system would start it, on a private session bus with a keyring but
// with no notification server: it still looks at the signed-in account, says once that notifications
// are unavailable, and ends normally.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

namespace {

QString programPath() {
    const QByteArray given = qgetenv("QUILVARET_PROGRAM");
    return given.isEmpty() ? QStringLiteral(QUILVARET_PROGRAM) : QString::fromLocal8Bit(given);
}

// One account whose server is a closed port on this machine.
constexpr const char* kAccounts =
    R"([{"id":"acc-1","server":"http://127.0.0.1:9","user_id":1,"username":"ann","display_name":null,)"
    R"("device_id":10,"token":"t1"}])";

}  // namespace

TEST(PushSyncProgram, WithoutANotificationServerItSaysSoOnceAndEnds) {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << "needs " << tool;
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("PROGRAM", programPath());
    env.insert("KEYRING_TOOL", QStringLiteral(QUILVARET_KEYRING_TOOL));
    env.insert("ACCOUNTS", QString::fromLatin1(kAccounts));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    run.setProcessEnvironment(env);
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start("sh", {QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/platform/run-with-keyring.sh"), "sh", "-c",
                     R"(printf '%s' "$ACCOUNTS" | "$KEYRING_TOOL" put accounts && "$PROGRAM" --push-sync m)"});
    ASSERT_TRUE(run.waitForFinished(60000)) << "the run did not end";
    const QString output = QString::fromLocal8Bit(run.readAll());
    EXPECT_EQ(run.exitCode(), 0) << output.toStdString();
    EXPECT_EQ(output.count("notifications unavailable: "), 1) << output.toStdString();
    EXPECT_TRUE(output.contains("push sync: 0 new messages, 0 notices")) << output.toStdString();
    EXPECT_FALSE(output.contains("Uncaught")) << output.toStdString();
}
