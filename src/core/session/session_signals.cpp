// Signals addressed to one device: sealed for that device's key alone, posted through the server, and
// routed by their kind when they arrive.
#include <QPointer>
#include <stdexcept>

#include "core/base/clock.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/session/session.h"

QCoro::Task<void> Session::p2pSignal(qint64 deviceId, std::optional<qint64> chatId, Json body) {
    QPointer<Session> self(this);
    std::optional<QString> key;
    if (!chatId) {
        // The first pass accepts the device list as it is, the second asks for a fresh one, so a
        // newly added device can still be found.
        for (const bool fresh : {false, true}) {
            const QMap<qint64, Json> devices = co_await myDevicesList(fresh);
            if (!self) co_return;
            key = json::optString(devices.value(deviceId), "identity_key");
            if (key && !key->isEmpty()) break;
            // An empty key counts as missing; left set, it would pass the check below and be used
            // for sealing.
            key.reset();
        }
    } else {
        // The second round runs only when the first found no key, and drops this chat's cached
        // recipients so that they are looked up anew.
        for (int round = 0; round < 2 && !key; ++round) {
            if (round == 1) recipientCache_.remove(*chatId);
            const QMap<qint64, QString> keys = co_await recipients(*chatId);
            if (!self) co_return;
            if (keys.contains(deviceId)) key = keys.value(deviceId);
        }
    }
    // Thrown before anything is posted, so the caller learns that the signal did not go out.
    if (!key) throw std::runtime_error(QStringLiteral("No key for device %1.").arg(deviceId).toStdString());
    Json sealedBody = body;
    // The time goes inside the sealed body, whereas the device and chat ids are posted beside the
    // ciphertext in readable form.
    sealedBody["ts"] = Clock::now().toUTC().toString(Qt::ISODateWithMs).toStdString();
    QMap<qint64, QString> recipient;
    recipient.insert(deviceId, *key);
    Json post{{"to_device_id", deviceId}};
    if (chatId) post["chat_id"] = *chatId;
    post["ciphertext"] = Sealed::seal(sealedBody, recipient).toStdString();
    co_await api_->post(QStringLiteral("/p2p/signal"), post);
}

QCoro::Task<void> Session::onP2P(std::optional<qint64> chatId, Json payload) {
    const Json* from = json::find(payload, "from_device_id");
    const std::optional<QString> ciphertext = json::optString(payload, "c");
    if (!from || !from->is_number_integer() || !ciphertext) co_return;
    const qint64 fromDevice = from->get<qint64>();
    QPointer<Session> self(this);
    // Chat 0 stands for no chat here only; the handlers below still receive the empty optional.
    const std::optional<Json> opened = co_await openSealed(*ciphertext, chatId.value_or(0));
    if (!self || !opened || !opened->is_object()) co_return;
    const Json* kind = json::find(*opened, "k");
    const QString kindText = kind ? json::text(*kind) : QString();
    // Kinds with this prefix end here even when no handler is set, so they never reach the
    // peer-to-peer service. A missing kind reads as empty text and falls through to it.
    if (kindText.startsWith(QLatin1String("gc-"))) {
        if (onGroupCallDeviceSignal) onGroupCallDeviceSignal(fromDevice, chatId, *opened);
        co_return;
    }
    if (kindText == QLatin1String("hist")) {
        co_await onSharedHistory(fromDevice, chatId, *opened);
        co_return;
    }
    co_await p2p().onSignal(fromDevice, chatId, *opened);
}
