// What only one linked device still holds (panic recordings nobody else has whole, big files only it can
// hand out), so that signing it out can warn first.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/base/json.h"

class Session;

struct DeviceHolds {
    int count = 0;
    QStringList lines;  // one per item: panic recordings first, then big files
    qint64 bytes = 0;   // total size; items without a size count 0

    // The answer of GET "/devices/<id>/holds", naming a chat by its id; only items that would be lost count.
    static DeviceHolds from(const Json& answer, const std::function<QString(qint64 chatId)>& chatName);
    // "Not on any other device: 3 files (2.5 MB)"; none when nothing is held.
    std::optional<QString> headline() const;
    // Asks the server; none when nothing would be lost, when the server has no such endpoint (404) or when
    // the answer is malformed. Other server failures are passed on.
    static QCoro::Task<std::optional<DeviceHolds>> fetch(Session& session, QString deviceId);
};
