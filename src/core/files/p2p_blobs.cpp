// The transfer manager's blobs between my own devices: asking another device of mine for a stored file,
// offering files to it, and both sides of the exchange on a direct link.
#include "core/files/p2p_manager.h"

#include <QPointer>
#include <QCoro/QCoroFuture>
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/base/encoding.h"
#include "core/files/p2p_detail.h"

using namespace p2p_detail;

// A failed lookup leaves the list empty, so an unknown answer counts as "not mine" and the callers
// turn the device away.
QCoro::Task<bool> P2PManager::isMyOtherDevice(qint64 device) {
    QList<qint64> mine;
    try {
        mine = co_await host_->myOtherDevices();
    } catch (const std::exception&) {
    }
    co_return mine.contains(device);
}

QCoro::Task<void> P2PManager::onBlobSignal(qint64 from, std::optional<qint64> chatId, QString kind, Json body) {
    // Blob signals between my own devices carry no chat; one that names a chat is dropped.
    if (chatId) co_return;
    const std::optional<QString> what = json::optString(body, "what");
    if (!what) co_return;
    if (kind == QLatin1String("blob-want")) {
        co_await serveBlobWant(from, *what);
        co_return;
    }
    const std::optional<QString> sdp = json::optString(body, "sdp");
    if (!sdp) co_return;
    // The link's opening is waited for on its own, so the signal is handled at once.
    runDetached(takeBlobOffer(from, json::optString(body, "cid").value_or(QString()), *what, *sdp), "p2p blob");
}

// There is one request per name: the first caller enters a Completer in fetches_ and signals the
// devices, and later callers for that name wait on the same one. It ends with the bytes from
// blobDone, or with nothing once kFetchWait has passed or the manager is disposed, whichever comes
// first.
QCoro::Task<std::optional<QByteArray>> P2PManager::fetchBlob(QString name) {
    if (isDisposed()) co_return std::nullopt;
    if (const auto pending = fetches_.constFind(name); pending != fetches_.constEnd()) {
        // Copied out of the hash, since the entry may be removed while this caller waits.
        const Completer<std::optional<QByteArray>> shared = *pending;
        std::optional<QByteArray> bytes = co_await shared;
        co_return bytes;
    }
    QPointer<P2PManager> self(this);
    Completer<std::optional<QByteArray>> fetch;
    fetches_.insert(name, fetch);
    QList<qint64> devices;
    try {
        devices = co_await host_->myOtherDevices();
    } catch (const std::exception&) {
    }
    // After disposal the entry needs no completing here: dispose has already ended the pending
    // fetches with nothing.
    if (!self || isDisposed()) co_return std::nullopt;
    if (devices.isEmpty()) {
        fetches_.remove(name);
        fetch.complete(std::nullopt);
        co_return std::nullopt;
    }
    // Started before the signals go out, so slow signalling counts against the wait as well.
    after(kFetchWait, [fetch]() mutable { fetch.complete(std::nullopt); });
    for (qsizetype i = 0; i < devices.size() && i < kWantDevices; ++i) {
        Json want{{"k", "blob-want"}, {"what", name.toStdString()}};
        try {
            co_await host_->signal(devices.at(i), std::nullopt, std::move(want));
        } catch (const std::exception&) {
        }
        if (!self || isDisposed()) co_return std::nullopt;
    }
    std::optional<QByteArray> bytes = co_await fetch;
    if (self) fetches_.remove(name);
    co_return bytes;
}

// Answers a want by pushing the blob over a link of its own. The push is detached because it waits
// for a link and an acknowledgement, which would hold up the handling of the signal.
QCoro::Task<void> P2PManager::serveBlobWant(qint64 from, QString what) {
    QPointer<P2PManager> self(this);
    const bool mine = co_await isMyOtherDevice(from);
    if (!self || isDisposed() || !mine) co_return;
    std::optional<QByteArray> bytes = co_await host_->blobFor(what);
    if (!self || isDisposed() || !bytes) co_return;
    BlobItem item;
    item.what = what;
    item.data = [bytes = std::move(*bytes)] { return bytesNow(bytes); };
    QList<BlobItem> items{std::move(item)};
    runDetached(pushQuietly(from, std::move(items)), "p2p blob");
}

QCoro::Task<void> P2PManager::pushQuietly(qint64 device, QList<BlobItem> items) {
    co_await pushBlobs(device, std::move(items));
}

// Offers a link, waits for it to open and sends the items in order, each acknowledged before the
// next goes out. The result speaks for the first item alone: if the second of three is not
// acknowledged, the third is not sent, yet the result is true. An empty list gives true without a
// link.
QCoro::Task<bool> P2PManager::pushBlobs(qint64 deviceId, QList<BlobItem> items) {
    if (items.isEmpty()) co_return true;
    if (isDisposed() || !links_) co_return false;
    QPointer<P2PManager> self(this);
    std::optional<PendingOffer> offer;
    try {
        offer = co_await links_->offer();
    } catch (const std::exception&) {
    }
    if (!offer) co_return false;
    if (!self || isDisposed()) {
        co_await closeQuietly(offer->close);
        co_return false;
    }
    const QString cid = p2p::newTransferId().left(16);
    // Entered before the offer is signalled, so that onAnswer finds the cid and the target device
    // as soon as the answer comes.
    pendingOffers_.insert(cid, *offer);
    offerTargets_.insert(cid, deviceId);
    LinkGate gate = gateFor(offer->ready);
    std::shared_ptr<PeerLink> link;
    try {
        Json message{{"k", "blob-offer"}, {"cid", cid.toStdString()}, {"what", items.first().what.toStdString()},
                     {"sdp", offer->sdp.toStdString()}};
        co_await host_->signal(deviceId, std::nullopt, std::move(message));
        link = co_await gate;
    } catch (const std::exception&) {
    }
    if (!self) {
        co_await closeLinkQuietly(link);
        co_return false;
    }
    pendingOffers_.remove(cid);
    offerTargets_.remove(cid);
    if (!link || isDisposed()) {
        // If the signal threw, the gate may still be open; failing it makes forwardReady close a
        // link that opens later. On a finished gate this changes nothing.
        gate.fail(std::runtime_error(PeerLink::kNoConnectionText));
        co_await closeLinkQuietly(link);
        co_await closeQuietly(offer->close);
        co_return false;
    }
    blobLinks_.push_back(link);

    // The acknowledgement the push waits for: its name, and a result that a "got" of that name, the
    // link's closing or the time limit gives.
    struct Ack {
        QString name;
        Completer<bool> got;
    };
    auto ack = std::make_shared<Ack>();
    link->onBytes = {};
    link->onText = [ack](QString text) {
        const std::optional<Json> message = json::parse(text.toUtf8());
        if (!message || !message->is_object() || json::string(*message, "t") != QLatin1String("got")) return;
        const Json* what = json::find(*message, "what");
        if (what && json::text(*what) == ack->name) ack->got.complete(true);
    };
    link->onClose = [ack] { ack->got.complete(false); };

    bool result = false;
    try {
        for (qsizetype i = 0; i < items.size() && !link->closed(); ++i) {
            const BlobItem& item = items.at(i);
            std::optional<QByteArray> bytes;
            if (item.data) {
                QCoro::Task<std::optional<QByteArray>> making = item.data();
                bytes = co_await std::move(making);
            }
            if (!self || isDisposed()) break;
            // An item without bytes, or with too many, is passed over; when that is the first
            // item, the result stays false even if later ones arrive.
            if (!bytes) continue;
            if (bytes->size() > kMaxBlob) continue;
            ack->name = item.what;
            // Each item gets its own completer and its timer keeps a copy of it, so the time limit
            // of an earlier item cannot end the wait for a later one.
            ack->got = Completer<bool>();
            Completer<bool> got = ack->got;
            // The link may have closed while the bytes were being made. Its onClose then ended the
            // previous completer, and the new one would wait out the whole kGotWait.
            if (link->closed()) break;
            after(kGotWait, [got]() mutable { got.complete(false); });
            Json header{{"t", "blob"}, {"what", item.what.toStdString()}, {"meta", item.meta.is_object() ? item.meta : Json::object()},
                        {"size", bytes->size()}};
            QCoro::Task<void> announcing = link->sendText(QString::fromUtf8(json::dump(header)));
            co_await std::move(announcing);
            const qint64 step = frameDataFor(*link);
            // With a step of 1000, 2500 bytes go out at offsets 0, 1000 and 2000, the last frame
            // with 500. An empty blob sends no frame; its header with size 0 is enough for the
            // receiver to finish.
            for (qint64 offset = 0; offset < bytes->size(); offset += step) {
                co_await link->drain(PeerLink::kDrainLimit);
                const QByteArrayView part = QByteArrayView(*bytes).sliced(offset, std::min(step, bytes->size() - offset));
                QCoro::Task<void> sending = link->sendBytes(makeFrame(kBlobMarker, static_cast<quint32>(offset), part));
                co_await std::move(sending);
            }
            // Released before the wait, so the blob does not sit in memory here while the other
            // device handles it.
            bytes.reset();
            const bool acknowledged = co_await got;
            if (!self || !acknowledged) break;
            if (i == 0) result = true;
        }
        if (self && !link->closed()) {
            QCoro::Task<void> ending = link->sendText(QStringLiteral(R"({"t":"end"})"));
            co_await std::move(ending);
        }
    } catch (const std::exception&) {
    }
    if (self) {
        std::erase(blobLinks_, link);
        // The receiver closes the link when it reads "end"; this pause gives it time to do so
        // before this side closes.
        co_await sleep(kEndWait);
    }
    co_await closeLinkQuietly(link);
    co_return result;
}

// Takes an offer from another device of mine when a fetch is waiting for that name, or else when
// the host says it wants it. The checks come before the answer is made, so an unwanted offer costs
// no connection.
QCoro::Task<void> P2PManager::takeBlobOffer(qint64 from, QString cid, QString what, QString sdp) {
    QPointer<P2PManager> self(this);
    const bool mine = co_await isMyOtherDevice(from);
    if (!self || isDisposed() || !mine || !links_) co_return;
    if (!fetches_.contains(what)) {
        const bool wanted = co_await host_->wantsBlobFrom(from, what);
        if (!self || isDisposed() || !wanted) co_return;
    }
    PendingAnswer answer = co_await links_->answer(sdp);
    if (!self || isDisposed()) {
        co_await closeQuietly(answer.close);
        co_return;
    }
    LinkGate gate = gateFor(answer.ready);
    std::shared_ptr<PeerLink> link;
    try {
        Json message{{"k", "answer"}, {"cid", cid.toStdString()}, {"sdp", answer.sdp.toStdString()}};
        co_await host_->signal(from, std::nullopt, std::move(message));
        link = co_await gate;
    } catch (const std::exception&) {
    }
    if (!self || isDisposed() || !link) {
        gate.fail(std::runtime_error(PeerLink::kNoConnectionText));
        co_await closeLinkQuietly(link);
        co_await closeQuietly(answer.close);
        co_return;
    }
    receiveBlobs(link, from);
}

// The receiving side lives in the link's callbacks: a "blob" header sets the name and buffer,
// binary frames fill it, and the last bytes hand it to blobDone. blobLinks_ owns the link; the
// callbacks hold it weakly, because they are stored in the link itself and a strong reference
// would keep it alive.
void P2PManager::receiveBlobs(std::shared_ptr<PeerLink> link, qint64 from) {
    blobLinks_.push_back(link);
    // What the link is receiving: the current blob's name, side data and buffer, and the bytes so far.
    struct Incoming {
        std::optional<QString> name;
        Json meta = Json::object();
        std::optional<QByteArray> buffer;
        qint64 count = 0;
    };
    auto incoming = std::make_shared<Incoming>();
    QPointer<P2PManager> self(this);
    const std::weak_ptr<PeerLink> weak = link;
    PeerLink* const raw = link.get();
    auto finish = [self, weak, incoming, from] {
        const std::shared_ptr<PeerLink> held = weak.lock();
        if (!self || !held || !incoming->name || !incoming->buffer) return;
        QString name = *incoming->name;
        Json meta = incoming->meta;
        // Moved out and reset before blobDone starts, so a late frame finds no buffer and the next
        // header begins afresh.
        QByteArray bytes = std::move(*incoming->buffer);
        *incoming = Incoming();
        runDetached(self->blobDone(held, from, std::move(name), std::move(meta), std::move(bytes)), "p2p blob");
    };
    link->onClose = [self, raw] {
        if (self) std::erase_if(self->blobLinks_, [raw](const auto& held) { return held.get() == raw; });
    };
    link->onText = [weak, incoming, finish](QString text) {
        const std::shared_ptr<PeerLink> held = weak.lock();
        const std::optional<Json> message = json::parse(text.toUtf8());
        if (!held || !message || !message->is_object()) return;
        const QString kind = json::string(*message, "t");
        if (kind == QLatin1String("blob")) {
            const Json* size = json::find(*message, "size");
            const std::optional<qint64> count = size && size->is_number_integer() ? json::toInt(*size) : std::nullopt;
            // The size comes from the other side and decides how much memory is taken, so it is
            // checked before the buffer is made.
            if (!count || *count < 0 || *count > kMaxBlob) {
                runDetached(closeLinkQuietly(held), nullptr);
                return;
            }
            const Json* what = json::find(*message, "what");
            incoming->name = what ? json::text(*what) : QString();
            incoming->meta = json::optObject(*message, "meta").value_or(Json::object());
            incoming->buffer = QByteArray(*count, '\0');
            incoming->count = 0;
            if (*count == 0) finish();
        } else if (kind == QLatin1String("end")) {
            runDetached(closeLinkQuietly(held), nullptr);
        }
    };
    link->onBytes = [incoming, finish](QByteArray bytes) {
        if (!incoming->buffer || !incoming->name || bytes.size() < kFrameHeader) return;
        if (bigEndian32(bytes, 0) != kBlobMarker) return;
        const qint64 offset = bigEndian32(bytes, 4);
        const qint64 length = bytes.size() - kFrameHeader;
        // Both numbers are 64 bits wide, so even an offset of 4294967295 plus the length does not
        // wrap round and pass.
        if (offset + length > incoming->buffer->size()) return;
        std::memcpy(incoming->buffer->data() + offset, bytes.constData() + kFrameHeader, static_cast<size_t>(length));
        incoming->count += length;
        if (incoming->count >= incoming->buffer->size()) finish();
    };
}

// A waiting fetch gets the bytes; without one they go to the host, whose error is logged and goes
// no further. The "got" is sent last, so the pusher turns to its next item only after this one has
// been dealt with.
QCoro::Task<void> P2PManager::blobDone(std::shared_ptr<PeerLink> link, qint64 from, QString name, Json meta,
                                       QByteArray bytes) {
    QPointer<P2PManager> self(this);
    if (const auto pending = fetches_.find(name); pending != fetches_.end()) {
        // A copy of the completer, since fetchBlob removes the entry once its wait has ended.
        Completer<std::optional<QByteArray>> fetch = *pending;
        fetch.complete(std::move(bytes));
    } else {
        try {
            co_await host_->gotBlobFrom(from, name, std::move(meta), std::move(bytes));
        } catch (const std::exception& error) {
            const QByteArray area = (QStringLiteral("p2p blob ") + name).toUtf8();
            consoleLine(area.constData(), errorText(error));
        }
    }
    if (!self) co_return;
    Json got{{"t", "got"}, {"what", name.toStdString()}};
    sendOn(std::move(link), std::move(got));
}
