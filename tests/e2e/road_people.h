// The people of the road tests and the fixture they walk in: each person runs the real program on a
// computer of their own (a virtual X server, a home folder with the data folder, a private session bus
// with a keyring), against one devserver, driven through the driver a test build links into the program
// (road_driver.h); their screens are photographed as <road>-<step>-<name>-<person>-light.png, each test
// naming its road (by default after the test itself). The steps that more than one road takes are here.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLinearGradient>
#include <QLocalSocket>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/devserver_process.h"

namespace road {

inline QString screensDir() {
    QString folder = qEnvironmentVariable("QUILVARET_SCREENS_DIR");
    if (folder.isEmpty()) folder = QStringLiteral(QUILVARET_SCREENS_DEFAULT);
    QDir().mkpath(folder);
    return folder;
}

inline QStringList missingTools() {
    QStringList missing;
    for (const char* tool : {"Xvfb", "dbus-run-session", "gnome-keyring-daemon", "dbus-send"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) missing << tool;
    return missing;
}

// A photo worth sending: a sky, a sun and a hill, saved in the folder.
inline QString makePhoto(const QString& folder) {
    QImage image(1200, 900, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 900);
    sky.setColorAt(0, QColor(0x4a, 0x90, 0xd9));
    sky.setColorAt(1, QColor(0xf5, 0xc1, 0x8a));
    painter.fillRect(image.rect(), sky);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0xd5, 0x4f));
    painter.drawEllipse(QPointF(850, 300), 120, 120);
    painter.setBrush(QColor(0x3b, 0x7d, 0x3a));
    painter.drawEllipse(QPointF(400, 1150), 900, 450);
    painter.end();
    const QString path = folder + QStringLiteral("/hills.png");
    image.save(path);
    return path;
}

// One person at a computer of their own: the program running on their profile, and the line to its driver.
class Person {
public:
    Person(QString name, QString key, const QString& root) : m_name(std::move(name)), m_key(std::move(key)) {
        m_profile = root + u'/' + m_key;
        QDir().mkpath(m_profile);
        m_socketPath = root + QStringLiteral("/") + m_key + QStringLiteral(".sock");
    }
    ~Person() { kill(); }

    const QString& name() const { return m_name; }
    const QString& key() const { return m_key; }
    bool running() const { return m_process && m_process->state() != QProcess::NotRunning; }

    // Starts the program; it reaches back to the driver's socket once its window shows.
    void start() {
        ++m_runs;
        m_server = std::make_unique<QLocalServer>();
        QLocalServer::removeServer(m_socketPath);
        if (!m_server->listen(m_socketPath)) fail("cannot listen: " + m_server->errorString().toStdString());
        m_process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QUILVARET_ROAD_DRIVER"), m_socketPath);
        env.remove(QStringLiteral("QUILVARET_UNDER_TEST"));
        m_process->setProcessEnvironment(env);
        m_process->setStandardOutputFile(logPath());
        m_process->setStandardErrorFile(logPath(), QIODevice::Append);
        // setsid: the program, its bus, keyring and X server form one process group, ended together.
        m_process->start(QStringLiteral("setsid"), {QStringLiteral("sh"), QStringLiteral(QUILVARET_E2E_SOURCE_DIR "/run-profile.sh"),
                                                   m_profile, QStringLiteral(QUILVARET_PROGRAM)});
        if (!m_process->waitForStarted(10000)) fail("could not start the program");
        const bool reached = QTest::qWaitFor([this] { return m_server->hasPendingConnections() || !running(); }, 60000);
        if (!reached || !m_server->hasPendingConnections()) fail("the program never reached the driver");
        m_socket = m_server->nextPendingConnection();
        step({{"do", "front"}});
    }

    // One step; a failure says what was shown then and ends the road.
    void step(const QJsonObject& command) {
        const std::string sent = QJsonDocument(command).toJson(QJsonDocument::Compact).toStdString();
        if (!m_socket) fail("no program running for " + sent);
        const int timeout = command.value("timeout").toInt(15000);
        m_socket->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        m_socket->flush();
        // The program answers by the step's own time-out; the margin covers a program whose event loop a
        // loaded machine leaves behind (a sanitized build beside a full test run).
        const bool answered =
            QTest::qWaitFor([this] { return !m_socket || m_socket->canReadLine() || !running(); }, timeout + 30000);
        if (!answered || !m_socket || !m_socket->canReadLine()) fail("no answer to " + sent);
        const QJsonObject reply = QJsonDocument::fromJson(m_socket->readLine()).object();
        if (!reply.value("ok").toBool()) fail(sent + "\n" + reply.value("error").toString().toStdString());
        m_uptime = reply.value("uptime_ms").toInteger(-1);
        m_reply = reply;
    }

    // The answer to the last step.
    const QJsonObject& reply() const { return m_reply; }

    // How long the program had run when it answered the last step, in ms.
    qint64 uptime() const { return m_uptime; }

    // Quits the program the orderly way and waits for the whole computer to go.
    void quit() {
        step({{"do", "quit"}});
        if (!m_process->waitForFinished(30000)) fail("the program did not end");
        EXPECT_EQ(m_process->exitStatus(), QProcess::NormalExit) << log();
        EXPECT_EQ(m_process->exitCode(), 0) << log();
        m_socket = nullptr;
        m_server.reset();
    }

    void kill() {
        if (running()) {
            ::kill(-pid_t(m_process->processId()), SIGKILL);
            m_process->waitForFinished(5000);
        }
    }

    [[noreturn]] void fail(const std::string& what) const {
        ADD_FAILURE() << m_name.toStdString() << ": " << what << "\n" << log();
        throw std::runtime_error("the road stopped");
    }

    std::string log() const {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly)) return {};
        const QByteArray all = file.readAll();
        return "--- " + m_name.toStdString() + "'s program ---\n" + all.right(6000).toStdString();
    }

private:
    QString logPath() const { return m_profile + QStringLiteral("/program-%1.log").arg(m_runs); }

    QString m_name;
    QString m_key;
    QString m_profile;
    QString m_socketPath;
    int m_runs = 0;
    qint64 m_uptime = -1;
    QJsonObject m_reply;
    std::unique_ptr<QLocalServer> m_server;
    QPointer<QLocalSocket> m_socket;
    std::unique_ptr<QProcess> m_process;
};

class RoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const QStringList missing = missingTools(); !missing.isEmpty())
            GTEST_SKIP() << "needs " << missing.join(", ").toStdString();
        ASSERT_TRUE(root.isValid());
        // QUILVARET_ROAD_KEEP keeps the profiles and the programs' logs for a look afterwards.
        if (qEnvironmentVariableIsSet("QUILVARET_ROAD_KEEP")) {
            root.setAutoRemove(false);
            std::fprintf(stderr, "road: profiles kept in %s\n", qPrintable(root.path()));
        }
        ann = std::make_unique<Person>(QStringLiteral("Ann"), QStringLiteral("ann"), root.path());
        bob = std::make_unique<Person>(QStringLiteral("Bob"), QStringLiteral("bob"), root.path());
        road = ownRoad();
    }

    // A road of the test's own unless it names one: "road-" and the test's name in lower case words.
    static QString ownRoad() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        QString name = QStringLiteral("road");
        for (const QChar c : QString::fromLatin1(info ? info->name() : "")) {
            if (c.isUpper()) name += u'-';
            name += c.toLower();
        }
        return name;
    }

    // Names the road's pictures "<name>-<step>-…"; no two roads of one run share a name, so none writes
    // over another's pictures.
    void nameRoad(const QString& name) {
        static QStringList taken;
        EXPECT_FALSE(taken.contains(name)) << "two roads name their pictures " << name.toStdString();
        taken << name;
        road = name;
    }

    // The devserver, with a light sign-up puzzle as the other sign-up tests use, and message requests from
    // strangers as the real server makes them.
    void serve(const QStringList& arguments = {}, bool strangerRequests = true) {
        qputenv("QUILVARET_DEV_PUZZLE_BITS", "10");
        server = std::make_unique<test::DevServerProcess>(
            test::DevServerOptions{.strangerRequests = strangerRequests, .arguments = arguments});
        qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
        if (!server->started()) throw std::runtime_error(server->error().toStdString());
    }

    // Photographs the screen of everyone whose program runs, after the numbered step.
    void shoot(const char* what) {
        if (!photograph) return;
        ++shots;
        shootAs(QStringLiteral("%1-%2-%3").arg(road).arg(shots, 2, 10, QLatin1Char('0')).arg(QString::fromLatin1(what)));
    }

    // Photographs the screen of everyone whose program runs as <name>-<person>-light.png.
    void shootAs(const QString& name) {
        if (!photograph) return;
        std::vector<Person*> everyone{ann.get(), bob.get()};
        for (const auto& other : more) everyone.push_back(other.get());
        for (Person* person : everyone) {
            if (!person->running()) continue;
            const QString file = QStringLiteral("%1/%2-%3-light.png").arg(screensDir(), name, person->key());
            QFile::remove(file);
            person->step({{"do", "shot"}, {"file", file}});
        }
    }

    static QJsonObject wait(const QString& name, const QString& text = {}, const QString& in = {}, int timeout = 15000) {
        return {{"do", "wait"}, {"name", name}, {"text", text}, {"in", in}, {"timeout", timeout}};
    }
    static QJsonObject click(const QString& name, const QString& text = {}, const QString& in = {}) {
        return {{"do", "click"}, {"name", name}, {"text", text}, {"in", in}};
    }
    static QJsonObject rightClick(const QString& text, const QString& in) {
        return {{"do", "click"}, {"text", text}, {"in", in}, {"button", "right"}};
    }
    static QJsonObject type(const QString& name, const QString& text, bool clear = false) {
        return {{"do", "type"}, {"name", name}, {"text", text}, {"clear", clear}};
    }
    static QJsonObject gone(const QString& name, const QString& text = {}, int timeout = 15000) {
        return {{"do", "gone"}, {"name", name}, {"text", text}, {"timeout", timeout}};
    }
    static QJsonObject key(const QString& name, const QString& keys) { return {{"do", "key"}, {"name", name}, {"key", keys}}; }

    // The PIN 2468 entered on the pad inside the named page.
    static void pin(Person& person, const QString& in) {
        for (const QChar digit : QStringLiteral("2468")) person.step(click(QStringLiteral("pin-") + digit, {}, in));
        person.step(click("pin-ok", {}, in));
    }
    // Settings > Safety & panic > App lock: the lock turned on with the PIN 2468.
    static void lockWithPin(Person& person) {
        person.step(click("home-tab-settings"));
        person.step(click("settings-safety"));
        person.step(click("settings-app-lock", {}, "settings-page-safety"));
        person.step(click("lock-enabled", {}, "locks-screen"));
        person.step(wait("set-code-screen"));
        pin(person, "set-code-screen");
        person.step(wait("set-code-prompt", "again"));
        pin(person, "set-code-screen");
        person.step({{"do", "gone"}, {"name", "set-code-screen"}});
        person.step(wait("lock-after", {}, "locks-screen"));
    }

    // From the chats tab, a chat with the person at @username, and a first text in it.
    static void startChat(Person& person, const QString& username, const QString& shownAs, const QString& text) {
        person.step(click("chats-new"));
        person.step(type("who", QStringLiteral("@") + username));
        person.step(wait({}, shownAs + QStringLiteral(" (@") + username + u')', "who"));
        person.step(click("quick"));
        person.step(wait("chat-composer"));
        person.step(type("composer", text));
        person.step(click("send"));
        person.step(wait("message-list", text, {}, 30000));
    }

    // The caller's video call from the open chat rings on the callee's screen, who answers it: each then
    // sees the other's camera moving in the big picture.
    static void answeredVideoCall(Person& caller, Person& callee, const std::function<void()>& ringing = {}) {
        caller.step(click("chat-video-call"));
        caller.step(wait("call-screen"));
        callee.step(wait("call-answer", {}, {}, 30000));
        callee.step(wait("call-status", "Incoming video call"));
        if (ringing) ringing();
        callee.step(click("call-answer"));
        for (Person* person : {&caller, &callee}) {
            person->step(wait("call-end", {}, {}, 30000));
            person->step({{"do", "video"}, {"name", "call-big-picture"}, {"changes", 5}, {"timeout", 60000}});
        }
    }

    // The one who hangs up ends the call on both screens, and both chats log it.
    static void hangUp(Person& one, Person& other) {
        one.step(click("call-end"));
        for (Person* person : {&one, &other}) {
            person->step(gone("call-screen", {}, 30000));
            person->step(wait("message-list", QStringLiteral("Video call \u00B7 "), {}, 30000));
        }
    }

    // Settings > Safety & panic > Panic recording & trusted contacts.
    static void openPanicScreen(Person& person) {
        person.step(click("home-tab-settings"));
        person.step(wait("settings-screen"));
        person.step(click("settings-safety"));
        person.step(click("settings-panic", {}, "settings-page-safety"));
        person.step(wait("PanicScreen"));
    }

    // The program started again behind its app lock, and the lock screen's panic button held until the
    // screen goes black.
    void holdPanicOnLockScreen(Person& person) {
        person.quit();
        person.start();
        person.step(wait("lock-panic", {}, {}, 30000));
        shoot("panic-lock");
        person.step({{"do", "press"}, {"name", "hold-to-panic"}});
        person.step(wait("panic-black", {}, {}, 15000));
    }

    // The PIN on the black screen stops the recording and opens the program.
    static void stopPanic(Person& person) {
        person.step(click("panic-black"));
        pin(person, "panic-black");
        person.step(gone("panic-black", {}, 30000));
        person.step(wait("chats-new", {}, {}, 30000));
    }

    // Settings > Chats > Chat backup.
    static void openBackupScreen(Person& person) {
        person.step(click("home-tab-settings"));
        person.step(wait("settings-screen"));
        person.step(click("settings-chats"));
        person.step(wait("settings-page-chats"));
        person.step(click("chat-backup", {}, "settings-page-chats"));
        person.step(wait("backup-screen"));
    }

    // On the open backup screen: a password backup, saved where the person chooses, and its "Backup ready".
    void makePasswordBackup(Person& person, const QString& path) {
        person.step(wait("auto-backup-keyed", "Messages every hour", {}, 30000));
        shoot("backup-screen");
        person.step(click("backup-create"));
        person.step(wait("backup-password", {}, {}, 60000));
        person.step(type("backup-password-1", "a backup password"));
        person.step(type("backup-password-2", "a backup password"));
        shoot("backup-password");
        person.step(click("backup-password-ok"));
        person.step({{"do", "save"}, {"path", path}, {"timeout", 60000}});
        person.step(wait({}, "Backup ready (", {}, 30000));
        shoot("backup-ready");
        EXPECT_TRUE(QFileInfo(path).size() > 0);
    }

    // The newest of the program's automatic backup files with that beginning in the profile's backup folder.
    static QString newestBackup(const QString& folder, const QString& beginning) {
        const QStringList names = QDir(folder).entryList({beginning + QStringLiteral("*.msgbackup")}, QDir::Files, QDir::Name);
        return names.isEmpty() ? QString() : QDir(folder).filePath(names.last());
    }

    // Through the welcome screen's sign-in to an account made elsewhere.
    void signIn(Person& person, const QString& username) {
        chooseServer(person);
        person.step(click("mode-sign-in"));
        person.step(type("username", username));
        person.step(type("password", "a long road test password"));
        shoot("sign-in");
        person.step(click("main-button"));
    }

    // Ann on a fresh computer (a profile of its own), signed in to her account.
    Person& annOnANewComputer() {
        more.push_back(std::make_unique<Person>(QStringLiteral("Ann on a new computer"), QStringLiteral("ann-new"), root.path()));
        Person& fresh = *more.back();
        fresh.start();
        signIn(fresh, "ann.lee");
        return fresh;
    }

    // After a sign-in on a fresh computer the program offers the chats back; the keyed backup picked there
    // comes back under the app lock's PIN.
    void restoreFromOffer(Person& person, const QString& keyed) {
        person.step(wait({}, "Bring your chats back?", {}, 60000));
        person.step(wait("confirm-yes", "Find my backup"));
        shoot("restore-offer");
        person.step(click("confirm-yes"));
        person.step({{"do", "pick"}, {"path", keyed}, {"timeout", 30000}});
        person.step(wait("backup-code-screen", {}, {}, 60000));
        shoot("backup-code");
        pin(person, "backup-code-screen");
        person.step(wait({}, "Restored ", {}, 60000));
        shoot("restored");
    }

    // The welcome screen set to the test's server.
    void chooseServer(Person& person) {
        person.step(wait("welcome"));
        // On the built-in server the server field is reached by a long press on the logo.
        person.step({{"do", "press"}, {"name", "logo"}});
        person.step(wait("server"));
        person.step({{"do", "release"}, {"name", "logo"}});
        person.step(type("server", server->base(), true));
    }

    // Through the welcome screen to the home shell: the account, its recovery words, the set-up.
    void signUp(Person& person, const QString& username) {
        chooseServer(person);
        person.step(type("username", username));
        person.step(type("password", "a long road test password"));
        person.step(type("password-again", "a long road test password"));
        person.step(type("display-name", person.name()));
        person.step(click("age-18+"));
        person.step(click("terms"));
        shoot("signup");
        person.step(click("main-button"));
        person.step(wait("recovery-phrase", {}, {}, 60000));
        shoot("recovery");
        person.step(click("recovery-written"));
        person.step(click("recovery-continue"));
        person.step(wait("setup-skip-all"));
        shoot("setup");
        person.step(click("setup-skip-all"));
        person.step(wait("chats-new"));
    }

    QTemporaryDir root;
    std::unique_ptr<test::DevServerProcess> server;
    std::unique_ptr<Person> ann;
    std::unique_ptr<Person> bob;
    // People a road adds besides the two.
    std::vector<std::unique_ptr<Person>> more;
    int shots = 0;
    bool photograph = true;
    // What the pictures' names begin with: the test's own name unless it names its road.
    QString road;
};

}  // namespace road
