// A certificate authority made for one test run and a server certificate it signed for 127.0.0.1 and
// localhost, made with the openssl command in a temporary folder: nothing of it is kept in the project.
#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <memory>

namespace test {

struct TestTls {
    QTemporaryDir dir;
    QSslCertificate authority;
    // The server's side: its certificate chain and private key.
    QSslConfiguration server;
};

// None when the openssl command is missing or fails (the caller skips).
std::unique_ptr<TestTls> makeTestTls();

}  // namespace test
