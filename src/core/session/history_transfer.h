// History for a newly signed-in device of the same account. On the new device: whether it waits for one
// of the older devices to send its history, and from which devices it takes one. On the older devices: the
// open questions whether to send it, and the answer that sends it.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

#include "core/base/json.h"

class Session;

// The new device's wait for history, in this order.
enum class HistoryWait { unknown, none, waiting, skipped, denied, done };

// One pending question whether to send history to a newly signed-in device of the same account.
struct HistoryAsk {
    qint64 deviceId = 0;
    QString name;
    QString platform;
    std::optional<QDateTime> signedInAt;  // local time

    // The name followed by the platform in brackets when there is one.
    QString label() const;
    // From a "device_linked" payload; none without a numeric "device_id".
    static std::optional<HistoryAsk> from(const Json& payload);
};

class HistoryTransfer : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kGoneAfterSeconds = 2'592'000;  // 30 days
    static constexpr const char* kUnknownDevice = "an unknown device";

    explicit HistoryTransfer(Session& session, QObject* parent = nullptr);

    HistoryWait state() const { return state_; }
    static QString waitName(HistoryWait wait);
    static std::optional<HistoryWait> waitFrom(const QString& name);

    // The first wait state, given whether the chat list held chats at start.
    QCoro::Task<void> start(bool hasChats);
    bool hadChatsAtStart() const { return hadChats_; }
    // Whether an entry of GET /devices is an older sign-in of this machine or has not been seen for 30 days.
    static bool looksGone(const Json& entry, const std::optional<Json>& thisDevice, const QDateTime& now);

    // QObject's own event(QEvent*) stays in reach beside this one.
    using QObject::event;
    // "device_linked", "history_approved" or "history_denied" with its payload.
    void event(const QString& type, const Json& payload);

    // Answers an open ask: the approval goes to the server, and on yes this device's history to the device,
    // with the progress of that from 0 to 1.
    QCoro::Task<void> answer(HistoryAsk ask, bool approve, std::function<void(double)> progress = {});
    bool isOpen(qint64 deviceId) const { return asks_.contains(deviceId); }
    QList<HistoryAsk> openAsks() const { return asks_.values(); }

    // The user stops waiting, or acknowledges a refusal.
    void skip();
    // A device bundle was imported here: the wait is over.
    void imported();
    bool historyImported() const { return state_ == HistoryWait::done; }

    // Whether this account approved sending this device history from that device: an approval for this
    // device that named the approving device, or (when the approval named none) any approval at all.
    QCoro::Task<bool> approvedFrom(qint64 deviceId);
    // Whether this account approved sending this device history at all, from whichever device.
    QCoro::Task<bool> approvedAtAll();

Q_SIGNALS:
    void changed();
    // A newly opened ask.
    void asks(HistoryAsk ask);

private:
    void set(HistoryWait wait);
    void close(qint64 deviceId);
    QCoro::Task<void> save(QString name, Json value);
    QCoro::Task<void> loadApprovals();
    void approvedBy(std::optional<qint64> deviceId);

    QPointer<Session> session_;
    HistoryWait state_ = HistoryWait::unknown;
    bool hadChats_ = false;
    QMap<qint64, HistoryAsk> asks_;
    // Approvals for this device: the approving devices, and whether one approval named no device.
    QSet<qint64> approvers_;
    bool approvedByAny_ = false;
    bool approvalsLoaded_ = false;
};

Q_DECLARE_METATYPE(HistoryAsk)
