/*
 * Starts a devserver as a child process and blocks until it prints the address it listens on. The
 * port read from that line marks success: while it is 0, started() is false and base() is empty.
 * The destructor kills the child.
 */
#include "support/devserver_process.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QRegularExpression>

namespace test {

namespace {

constexpr int kStartTimeoutMs = 10000;

// The test main points QUILVARET_DEVSERVER at the devserver of this build tree.
QString devserverProgram() {
    // An unset variable gives an empty path, which is not executable, so it ends as an empty
    // string like a wrong path does.
    const QFileInfo program(qEnvironmentVariable("QUILVARET_DEVSERVER"));
    return program.isExecutable() ? program.filePath() : QString();
}

}  // namespace

DevServerProcess::DevServerProcess() : DevServerProcess(DevServerOptions{}) {}

DevServerProcess::DevServerProcess(DevServerOptions options) : m_options(options) {
    start();
}

DevServerProcess::~DevServerProcess() {
    stop();
}

QString DevServerProcess::base() const {
    return started() ? QStringLiteral("http://127.0.0.1:%1").arg(m_port) : QString();
}

void DevServerProcess::start() {
    const QString program = devserverProgram();
    if (program.isEmpty()) {
        m_error =
            QStringLiteral("QUILVARET_DEVSERVER names no devserver program");
        return;
    }
    // Set before the launch, so a server that was found but failed to start can be told from one
    // that was not found.
    m_found = true;
    // The server's own console lines (and any sanitizer report) go to the test's stderr.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QString stateFile = m_options.stateFile;
    // The temporary folder is a member declared before the process, so it is removed only after
    // the process object is gone.
    if (stateFile.isEmpty()) {
        m_stateDir = std::make_unique<QTemporaryDir>();
        stateFile = m_stateDir->filePath(QStringLiteral("state.sqlite3"));
    }
    QStringList arguments{QStringLiteral("--port"), QString::number(m_options.port), QStringLiteral("--state"),
                          stateFile};
    if (!m_options.strangerRequests) arguments << QStringLiteral("--no-stranger-requests");
    arguments += m_options.arguments;
    m_process.start(program, arguments);

    static const QRegularExpression ready(QStringLiteral("^listening on http://127\\.0\\.0\\.1:(\\d+)\\s*$"));
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        // Lines already received are read before the state is checked, so output is not passed
        // over because the process has ended.
        while (m_process.canReadLine()) {
            const QString line = QString::fromUtf8(m_process.readLine());
            if (const auto match = ready.match(line); match.hasMatch()) {
                m_port = quint16(match.captured(1).toUInt());
                return;
            }
        }
        if (m_process.state() == QProcess::NotRunning) {
            m_error = QStringLiteral("%1 did not start: %2").arg(program, m_process.errorString());
            return;
        }
        // At least 1 ms, in case the deadline runs out between the loop's check and this call.
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    m_error =
        QStringLiteral("%1 did not say where it listens within %2 ms").arg(program).arg(kStartTimeoutMs);
    stop();
}

void DevServerProcess::stop() {
    // After a failed start the destructor gets here again and finds nothing left to end.
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.kill();
    m_process.waitForFinished(5000);
}

}  // namespace test
