// What the group call engine uses of its session, behind one interface so that the engine can be driven
// on its own: chats and identities, the two ways of sending, the call log, the server's call settings and
// the chat's device list that every device claim is checked against.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/base/json.h"
#include "core/chat/models.h"

class Session;

// A device as the chat's device list names it.
struct ChatDevice {
    bool known = false;                 // the device belongs to the chat
    std::optional<qint64> member;       // its member, when the list says (anonymous chats do not)
};

class GroupCallHost {
public:
    virtual ~GroupCallHost() = default;

    // This account's device id.
    virtual qint64 deviceId() const = 0;
    // This device's id in the chat.
    virtual qint64 myIdIn(qint64 chatId) const = 0;
    // The same after the chat's devices were fetched again.
    virtual QCoro::Task<qint64> myIdFor(qint64 chatId) = 0;
    virtual std::optional<ChatInfo> chat(qint64 chatId) const = 0;
    // The chat's MLS call key as far as it is known now (none without an active MLS group).
    virtual std::optional<QString> mlsKeyNow(qint64 chatId, const QString& callId) const = 0;
    // The same, making sure the chat's group covers its devices first.
    virtual QCoro::Task<std::optional<QString>> mlsCallKey(qint64 chatId, QString callId) = 0;
    virtual QCoro::Task<void> sendGroupCall(qint64 chatId, Json body) = 0;
    virtual QCoro::Task<void> signal(qint64 deviceId, qint64 chatId, Json body) = 0;
    virtual QCoro::Task<void> groupCallOver(qint64 chatId, bool missed, bool video) = 0;
    struct LogEntry {
        std::optional<QString> label;
        bool video = false;
        std::optional<bool> outgoing;
        std::optional<qint64> seconds;
    };
    virtual QCoro::Task<void> logCall(qint64 chatId, LogEntry entry) = 0;
    // GET of a server path.
    virtual QCoro::Task<Json> get(QString path) = 0;
    // The device as the chat's device list names it; the list is fetched again when the device is not in
    // a fresh copy of it. A failed fetch answers an unknown device.
    virtual QCoro::Task<ChatDevice> chatDevice(qint64 chatId, qint64 deviceId) = 0;
    // Calls of the chat must go through a relay so that nobody learns this device's address.
    virtual bool relayOnly(qint64 chatId) const {
        (void)chatId;
        return false;
    }
    // POST of a server path with a JSON body.
    virtual QCoro::Task<Json> post(QString path, Json body) {
        (void)path;
        (void)body;
        throw std::runtime_error("The server can't be reached.");
        co_return Json();
    }
    // Listens to the epochs of the chats' MLS groups (chat id, epoch); answers the listener's id for
    // removing it, 0 when there is nothing to listen to.
    using EpochListener = std::function<void(qint64 chatId, qint64 epoch)>;
    virtual int addEpochListener(EpochListener listener) {
        (void)listener;
        return 0;
    }
    virtual void removeEpochListener(int id) { (void)id; }
};

// The host of a signed-in session.
class SessionGroupCallHost : public GroupCallHost {
public:
    explicit SessionGroupCallHost(Session& session);

    qint64 deviceId() const override;
    qint64 myIdIn(qint64 chatId) const override;
    QCoro::Task<qint64> myIdFor(qint64 chatId) override;
    std::optional<ChatInfo> chat(qint64 chatId) const override;
    std::optional<QString> mlsKeyNow(qint64 chatId, const QString& callId) const override;
    QCoro::Task<std::optional<QString>> mlsCallKey(qint64 chatId, QString callId) override;
    QCoro::Task<void> sendGroupCall(qint64 chatId, Json body) override;
    QCoro::Task<void> signal(qint64 deviceId, qint64 chatId, Json body) override;
    QCoro::Task<void> groupCallOver(qint64 chatId, bool missed, bool video) override;
    QCoro::Task<void> logCall(qint64 chatId, LogEntry entry) override;
    QCoro::Task<Json> get(QString path) override;
    QCoro::Task<ChatDevice> chatDevice(qint64 chatId, qint64 deviceId) override;
    bool relayOnly(qint64 chatId) const override;
    QCoro::Task<Json> post(QString path, Json body) override;
    int addEpochListener(EpochListener listener) override;
    void removeEpochListener(int id) override;

private:
    Session& session();

    QPointer<Session> m_session;
    struct DeviceList {
        QDateTime at;
        QHash<qint64, std::optional<qint64>> members;  // device id to member id
    };
    QHash<qint64, DeviceList> m_devices;
};
