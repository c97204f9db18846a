// Direct links between two devices over WebRTC: one peer connection with one ordered, reliable data
// channel "file" per link. Offers and answers carry every ICE candidate found within the gathering wait,
// so nothing is trickled.
#pragma once

#include <QCoro/QCoroTask>
#include <chrono>
#include <functional>

#include "core/base/json.h"
#include "core/files/peer_link.h"

namespace rtc {
class PeerConnection;
}

class RtcLinks : public PeerLinks {
public:
    // Yields the ICE server list (entries with "urls" and optional "username" and "credential").
    using IceFetch = std::function<QCoro::Task<Json>()>;

    static constexpr std::chrono::milliseconds kGatherWait{4000};
    // Bytes sent between two looks at the outgoing queue.
    static constexpr qint64 kDrainEvery = 1048576;
    static constexpr int kDrainTries = 600;
    static constexpr std::chrono::milliseconds kDrainStep{50};
    // How long a closing link lets its channel's closing travel to the other device.
    static constexpr std::chrono::milliseconds kCloseWait{1000};

    explicit RtcLinks(IceFetch ice) : ice_(std::move(ice)) {}

    // The offering side of a new link.
    QCoro::Task<PendingOffer> offer() override;
    // The answering side of a new link for the peer's offer SDP.
    QCoro::Task<PendingAnswer> answer(QString offerSdp) override;

    // The peer connection under a link these links made; null for any other link. For tests that make a
    // link's connection fall silent.
    static rtc::PeerConnection* connectionOf(const PeerLink& link);

private:
    IceFetch ice_;
};
