// The relay for calls as scripts/run starts it: scripts/turn-relay runs coturn on 127.0.0.1 over UDP, on a
// free port here, checking the time-limited credentials the devserver hands out under a secret made for the
// run. Stopped with the object.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest/QTest>

#include "devserver/state.h"

namespace rtctest {

class TurnRelayProcess {
public:
    static bool installed() {
        return !QStandardPaths::findExecutable(QStringLiteral("turnserver")).isEmpty();
    }

    ~TurnRelayProcess() { stop(); }

    // False (with the output in `log`) when it did not come up.
    bool start() {
        if (!dir_.isValid()) return false;
        {
            QUdpSocket socket;
            socket.bind(QHostAddress::LocalHost, 0);
            port_ = socket.localPort();
        }
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("bash"),
                       {QStringLiteral(QUILVARET_TESTS_SOURCE_DIR "/../scripts/turn-relay"), dir_.path(),
                        QString::number(port_)});
        if (!process_.waitForStarted(5000)) return false;
        // Up once it answers a STUN binding request.
        QUdpSocket probe;
        probe.bind(QHostAddress::LocalHost, 0);
        const QByteArray request = QByteArray::fromHex("000100002112a442") + QByteArray(12, '\x33');
        // coturn can take more than ten seconds to answer while the whole suite runs beside it.
        const bool up = QTest::qWaitFor(
            [&] {
                log += process_.readAll();
                if (process_.state() == QProcess::NotRunning || probe.hasPendingDatagrams()) return true;
                probe.writeDatagram(request, QHostAddress::LocalHost, port_);
                return false;
            },
            30000);
        log += process_.readAll();
        return up && probe.hasPendingDatagrams() && process_.state() == QProcess::Running;
    }

    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }

    quint16 port() const { return port_; }
    // The file the relay's secret is in, as the devserver's --turn-secret-file takes it.
    QString secretFile() const { return dir_.filePath(QStringLiteral("secret")); }

    // What the devserver is given for this relay, as scripts/run gives it: the address and the secret the
    // script made.
    dev::TurnRelay relay(qint64 ttl) const {
        QFile file(secretFile());
        dev::TurnRelay turn;
        if (file.open(QIODevice::ReadOnly)) turn.secret = file.readLine().trimmed();
        turn.host = QStringLiteral("127.0.0.1");
        turn.port = port_;
        turn.ttl = ttl;
        return turn;
    }

    QByteArray log;

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
};

}  // namespace rtctest
