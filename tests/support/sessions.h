// Ending a session in a test the way the program does: dispose, let the posted work of the disposal run,
// then delete it, with its deferred deletions.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <memory>

#include "core/session/session.h"
#include "support/fake_server.h"

namespace test {

inline void closeSession(std::unique_ptr<Session>& session) {
    if (!session) return;
    session->dispose();
    waitUntil([] { return false; }, 50);
    session.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The kinds of call record the screen tests log: an outgoing call of 6:12, an incoming one, a group call.
struct CallLogKinds {
    Session::CallLogOptions out;
    Session::CallLogOptions in;
    Session::CallLogOptions group;
    CallLogKinds() {
        out.outgoing = true;
        out.seconds = 372;
        in.outgoing = false;
        group.group = true;
    }
};

}  // namespace test
