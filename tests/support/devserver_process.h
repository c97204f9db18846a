// Runs quilvaret-devserver as a child process for integration tests. The binary's path comes from the
// environment variable QUILVARET_DEVSERVER (CTest sets it), else it is the devserver of the build tree
// the test executable sits in. When there is none, or the server does not come up, started() is false
// and error() says why, so a test can skip or fail with that reason.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace test {

struct DevServerOptions {
    // A direct chat started with someone who shares no chat with its starter reaches them as a message
    // request (the server's own default); off unless a test asks for it.
    bool strangerRequests = false;
    // More arguments for the server, after the port (e.g. "--no-realtime").
    QStringList arguments;
    // The port to listen on; 0 picks a free one.
    quint16 port = 0;
    // The server's state file, as scripts/run gives one; empty: a file of its own in a temporary folder,
    // removed with the process.
    QString stateFile;
};

class DevServerProcess {
public:
    // Starts the server (on a free port unless told one) and waits up to 10 s for it to say where it listens.
    DevServerProcess();
    explicit DevServerProcess(DevServerOptions options);
    ~DevServerProcess();  // kills the process, as a crash or a stopped run would end it
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    bool started() const { return m_port != 0; }
    // Whether a devserver binary was found at all; a test may skip when it was not.
    bool found() const { return m_found; }
    QString error() const { return m_error; }
    quint16 port() const { return m_port; }
    QString base() const;  // "http://127.0.0.1:<port>", "" when not started

private:
    void start();
    void stop();

    DevServerOptions m_options;
    std::unique_ptr<QTemporaryDir> m_stateDir;
    QProcess m_process;
    quint16 m_port = 0;
    bool m_found = false;
    QString m_error;
};

}  // namespace test
