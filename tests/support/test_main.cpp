// GoogleTest main for every test executable: a Qt application on the offscreen platform and a pinned
// time zone, so label tests see the same local time everywhere.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <cstdlib>
#include <ctime>

// Allocations that system libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n"
           "leak:libdbus\n"
           // Buffers that shared libraries (GLib under GStreamer) allocate in their load-time
           // constructors and keep for the life of the process.
           "leak:_dl_init\n"
           // The same buffers seen through the fast unwinder, which stops at GLib's first frame (GLib
           // is built without frame pointers), so the stack never reaches _dl_init.
           "leak:g_malloc\n"
           // OpenSSL's per-thread state (error queue, random generator) made on GStreamer's DTLS
           // streaming threads; OpenSSL frees it when such a thread ends, and some are still parked
           // in GStreamer's thread pool when the process exits.
           "leak:libgstdtls.so\n";
}

int main(int argc, char** argv) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QUILVARET_DEVSERVER", QUILVARET_DEVSERVER_DEFAULT, 0);
    setenv("QUILVARET_UNDER_TEST", "1", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Let work that the last test left queued (aborted requests, deferred deletions) finish, so objects
    // released on the event loop are not reported as leaks.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    return result;
}
