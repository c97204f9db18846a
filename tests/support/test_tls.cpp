/*
 * Makes a short-lived authority and a server certificate by running openssl in a temporary folder,
 * then loads the results into Qt's types. Files in that folder carry the data from one command to
 * the next, and the folder belongs to the returned object. A failed step gives a null pointer
 * instead of a half-filled result.
 */
#include "support/test_tls.h"

#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QStandardPaths>

namespace test {

namespace {

bool run(const QString& folder, const QStringList& arguments) {
    QProcess openssl;
    openssl.setWorkingDirectory(folder);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"), arguments);
    // Also false when the program could not start. After a timeout the QProcess destructor kills
    // the command, so it does not outlive this call.
    if (!openssl.waitForFinished(30000)) return false;
    return openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

// A file that cannot be opened gives empty bytes, which parse to no certificate or a null key, so
// makeTestTls catches it in its check after loading.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

std::unique_ptr<TestTls> makeTestTls() {
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) return nullptr;
    auto tls = std::make_unique<TestTls>();
    if (!tls->dir.isValid()) return nullptr;
    const QString folder = tls->dir.path();
    {
        // The inner block closes the file, and so flushes it, before openssl reads it in the
        // signing step.
        QFile extensions(tls->dir.filePath(QStringLiteral("server.ext")));
        if (!extensions.open(QIODevice::WriteOnly)) return nullptr;
        extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                         "basicConstraints=critical,CA:FALSE\n"
                         "keyUsage=critical,digitalSignature\n"
                         "extendedKeyUsage=serverAuth\n");
    }
    // Used for both keys. With -nodes they are written unencrypted, so openssl asks for no
    // passphrase and QSslKey needs none.
    const QStringList curve{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The order matters: the self-signed authority, then the server's key and request, then the
    // signing, which reads ca.pem, ca.key, server.csr and server.ext. The && stops at the first
    // command that fails.
    const bool made =
        run(folder, QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + curve +
                        QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                    QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=Quilvaret test authority"),
                                    QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                    QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")}) &&
        run(folder, QStringList{QStringLiteral("req")} + curve +
                        QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                    QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                    QStringLiteral("/CN=127.0.0.1")}) &&
        run(folder, QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                                QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                                QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                                QStringLiteral("-out"), QStringLiteral("server.pem"), QStringLiteral("-days"),
                                QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")});
    if (!made) return nullptr;
    const QList<QSslCertificate> authority = QSslCertificate::fromData(readAll(tls->dir.filePath("ca.pem")));
    const QList<QSslCertificate> server = QSslCertificate::fromData(readAll(tls->dir.filePath("server.pem")));
    // The algorithm has to be named to QSslKey and must match the ec keys requested above.
    const QSslKey key(readAll(tls->dir.filePath("server.key")), QSsl::Ec);
    if (authority.isEmpty() || server.isEmpty() || key.isNull()) return nullptr;
    tls->authority = authority.first();
    tls->server = QSslConfiguration::defaultConfiguration();
    tls->server.setLocalCertificate(server.first());
    tls->server.setPrivateKey(key);
    // As a server, this asks connecting clients for no certificate of their own.
    tls->server.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

}  // namespace test
