/*
 * Sets up a session over the scripted server and takes it down again, session before store,
 * leaving the process-wide clock, cache folder and hooks neutral for the next test.
 */
#include "support/session_harness.h"

#include "core/net/account.h"
#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/store/notify_cache.h"
#include "support/await.h"

namespace test {

void SessionHarness::openSession(const QString& dbName) {
    Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC));
    NotifyCache::setFolder(dir.filePath("files"));
    store = await(LocalStore::open(*secure, dir.path(), dbName));
    const Account account(server.base(), 1, QStringLiteral("alice"), std::nullopt, kMyDevice,
                          QStringLiteral("tok"), QStringLiteral("acc-1"));
    session = std::make_unique<Session>(account, std::make_unique<Api>(server.base(), QStringLiteral("tok")),
                                        *store, secure);
}

void SessionHarness::TearDown() {
    if (session) {
        session->dispose();
        // The condition never holds, so the wait lasts its full length and gives work posted by
        // the disposal time to run while the session still exists.
        waitUntil([] { return false; }, 50);
        session.reset();
    }
    if (store) store->close();
    NotifyCache::setFolder({});
    Clock::setNowForTest(std::nullopt);
    Session::appLocked = [] { return false; };
    Session::clearChatNotifications = nullptr;
}

}  // namespace test
