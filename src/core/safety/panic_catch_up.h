// Sends, once per session, the pieces of the account's own recordings that lie on this device but never
// reached the server: 30 s after the session starts it walks the panic vault index (recordings less than
// 30 hours old), asks the server which parts of each it has, and uploads the rest from disk.
#pragma once

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>

class Api;
class Session;

class PanicCatchUp {
public:
    static constexpr std::chrono::seconds kStartDelay{30};
    static constexpr std::chrono::hours kWindow{30};
    static constexpr int kMaxPages = 200;

    // Runs one pass after 30 s, unless the session is gone by then; the wait ends with the session.
    static void later(Session& session);
    // One pass: the number of pieces uploaded. A pass while another runs does nothing and gives 0.
    // Failures end the pass silently; what is left waits for the next session.
    static QCoro::Task<int> run(Session& session);
    // Every part key the server lists for the recording, following its cursor for at most 200 pages.
    static QCoro::Task<QSet<QString>> listed(Api& api, QString id);
    // The keys "<kind>:<number>" in upload order: sound first, then the front camera, then the back
    // camera, any other kind last, each by number; other keys are left out.
    static QStringList catchUpOrder(const QStringList& keys);

    static bool running();
};
