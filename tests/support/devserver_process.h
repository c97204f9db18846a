// Runs quilvaret-devserver as a child process for integration tests. The binary's path comes from the
// environment variable QUILVARET_DEVSERVER (CTest sets it), else it is the devserver of the build tree
// the test executable sits in. When there is none, or the server does not come up, started() is false
// and error() says why, so a test can skip or fail with that reason.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace test {

struct DevServerOptions {
    // A direct chat started with someone who shares no chat with its starter reaches them as a message
    // request (the server's own default); off unless a test asks for it.
    bool strangerRequests = false;
    // More arguments for the server, after the port (e.g. "--no-realtime").
    QStringList arguments;
};

class DevServerProcess {
public:
    // Starts the server on a free port and waits up to 10 s for it to say where it listens.
    DevServerProcess();
    explicit DevServerProcess(DevServerOptions options);
    ~DevServerProcess();  // kills the process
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
    QProcess m_process;
    quint16 m_port = 0;
    bool m_found = false;
    QString m_error;
};

}  // namespace test
