// The program as a person starts it: its binary on a virtual X server, with a private session bus and a
// keyring of its own and a fresh profile. The window shows the loading page while the settings are read
// and then the first page for someone without an account. Pictures of both go to the screens folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/await.h"

namespace {

QString programPath() {
    const QByteArray given = qgetenv("QUILVARET_PROGRAM");
    return given.isEmpty() ? QStringLiteral(QUILVARET_PROGRAM) : QString::fromLocal8Bit(given);
}

QString screensDir() {
    QString folder = qEnvironmentVariable("QUILVARET_SCREENS_DIR");
    if (folder.isEmpty()) folder = QStringLiteral(QUILVARET_SCREENS_DEFAULT);
    QDir().mkpath(folder);
    return folder;
}

// The private bus and keyring tools, and the virtual X server when a screen is needed.
QStringList missingTools(bool screen) {
    QStringList missing;
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "dbus-send"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) missing << tool;
    if (screen && QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) missing << "Xvfb";
    return missing;
}

// On the private bus of run-with-keyring.sh: a virtual screen of 1280x800; the appearance goes into the
// program's secure store; the keyring daemon is held still while the program starts, so the program can
// read none of its settings and stays on its loading page until the screen has been photographed; then
// the daemon goes on and the next page is photographed once it has settled.
constexpr const char* kRun = R"sh(
set -e
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -br 3>"$OUT/display" 2>"$OUT/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
tries=0
until [ -s "$OUT/display" ] || [ "$tries" -gt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
export DISPLAY=":$(cat "$OUT/display")" QT_QPA_PLATFORM=xcb
printf '%s' "$APPEARANCE" | "$KEYRING_TOOL" put appearance
keyring=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')
kill -STOP "$keyring"
"$PROGRAM" > "$OUT/program.log" 2>&1 &
program=$!
shown=0
"$SCREEN_TOOL" shown "$OUT/loading.png" || shown=1
kill -CONT "$keyring"
[ "$shown" -eq 0 ] && "$SCREEN_TOOL" changed "$OUT/loading.png" "$OUT/first.png" || true
kill "$program" 2>/dev/null || true
wait "$program" || true
)sh";

// The colour at the top left, and whether every pixel outside the 100 px square in the middle has it.
struct Plainness {
    QColor ground;
    bool plainAround = true;
    bool plainMiddle = true;
};
Plainness plainness(const QImage& image) {
    Plainness answer;
    const QRgb ground = image.pixel(0, 0);
    answer.ground = QColor::fromRgb(ground);
    const QRect middle(image.width() / 2 - 50, image.height() / 2 - 50, 100, 100);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != ground) (middle.contains(x, y) ? answer.plainMiddle : answer.plainAround) = false;
    return answer;
}

}  // namespace

TEST(ProgramWindow, ShowsTheLoadingPageThenTheWelcomePageForAFreshProfile) {
    if (const QStringList missing = missingTools(true); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.join(", ").toStdString();
    for (const char* appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        QTemporaryDir out;
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.remove("DISPLAY");
        env.insert("OUT", out.path());
        env.insert("PROGRAM", programPath());
        env.insert("KEYRING_TOOL", QStringLiteral(QUILVARET_KEYRING_TOOL));
        env.insert("SCREEN_TOOL", QStringLiteral(QUILVARET_SCREEN_TOOL));
        env.insert("APPEARANCE", QString::fromLatin1(appearance));
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start("sh", {QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/platform/run-with-keyring.sh"), "sh", "-c", kRun});
        ASSERT_TRUE(run.waitForFinished(150000)) << "the run did not end";
        const QString output = QString::fromLocal8Bit(run.readAll());
        QFile log(out.filePath("program.log"));
        log.open(QIODevice::ReadOnly);
        const std::string trail = output.toStdString() + QString::fromLocal8Bit(log.readAll()).toStdString();

        const QImage loading(out.filePath("loading.png"));
        const QImage first(out.filePath("first.png"));
        ASSERT_FALSE(loading.isNull()) << "the window never showed\n" << trail;
        ASSERT_FALSE(first.isNull()) << "the loading page never went\n" << trail;

        // The loading page: a plain page with nothing but the spinner in the middle.
        const Plainness atLoading = plainness(loading);
        EXPECT_TRUE(atLoading.plainAround) << trail;
        EXPECT_FALSE(atLoading.plainMiddle) << trail;
        // Then a page with content beyond the middle, in the brightness the settings ask for (the loading
        // page shows before they are read, in the desktop's). The page's own ground is read at the top right,
        // clear of the brand panel that a wide welcome page shows on its left.
        const Plainness atFirst = plainness(first);
        EXPECT_FALSE(atFirst.plainAround) << trail;
        const QColor pageGround = QColor::fromRgb(first.pixel(first.width() - 30, 10));
        if (QLatin1String(appearance) == QLatin1String("dark"))
            EXPECT_LT(pageGround.lightness(), 100) << trail;
        else
            EXPECT_GT(pageGround.lightness(), 200) << trail;
        EXPECT_FALSE(QString::fromStdString(trail).contains("Uncaught")) << trail;

        const QString dir = screensDir();
        if (QLatin1String(appearance) == QLatin1String("light")) {
            QFile::remove(dir + "/shell-root-started-loading-light.png");
            QFile::copy(out.filePath("loading.png"), dir + "/shell-root-started-loading-light.png");
        }
        const QString name = dir + "/shell-root-started-welcome-" + appearance + ".png";
        QFile::remove(name);
        QFile::copy(out.filePath("first.png"), name);
    }
}

// scripts/run starts the program through this wrapper: without a session bus it makes a private one with
// a keyring, says so in one line, and the program's secure store then works; with a bus it changes nothing.
TEST(WithSessionBus, GivesAKeyringOnlyWhereNoSessionBusIs) {
    if (const QStringList missing = missingTools(false); !missing.isEmpty())
        GTEST_SKIP() << "needs " << missing.join(", ").toStdString();
    const QString script = QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/../scripts/with-session-bus");
    QTemporaryDir home;
    auto run = [&](const QStringList& command, const QString& bus) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.remove("XDG_DATA_HOME");
        env.remove("XDG_RUNTIME_DIR");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        if (!bus.isEmpty()) env.insert("DBUS_SESSION_BUS_ADDRESS", bus);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start("bash", QStringList{script} + command);
        process.write("a value");
        process.closeWriteChannel();
        EXPECT_TRUE(process.waitForFinished(60000));
        return std::make_pair(process.exitCode(), QString::fromLocal8Bit(process.readAll()));
    };
    const auto [stored, said] = run({QStringLiteral(QUILVARET_KEYRING_TOOL), "put", "probe"}, {});
    EXPECT_EQ(stored, 0) << said.toStdString();
    EXPECT_EQ(said.count("No desktop session bus: starting a private one with a keyring for this run."), 1)
        << said.toStdString();
    EXPECT_TRUE(QFileInfo::exists(home.filePath(".local/share/quilvaret-private-keyring/keyrings")));

    const auto [code, seen] = run({"sh", "-c", "printf '%s' \"$DBUS_SESSION_BUS_ADDRESS\""}, "unix:path=/desktop/bus");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen, "unix:path=/desktop/bus");
}
