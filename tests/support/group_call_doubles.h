// A group call host for tests: a device alone, whose sends go nowhere and whose chats, keys and device
// lists are empty. Tests override what they script.
#pragma once

#include <QCoro/QCoroTask>

#include "core/calls/group_call_host.h"

namespace test {

class QuietGroupCallHost : public GroupCallHost {
public:
    explicit QuietGroupCallHost(qint64 device) : id(device) {}
    qint64 id;

    qint64 deviceId() const override { return id; }
    qint64 myIdIn(qint64) const override { return id; }
    QCoro::Task<qint64> myIdFor(qint64) override { co_return id; }
    std::optional<ChatInfo> chat(qint64) const override { return std::nullopt; }
    std::optional<QString> mlsKeyNow(qint64, const QString&) const override { return std::nullopt; }
    QCoro::Task<std::optional<QString>> mlsCallKey(qint64 chatId, QString callId) override {
        co_return mlsKeyNow(chatId, callId);
    }
    QCoro::Task<void> sendGroupCall(qint64, Json) override { co_return; }
    QCoro::Task<void> signal(qint64, qint64, Json) override { co_return; }
    QCoro::Task<void> groupCallOver(qint64, bool, bool) override { co_return; }
    QCoro::Task<void> logCall(qint64, LogEntry) override { co_return; }
    QCoro::Task<Json> get(QString) override { co_return Json::object(); }
    QCoro::Task<ChatDevice> chatDevice(qint64, qint64) override { co_return ChatDevice{true, std::nullopt}; }
};

}  // namespace test
