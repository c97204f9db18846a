#include "platform/rtc/rtc_links.h"

#include <QPointer>
#include <QTimer>
#include <QCoro/QCoroTimer>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/rtc/peer_connection.h"

namespace {

using rtc::ConnectionState;
using rtc::DataChannel;
using rtc::PeerConnection;

// The WebRTC link: owns its peer connection, which it stops when it closes or goes away.
class RtcLink : public PeerLink, public std::enable_shared_from_this<RtcLink> {
public:
    explicit RtcLink(const Json& configuration) : pc_(new PeerConnection(configuration)) {}

    ~RtcLink() override {
        // Nothing of the connection may call back into this link from here on; the connection object
        // itself goes later, as this may run inside one of its own signals. A connection that is
        // letting its channel's closing reach the peer stops and goes on its own (stopConnection).
        closed_ = true;
        if (ready_) ready_->fail(std::runtime_error(kNoConnectionText));
        if (pc_ && !stopping_) {
            pc_->close();
            pc_->deleteLater();
        }
    }

    static std::shared_ptr<RtcLink> make(const Json& configuration) {
        auto link = std::make_shared<RtcLink>(configuration);
        std::weak_ptr<RtcLink> weak = link;
        QObject::connect(link->pc_, &PeerConnection::connectionStateChanged, link->pc_,
                         [weak](ConnectionState state) {
                             if (state != ConnectionState::failed && state != ConnectionState::closed) return;
                             if (auto self = weak.lock()) self->closeNow();
                         });
        return link;
    }

    PeerConnection* pc() const { return pc_; }
    PeerLinkReady readyFuture() const { return *ready_; }

    // Binds the channel: its opening completes ready, its closing closes the link, its messages go to
    // the handlers.
    void bind(DataChannel* channel) {
        channel_ = channel;
        std::weak_ptr<RtcLink> weak = shared_from_this();
        QObject::connect(channel, &DataChannel::stateChanged, channel, [weak](DataChannel::State state) {
            auto self = weak.lock();
            if (!self) return;
            if (state == DataChannel::State::open) self->opened();
            if (state == DataChannel::State::closed) self->closeNow();
        });
        QObject::connect(channel, &DataChannel::textMessage, channel, [weak](const QString& text) {
            auto self = weak.lock();
            if (self && self->onText) self->onText(text);
        });
        QObject::connect(channel, &DataChannel::binaryMessage, channel, [weak](const QByteArray& bytes) {
            auto self = weak.lock();
            if (self && self->onBytes) self->onBytes(bytes);
        });
        if (channel->state() == DataChannel::State::open) opened();
    }

    QCoro::Task<void> sendText(QString text) override {
        if (!channel_ || closed_) throw std::runtime_error(kClosedText);
        channel_->sendText(text);
        co_return;
    }

    QCoro::Task<void> sendBytes(QByteArray bytes) override {
        if (!channel_ || closed_) throw std::runtime_error(kClosedText);
        const qint64 limit = maxMessageSize();
        if (limit > 0 && bytes.size() > limit) {
            throw std::runtime_error("The message is larger than the other device accepts.");
        }
        channel_->sendBytes(bytes);
        sinceDrain_ += bytes.size();
        co_return;
    }

    QCoro::Task<void> drain(qint64 limit) override { return drainOn(shared_from_this(), limit); }

    QCoro::Task<void> close() override {
        closeNow();
        co_return;
    }

    bool closed() const override { return closed_; }

    qint64 maxMessageSize() const override {
        return channel_ ? channel_->maxMessageSize() : rtc::kDefaultMaxMessageSize;
    }

    void closeNow() {
        if (closed_) return;
        closed_ = true;
        auto keep = shared_from_this();
        stopConnection();
        if (ready_) {
            ready_->fail(std::runtime_error(kNoConnectionText));
            ready_.reset();
        }
        if (onClose) {
            auto handler = onClose;
            handler();
        }
    }

    static QCoro::Task<void> acceptAnswer(std::shared_ptr<RtcLink> link, QString answerSdp) {
        if (link->closed_) throw std::runtime_error(kClosedText);
        rtc::SessionDescription answer{QStringLiteral("answer"), std::move(answerSdp)};
        co_await link->pc_->setRemoteDescription(std::move(answer));
    }

private:
    // Closes the channel, then the connection. An open channel's closing is a message to the other
    // device, so the connection keeps running until our side of the channel has closed, at most
    // kCloseWait; stopping it at once would often lose that message and leave the other device
    // waiting for a timeout. The connection object goes with its stop.
    void stopConnection() {
        if (!pc_) return;
        QPointer<PeerConnection> pc = pc_;
        const bool peerReachable = pc->connectionState() == ConnectionState::connected;
        if (!channel_ || channel_->state() != DataChannel::State::open || !peerReachable) {
            if (channel_) channel_->close();
            pc->close();
            return;
        }
        stopping_ = true;
        auto stop = [pc] {
            if (!pc) return;
            pc->close();
            pc->deleteLater();
        };
        QObject::connect(channel_, &DataChannel::stateChanged, pc, [stop](DataChannel::State state) {
            if (state == DataChannel::State::closed) stop();
        });
        QTimer::singleShot(RtcLinks::kCloseWait, pc, stop);
        channel_->close();
    }

    void opened() {
        if (!ready_) return;
        // Handing the link over ends this link's part in the future: it keeps no reference to it, so
        // the value the future holds does not keep the link alive in a cycle.
        auto ready = std::move(*ready_);
        ready_.reset();
        ready.complete(std::static_pointer_cast<PeerLink>(shared_from_this()));
    }

    static QCoro::Task<void> drainOn(std::shared_ptr<RtcLink> link, qint64 limit) {
        if (!link->channel_ || link->sinceDrain_ < RtcLinks::kDrainEvery) co_return;
        link->sinceDrain_ = 0;
        for (int i = 0; i < RtcLinks::kDrainTries && !link->closed_ && link->channel_; ++i) {
            quint64 amount = 0;
            try {
                amount = link->channel_->queryBufferedAmount();
            } catch (const std::exception&) {
                amount = link->channel_->bufferedAmount();
            }
            if (amount < quint64(limit)) co_return;
            co_await QCoro::sleepFor(RtcLinks::kDrainStep);
        }
    }

    QPointer<PeerConnection> pc_;
    QPointer<DataChannel> channel_;
    std::optional<PeerLinkReady> ready_{PeerLinkReady()};
    bool closed_ = false;
    bool stopping_ = false;
    qint64 sinceDrain_ = 0;
};

Json configurationFor(Json servers) {
    return Json{{"iceServers", servers.is_array() ? std::move(servers) : Json::array()},
                {"sdpSemantics", "unified-plan"}};
}

QCoro::Task<PendingOffer> makeOffer(Json servers) {
    auto link = RtcLink::make(configurationFor(std::move(servers)));
    // Taken now: the link lets go of it once it opens.
    PeerLinkReady ready = link->readyFuture();
    try {
        rtc::DataChannelOptions options;
        options.ordered = true;
        options.protocol = QStringLiteral("sctp");
        link->bind(link->pc()->createDataChannel(QStringLiteral("file"), options));
        const rtc::SessionDescription offer = co_await link->pc()->createOffer();
        co_await link->pc()->setLocalDescription(offer);
        QString sdp = co_await link->pc()->gatheredLocalSdp(RtcLinks::kGatherWait);
        PendingOffer pending;
        pending.sdp = std::move(sdp);
        pending.ready = ready;
        pending.accept = [link](QString answerSdp) { return RtcLink::acceptAnswer(link, std::move(answerSdp)); };
        pending.close = [link] { return link->close(); };
        co_return pending;
    } catch (...) {
        link->closeNow();
        throw;
    }
}

QCoro::Task<PendingAnswer> makeAnswer(Json servers, QString offerSdp) {
    auto link = RtcLink::make(configurationFor(std::move(servers)));
    // Taken now: the link lets go of it once it opens.
    PeerLinkReady ready = link->readyFuture();
    try {
        std::weak_ptr<RtcLink> weak = link;
        QObject::connect(link->pc(), &PeerConnection::dataChannel, link->pc(), [weak](DataChannel* channel) {
            if (auto self = weak.lock()) self->bind(channel);
        });
        rtc::SessionDescription offer{QStringLiteral("offer"), std::move(offerSdp)};
        co_await link->pc()->setRemoteDescription(std::move(offer));
        const rtc::SessionDescription answer = co_await link->pc()->createAnswer();
        co_await link->pc()->setLocalDescription(answer);
        QString sdp = co_await link->pc()->gatheredLocalSdp(RtcLinks::kGatherWait);
        PendingAnswer pending;
        pending.sdp = std::move(sdp);
        pending.ready = ready;
        pending.close = [link] { return link->close(); };
        co_return pending;
    } catch (...) {
        link->closeNow();
        throw;
    }
}

}  // namespace

// The fetch is started before the first suspension, so these objects need not outlive the set-up.
// (Results go through named values: GCC 12 mishandles "co_return co_await" when the operand throws.)
QCoro::Task<PendingOffer> RtcLinks::offer() {
    Json servers = Json::array();
    if (ice_) {
        QCoro::Task<Json> fetch = ice_();
        servers = co_await std::move(fetch);
    }
    PendingOffer pending = co_await makeOffer(std::move(servers));
    co_return pending;
}

QCoro::Task<PendingAnswer> RtcLinks::answer(QString offerSdp) {
    Json servers = Json::array();
    if (ice_) {
        QCoro::Task<Json> fetch = ice_();
        servers = co_await std::move(fetch);
    }
    PendingAnswer pending = co_await makeAnswer(std::move(servers), std::move(offerSdp));
    co_return pending;
}

rtc::PeerConnection* RtcLinks::connectionOf(const PeerLink& link) {
    const auto* ours = dynamic_cast<const RtcLink*>(&link);
    return ours ? ours->pc() : nullptr;
}
