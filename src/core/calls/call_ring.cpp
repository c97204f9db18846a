#include "core/calls/call_ring.h"

#include "core/base/clock.h"

CallRing& CallRing::instance() {
    static CallRing ring;
    return ring;
}

void CallRing::setAnswering(std::optional<QDateTime> at) {
    if (at == m_answering) return;
    m_answering = std::move(at);
    emit answeringChanged();
}

bool CallRing::connecting() const {
    return m_answering && m_answering->msecsTo(Clock::now()) < kConnectingMs;
}
