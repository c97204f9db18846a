/*
 * A pass finds out which devices lack which recording keys and posts them new envelopes. It asks
 * the server for the holders, then the account's own devices, then the recordings with their
 * envelopes. wantedFrom and usableOnly narrow the holders once per pass, missing and onlyApproved
 * once per recording; who is left gets one envelope around the key this device has opened. soon
 * and later just schedule such a pass, and a flag shared by the whole process keeps two from
 * overlapping. No progress is stored here: the next pass works out the gaps from the server's
 * answers again.
 */
#include "core/safety/panic_key_share.h"

#include <QDateTime>
#include <QPointer>
#include <exception>

#include "core/base/console.h"
#include "core/base/encoding.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/safety/panic_jobs.h"
#include "core/safety/panic_keys.h"
#include "core/session/session.h"

namespace {

// One flag for the process, not one per session, so a pass for one session also makes run return 0
// for another.
bool& runningFlag() {
    static bool flag = false;
    return flag;
}

// Takes JSON integers alone: 7 passes, while "7" and 7.5 count as absent, just like a missing key.
std::optional<qint64> integer(const Json& object, std::string_view key) {
    const Json* value = json::find(object, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    return value->get<qint64>();
}

std::optional<QDateTime> timeOf(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const QString text = QString::fromStdString(value.get<std::string>());
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    // A text the format with milliseconds does not accept gets a second try as plain ISO 8601
    // before it counts as unreadable.
    if (!time.isValid()) time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid()) return std::nullopt;
    return time;
}

Json keyPayload(const QByteArray& key) {
    Json payload = Json::object();
    payload["k"] = encoding::base64(key);
    return payload;
}

Json keyBody(const QString& envelope) {
    Json body = Json::object();
    body["sealed_key"] = envelope;
    return body;
}

// The map is ordered by device id, so the server's order ends here. No entry is lost, because
// wantedFrom has already merged repeated ids.
QMap<qint64, QString> recipients(const PanicKeyShare::Devices& devices) {
    QMap<qint64, QString> map;
    for (const auto& [id, key] : devices) map.insert(id, key);
    return map;
}

// The holders whose identity key can be sealed to; one whose key is damaged is left out of the pass (and
// said so, by its device id only), so that it cannot end the pass for everyone else.
PanicKeyShare::Devices usableOnly(const PanicKeyShare::Devices& wanted) {
    PanicKeyShare::Devices usable;
    for (const auto& device : wanted) {
        if (PanicKey::usableKey(device.second)) {
            usable.append(device);
        } else {
            consoleLine("panic keys", QStringLiteral("device %1 skipped: its identity key is not usable").arg(device.first));
        }
    }
    return usable;
}

// Drops the count, so that a scheduled pass can be run detached as a task without a result.
QCoro::Task<void> discard(QCoro::Task<int> task) {
    co_await std::move(task);
}

}  // namespace

bool PanicKeyShare::running() {
    return runningFlag();
}

std::chrono::seconds PanicKeyShare::soonDelay(std::optional<qint64> deviceId) {
    if (!deviceId) return std::chrono::seconds(5);
    // The two lowest bits give the remainder by 4: for id 6, 6 & 3 is 2, so the delay is 5 + 4 × 2
    // = 13 s.
    return std::chrono::seconds(5 + 4 * (*deviceId & 3));
}

void PanicKeyShare::soon(Session& session, const QString& reason) {
    const std::optional<qint64> device =
        reason == QLatin1String("device") ? std::nullopt : std::optional<qint64>(session.account().deviceId());
    later(session, soonDelay(device));
}

void PanicKeyShare::later(Session& session, std::chrono::milliseconds after) {
    QPointer<Session> self(&session);
    panic_jobs::after(&session, after, [self] {
        // Checked when the wait is over, not when it begins: the pointer covers a session that was
        // destroyed, disposed() one that is closed but still exists.
        if (self && !self->disposed()) runDetached(discard(run(*self)), nullptr);
    });
}

PanicKeyShare::Devices PanicKeyShare::wantedFrom(const Json& holders) {
    Devices wanted;
    if (!holders.is_array()) return wanted;
    for (const Json& entry : holders) {
        if (!entry.is_object()) continue;
        const std::optional<qint64> id = integer(entry, "device_id");
        const std::optional<QString> key = json::optString(entry, "identity_key");
        if (!id || !key) continue;
        if (!json::flag(entry, "mine") && !json::flag(entry, "can_watch")) continue;
        // A repeated id keeps its first place but takes the last key: (4, A), (7, B), (4, C)
        // becomes (4, C), (7, B). Later steps rely on one entry per device.
        bool replaced = false;
        for (auto& device : wanted)
            if (device.first == *id) {
                device.second = *key;
                replaced = true;
            }
        if (!replaced) wanted.append({*id, *key});
    }
    return wanted;
}

QSet<qint64> PanicKeyShare::sealedFor(const Json& envelope) {
    QSet<qint64> ids;
    if (!envelope.is_string()) return ids;
    // The envelope is itself JSON text inside a JSON string, hence the second parse. Its "k" is an
    // object whose member names are device ids: names "12" and "x" give the set {12}.
    const std::optional<Json> parsed = json::parse(QByteArray::fromStdString(envelope.get<std::string>()));
    if (!parsed || !parsed->is_object()) return ids;
    const Json* holders = json::find(*parsed, "k");
    if (!holders || !holders->is_object()) return ids;
    for (const auto& [name, value] : holders->items()) {
        bool ok = false;
        const qint64 id = QString::fromStdString(name).toLongLong(&ok);
        if (ok) ids.insert(id);
    }
    return ids;
}

PanicKeyShare::Devices PanicKeyShare::missing(const Json& sealedKeys, const Devices& wanted, qint64 thisDevice) {
    // This device starts out as holding the key, so it is not reported as missing even when the
    // server lists it among the holders.
    QSet<qint64> holding{thisDevice};
    // The envelopes count together: with envelopes for {1, 2} and {3}, wanted devices 2, 3 and 4
    // and this device 1, just 4 is missing.
    if (sealedKeys.is_array())
        for (const Json& envelope : sealedKeys) holding.unite(sealedFor(envelope));
    Devices need;
    for (const auto& device : wanted)
        if (!holding.contains(device.first)) need.append(device);
    return need;
}

PanicKeyShare::Devices PanicKeyShare::onlyApproved(const Devices& devices, const Json& ownDevices,
                                                   const Json& startedAt) {
    Devices kept = devices;
    if (!ownDevices.is_array()) return kept;
    const std::optional<QDateTime> start = timeOf(startedAt);
    for (const Json& own : ownDevices) {
        if (!own.is_object()) continue;
        const std::optional<qint64> id = integer(own, "id");
        if (!id) continue;
        const QString history = json::string(own, "history");
        if (history == QLatin1String("approved")) continue;
        const Json* linkedAt = json::find(own, "linked_at");
        const std::optional<QDateTime> linked = linkedAt ? timeOf(*linkedAt) : std::nullopt;
        // A missing or unreadable time on either side makes this false, so such a device needs an
        // approval. For a start at 10:00, a device linked at 09:00 or at 10:00 sharp stays unless
        // denied, and one linked at 11:00 stays only when approved.
        const bool linkedBefore = start && linked && *linked <= *start;
        if (history == QLatin1String("denied") || !linkedBefore)
            kept.removeIf([id](const QPair<qint64, QString>& device) { return device.first == *id; });
    }
    return kept;
}

QCoro::Task<int> PanicKeyShare::run(Session& session) {
    if (runningFlag()) co_return 0;
    // Nothing suspends between the test above and this guard, so two passes cannot both get
    // through. The guard lives in the coroutine's frame and goes with it at whichever co_return
    // ends the pass.
    const panic_jobs::RunningPass flag(runningFlag());
    QPointer<Session> self(&session);
    int count = 0;
    try {
        Api& api = session.api();
        const qint64 thisDevice = session.account().deviceId();
        const Json holders = co_await api.get(QStringLiteral("/panic/holders"));
        const Json* holderList = json::find(holders, "devices");
        const Devices wanted = usableOnly(wantedFrom(holderList ? *holderList : Json()));
        // Without a holder to serve, the two further requests are saved. The session may have gone
        // during a wait, and api belongs to it, so self is tested before the next use.
        if (wanted.isEmpty() || !self) co_return 0;
        const Json own = co_await api.get(QStringLiteral("/devices"));
        if (!self) co_return 0;
        const Json* ownList = json::find(own, "devices");
        const Json ownDevices = ownList ? *ownList : Json();
        const Json keys = co_await api.get(QStringLiteral("/panic/keys"));
        if (!self || !session.keys()) co_return 0;
        const Json* listed = json::find(keys, "recordings");
        // An absent or null list means no recordings; a value of another kind ends the pass.
        if (listed && !listed->is_null() && !listed->is_array()) co_return 0;
        const Json recordings = listed && listed->is_array() ? *listed : Json::array();
        // A copy, so that the loop does not depend on the session keeping its keys loaded across
        // the posts.
        const DeviceKeys myKeys = *session.keys();

        for (const Json& recording : recordings) {
            if (!recording.is_object()) continue;
            const std::optional<QString> id = json::optString(recording, "id");
            const Json* sealed = json::find(recording, "sealed_keys");
            if (!id || !sealed || !sealed->is_array() || sealed->empty()) continue;
            const Json* startedAt = json::find(recording, "started_at");
            const Devices need =
                onlyApproved(missing(*sealed, wanted, thisDevice), ownDevices, startedAt ? *startedAt : Json());
            // Tested before the key is opened, so recordings that everyone entitled already holds
            // cost no decryption.
            if (need.isEmpty()) continue;
            const std::optional<QByteArray> key =
                PanicKey::openWith(PanicKey::envelopesOf(recording), thisDevice, myKeys);
            // This device holds no envelope it can open for the recording, so it has nothing to
            // pass on.
            if (!key) continue;
            // Sealed for the missing devices alone; those already holding the key keep using their
            // earlier envelope.
            const std::optional<Json> body = keyBody(Sealed::seal(keyPayload(*key), recipients(need)));
            try {
                const QString path = QStringLiteral("/panic/") + Api::segment(*id) + QStringLiteral("/key");
                co_await api.post(path, body);
            } catch (const ApiException& failure) {
                // Status 0 ends the pass with the count so far, while any other status costs just
                // this recording and the loop goes on.
                if (failure.status() == 0) co_return count;
                if (!self) co_return count;
                continue;
            }
            if (!self) co_return count;
            ++count;
        }
    } catch (const std::exception&) {
        // The next trigger repeats the pass.
    }
    // After an exception this still reports the envelopes posted before it.
    co_return count;
}
