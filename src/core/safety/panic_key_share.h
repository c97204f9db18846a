// Seals the key of each of the account's panic recordings again for the devices that should hold it and
// do not yet: an own device approved after the recording began, or a device of a trusted contact who
// accepted after it began. Runs on a device that can open the key; the server's envelopes are the only
// record of who holds it, so a pass cut short is simply repeated by the next trigger.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <chrono>
#include <optional>

#include "core/base/json.h"

class Session;

class PanicKeyShare {
public:
    // Device id to identity key (base64), in the order the server named them.
    using Devices = QList<QPair<qint64, QString>>;

    static constexpr std::chrono::seconds kStartDelay{20};

    // `later` after `soonDelay` of no device for the reason "device" (a new own device was let in),
    // else of this device's id.
    static void soon(Session& session, const QString& reason);
    // 5 s without a device; with one, 5 s + 4 s × (id mod 4): 5, 9, 13 or 17 s, so that the account's
    // devices do not all share at the same moment.
    static std::chrono::seconds soonDelay(std::optional<qint64> deviceId);
    // Runs one pass after the wait, unless the session is gone by then; the wait ends with the session.
    static void later(Session& session, std::chrono::milliseconds after = kStartDelay);
    // One pass over the account's recordings: the number of envelopes posted. A pass while another runs
    // does nothing and gives 0. Failures end the pass silently.
    static QCoro::Task<int> run(Session& session);

    // The holders that should have every recording's key: the "devices" entries with an integer
    // "device_id", a text "identity_key" and "mine" or "can_watch" true.
    static Devices wantedFrom(const Json& holders);
    // The wanted devices that none of the envelopes names, never this device.
    static Devices missing(const Json& sealedKeys, const Devices& wanted, qint64 thisDevice);
    // The device ids an envelope text is sealed for; empty for anything unreadable.
    static QSet<qint64> sealedFor(const Json& envelope);
    // Leaves out the own devices that may not receive a recording that started at `startedAt`: kept when
    // their history request was approved, or when they were linked no later than the start and their
    // request was not denied. Devices the own-devices list does not name stay.
    static Devices onlyApproved(const Devices& devices, const Json& ownDevices, const Json& startedAt);

    static bool running();
};
