// GoogleTest main for every test executable: a Qt application on the offscreen platform and a pinned
// time zone, so label tests see the same local time everywhere.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThreadPool>
#include <QEvent>
#include <cstdlib>
#include <ctime>

#include "core/base/parallel.h"
#include "core/crypto/crypto.h"
#include "core/net/api.h"
#include "support/leak_suppressions.h"

extern "C" const char* __lsan_default_suppressions() { return test::leakSuppressions(); }
// The leak check at exit reads the threads' dynamic TLS blocks, and GCC 12's sanitizer runtime can take a
// stale block address there once libraries with TLS were loaded and unloaded, crashing the check itself
// ("Tracer caught signal 11") after every test passed. Not following __tls_get_addr avoids that; the test
// programs that set options of their own (the WebRTC tests) say the same.
extern "C" __attribute__((weak)) const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

int main(int argc, char** argv) {
    crypto::keepLibraryToExit();
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QUILVARET_DEVSERVER", QUILVARET_DEVSERVER_DEFAULT, 0);
    setenv("QUILVARET_UNDER_TEST", "1", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Requests a test left waiting (on a server that never answers) end, and with the work the last test
    // left queued (aborted requests, deferred deletions) their callers finish, so objects released on the
    // event loop are not reported as leaks.
    Api::closeAll();
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    // The shared pool's threads end now, while OpenSSL can still free what it keeps for each thread (its
    // random generators): a thread ended after OpenSSL's own clean-up at exit leaves that behind unreachable.
    QThreadPool::globalInstance()->waitForDone(10000);
    parallel::stopWorkers();
    return result;
}
