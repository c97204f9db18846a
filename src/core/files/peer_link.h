// A two-way link between two devices that carries text and binary messages, as the direct-transfer
// manager sees it, and the two halves of setting one up (the offering and the answering side).
#pragma once

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>

#include "core/base/completer.h"

class PeerLink {
public:
    // The failure of sending on a link without a channel or after close.
    static constexpr const char* kClosedText = "closed";
    // The failure of `ready` when the link closes before it opens.
    static constexpr const char* kNoConnectionText = "No direct connection.";
    // The manager's back-pressure limit for `drain`.
    static constexpr qint64 kDrainLimit = 4194304;

    virtual ~PeerLink() = default;

    // Set by the manager when it takes the link over; a missing handler drops the message.
    std::function<void(QString)> onText;
    std::function<void(QByteArray)> onBytes;
    // Called once when the link closes.
    std::function<void()> onClose;

    virtual QCoro::Task<void> sendText(QString text) = 0;
    // Each message must stay within maxMessageSize(); a larger one fails and nothing is sent.
    virtual QCoro::Task<void> sendBytes(QByteArray bytes) = 0;
    // Waits while the outgoing queue is at or above `limit` bytes (checked after every 1 MiB sent).
    virtual QCoro::Task<void> drain(qint64 limit) = 0;
    // Closes once; later calls do nothing.
    virtual QCoro::Task<void> close() = 0;
    virtual bool closed() const = 0;
    // The largest message the other device accepts (0 = no limit); messages of any length are received.
    virtual qint64 maxMessageSize() const = 0;
};

using PeerLinkReady = Completer<std::shared_ptr<PeerLink>>;

// The offering side: the local offer SDP with every candidate gathered, the link's ready future,
// `accept` (applies the peer's answer SDP) and `close`.
struct PendingOffer {
    QString sdp;
    PeerLinkReady ready;
    std::function<QCoro::Task<void>(QString answerSdp)> accept;
    std::function<QCoro::Task<void>()> close;
};

// The answering side: the local answer SDP with every candidate gathered, the ready future and `close`.
struct PendingAnswer {
    QString sdp;
    PeerLinkReady ready;
    std::function<QCoro::Task<void>()> close;
};

// Makes the two halves of new links; the manager is given one and tests give it fakes.
class PeerLinks {
public:
    virtual ~PeerLinks() = default;
    virtual QCoro::Task<PendingOffer> offer() = 0;
    virtual QCoro::Task<PendingAnswer> answer(QString offerSdp) = 0;
};
