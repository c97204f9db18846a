/*
 * Tracks, on a newly signed-in device, whether it waits for history and which devices were
 * approved to send it, and, on the other devices, the open questions about sending it. start()
 * settles the first state from the local store and asks the server for the device list only when
 * the store leaves the matter open. After that event() drives both sides: a linked device opens an
 * ask, and an approval or denial closes it and, on the device concerned, records the approver or
 * ends the wait. answer() posts the user's choice and on yes sends the history. State lives in
 * memory and is saved by detached tasks, so coroutines check that their objects still exist after
 * a co_await before touching them.
 */
#include "core/session/history_transfer.h"

#include <array>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/chat/labels.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

const QString kWaitMeta = QStringLiteral("history_wait");
const QString kImportedMeta = QStringLiteral("history_imported");
// The devices this account approved to send this device history; "any" when an approval named none.
const QString kApprovalsMeta = QStringLiteral("history_approvals");

// Indexed by the HistoryWait value, so the order must match the enum. The names are also what the
// store keeps: a renamed one would no longer be recognised by waitFrom(), and start() would read
// it as none.
constexpr std::array kWaitNames = {"unknown", "none", "waiting", "skipped", "denied", "done"};

QString trimmedText(const Json& object, const char* key) {
    const Json* value = json::find(object, key);
    return value && value->is_string() ? QString::fromStdString(value->get<std::string>()).trimmed() : QString();
}

std::optional<qint64> numericId(const Json& payload, const char* key) {
    const Json* value = json::find(payload, key);
    if (!value || !value->is_number()) return std::nullopt;
    return json::toInt(*value);
}

std::optional<QDateTime> entryTime(const Json& entry, const char* key) {
    const Json* value = json::find(entry, key);
    if (!value || !value->is_string()) return std::nullopt;
    return serverTime(*value);
}

QString approvalPath(qint64 deviceId) {
    return QStringLiteral("/devices/%1/history-approval").arg(deviceId);
}

}  // namespace

QString HistoryAsk::label() const {
    return platform.isEmpty() ? name : name + QStringLiteral(" (") + platform + QLatin1Char(')');
}

// The name falls back from "name" to "device_name" to a fixed text, and blank text counts as
// missing, so label() has something to show. An unreadable "at" leaves signedInAt empty and does
// not reject the ask.
std::optional<HistoryAsk> HistoryAsk::from(const Json& payload) {
    const std::optional<qint64> id = numericId(payload, "device_id");
    if (!id) return std::nullopt;
    HistoryAsk ask;
    ask.deviceId = *id;
    ask.name = trimmedText(payload, "name");
    if (ask.name.isEmpty()) ask.name = trimmedText(payload, "device_name");
    if (ask.name.isEmpty()) ask.name = QString::fromLatin1(HistoryTransfer::kUnknownDevice);
    if (const Json* platform = json::find(payload, "platform"); platform && !platform->is_null())
        ask.platform = json::text(*platform);
    if (const Json* at = json::find(payload, "at"))
        if (const std::optional<QDateTime> time = serverTime(*at)) ask.signedInAt = time->toLocalTime();
    return ask;
}

HistoryTransfer::HistoryTransfer(Session& session, QObject* parent) : QObject(parent), session_(&session) {
    qRegisterMetaType<HistoryAsk>();
}

QString HistoryTransfer::waitName(HistoryWait wait) {
    return QString::fromLatin1(kWaitNames[size_t(wait)]);
}

std::optional<HistoryWait> HistoryTransfer::waitFrom(const QString& name) {
    for (size_t i = 0; i < kWaitNames.size(); ++i)
        if (name == QLatin1String(kWaitNames[i])) return HistoryWait(i);
    return std::nullopt;
}

// An entry counts as gone when its non-empty name and its platform both equal this device's, or
// when its time is more than kGoneAfterSeconds back: at exactly 2,592,000 seconds it still counts
// as present, one second later it is gone. "linked_at" is used only when "last_seen_at" is missing
// or null, and an entry without a readable time is not gone by age.
bool HistoryTransfer::looksGone(const Json& entry, const std::optional<Json>& thisDevice, const QDateTime& now) {
    if (thisDevice) {
        const QString name = json::string(entry, "name");
        if (!name.isEmpty() && name == json::string(*thisDevice, "name") &&
            json::string(entry, "platform") == json::string(*thisDevice, "platform"))
            return true;
    }
    const Json* last = json::find(entry, "last_seen_at");
    const std::optional<QDateTime> seen =
        last && !last->is_null() ? entryTime(entry, "last_seen_at") : entryTime(entry, "linked_at");
    return seen && seen->secsTo(now) > kGoneAfterSeconds;
}

QCoro::Task<void> HistoryTransfer::start(bool hasChats) {
    hadChats_ = hasChats;
    QPointer<HistoryTransfer> self(this);
    if (!session_) co_return;
    LocalStore& store = session_->store();
    const std::optional<Json> imported = co_await store.meta(kImportedMeta);
    if (!self || !session_) co_return;
    // The import mark is read before the wait name and wins over it, so a leftover "waiting"
    // cannot restart the wait.
    if (imported && *imported == Json(true)) {
        state_ = HistoryWait::done;
        emit changed();
        co_return;
    }
    const std::optional<Json> stored = co_await store.meta(kWaitMeta);
    if (!self || !session_) co_return;
    const bool hasStored = stored && !stored->is_null();
    const QString storedName = hasStored ? json::text(*stored) : QString();
    // Any stored state but "waiting" is final here and is taken over without asking the server.
    // "waiting" is checked again below, because the other devices may have been revoked or gone
    // stale since.
    if (hasStored && storedName != QLatin1String("waiting")) {
        state_ = waitFrom(storedName).value_or(HistoryWait::none);
        emit changed();
        co_return;
    }
    // Nothing stored but chats already present: no history is waited for, and the answer is saved
    // so the next start ends at the stored state.
    if (!hasStored && hasChats) {
        set(HistoryWait::none);
        co_return;
    }
    // Shows the wait while the request runs; if the request throws, this state stays.
    if (hasStored) {
        state_ = HistoryWait::waiting;
        emit changed();
    }
    const Json answer = co_await session_->api().get(QStringLiteral("/devices"));
    if (!self || !session_) co_return;
    const qint64 me = session_->account().deviceId();
    QList<Json> entries;
    if (const Json* list = json::find(answer, "devices"); list && list->is_array())
        for (const Json& entry : *list)
            if (entry.is_object()) entries.append(entry);
    // Found in a pass of its own, since looksGone() needs this device's name and platform for
    // every other entry, wherever it stands in the list.
    std::optional<Json> mine;
    for (const Json& entry : entries)
        if (json::flag(entry, "this_device") || json::optInt(entry, "id") == me) {
            mine = entry;
            break;
        }
    const QDateTime now = Clock::now();
    bool another = false;
    for (const Json& entry : entries) {
        if (json::flag(entry, "this_device") || json::optInt(entry, "id") == me) continue;
        if (const Json* revoked = json::find(entry, "revoked_at"); revoked && !revoked->is_null()) continue;
        if (looksGone(entry, mine, now)) continue;
        another = true;
        break;
    }
    // An import that finished meanwhile wins.
    if (state_ == HistoryWait::done) co_return;
    set(another ? HistoryWait::waiting : HistoryWait::none);
}

// Listeners hear of the new state before the save has finished.
void HistoryTransfer::set(HistoryWait wait) {
    state_ = wait;
    runDetached(save(kWaitMeta, Json(waitName(wait).toStdString())), "history transfer");
    emit changed();
}

QCoro::Task<void> HistoryTransfer::save(QString name, Json value) {
    if (!session_) co_return;
    co_await session_->store().setMeta(std::move(name), std::move(value));
}

void HistoryTransfer::event(const QString& type, const Json& payload) {
    if (!session_) return;
    const qint64 me = session_->account().deviceId();
    if (type == QLatin1String("device_linked")) {
        // Only an explicit false suppresses the ask; a missing or non-boolean value still opens
        // one.
        if (const Json* needs = json::find(payload, "needs_approval"); needs && needs->is_boolean() && !needs->get<bool>())
            return;
        const std::optional<HistoryAsk> ask = HistoryAsk::from(payload);
        if (!ask || ask->deviceId == me) return;
        // A repeated event for the same device refreshes the stored ask but does not announce it
        // as new again.
        const bool wasOpen = asks_.contains(ask->deviceId);
        asks_.insert(ask->deviceId, *ask);
        if (!wasOpen) emit asks(*ask);
        emit changed();
        return;
    }
    const bool approved = type == QLatin1String("history_approved");
    if (!approved && type != QLatin1String("history_denied")) return;
    const std::optional<qint64> deviceId = numericId(payload, "device_id");
    if (!deviceId) return;
    asks_.remove(*deviceId);
    if (*deviceId == me) {
        // The server says which of this account's devices answered; history is later taken from that one.
        if (approved) approvedBy(numericId(payload, "by_device_id"));
        // A denial ends only a running wait, so skipped or done stays as it is. An approval leaves
        // the state alone, as the wait ends with the import.
        if (!approved && state_ == HistoryWait::waiting) set(HistoryWait::denied);
    }
    emit changed();
}

void HistoryTransfer::approvedBy(std::optional<qint64> deviceId) {
    if (deviceId)
        approvers_.insert(*deviceId);
    else
        approvedByAny_ = true;
    Json list = Json::array();
    for (const qint64 id : approvers_) list.push_back(id);
    Json value{{"devices", list}, {"any", approvedByAny_}};
    runDetached(save(kApprovalsMeta, std::move(value)), "history transfer");
}

// Stored approvals are merged into the sets, so one that arrives during the read is kept. The flag
// is tested again after the read because two callers may have started it together, and it is set
// only then, so a read that throws can be repeated.
QCoro::Task<void> HistoryTransfer::loadApprovals() {
    if (approvalsLoaded_ || !session_) co_return;
    QPointer<HistoryTransfer> self(this);
    const std::optional<Json> stored = co_await session_->store().meta(kApprovalsMeta);
    if (!self || approvalsLoaded_) co_return;
    approvalsLoaded_ = true;
    if (!stored || !stored->is_object()) co_return;
    if (json::flag(*stored, "any")) approvedByAny_ = true;
    if (const Json* list = json::find(*stored, "devices"); list && list->is_array())
        for (const Json& id : *list)
            if (const std::optional<qint64> value = json::toInt(id)) approvers_.insert(*value);
}

QCoro::Task<bool> HistoryTransfer::approvedFrom(qint64 deviceId) {
    QPointer<HistoryTransfer> self(this);
    co_await loadApprovals();
    if (!self) co_return false;
    // One approval that named no device lets every device through.
    co_return approvedByAny_ || approvers_.contains(deviceId);
}

QCoro::Task<bool> HistoryTransfer::approvedAtAll() {
    QPointer<HistoryTransfer> self(this);
    co_await loadApprovals();
    if (!self) co_return false;
    co_return approvedByAny_ || !approvers_.isEmpty();
}

void HistoryTransfer::close(qint64 deviceId) {
    asks_.remove(deviceId);
    emit changed();
}

QCoro::Task<void> HistoryTransfer::answer(HistoryAsk ask, bool approve, std::function<void(double)> progress) {
    close(ask.deviceId);
    if (!session_) co_return;
    // A local pointer, so the sending after the post does not depend on this object still
    // existing.
    QPointer<Session> session = session_;
    const QString path = approvalPath(ask.deviceId);
    Json body{{"approve", approve}};
    try {
        co_await session->api().post(path, std::move(body));
    } catch (const ApiException& failure) {
        // A 409 ends the answer quietly with nothing sent, even on yes. A 404 does not stop a yes
        // from sending the history, and any other failure reaches the caller.
        if (failure.status() == 409) co_return;
        if (failure.status() != 404) throw;
    }
    if (!approve || !session) co_return;
    // Made outside the co_await expression: GCC 12 mishandles temporaries inside one.
    QCoro::Task<void> sending = session->sendHistoryTo(ask.deviceId, std::move(progress));
    co_await std::move(sending);
}

void HistoryTransfer::skip() {
    set(HistoryWait::skipped);
}

// Changes only the state in memory. start() looks for done after its request, so an import that
// ends in between is not overwritten.
void HistoryTransfer::imported() {
    if (state_ == HistoryWait::done) return;
    state_ = HistoryWait::done;
    emit changed();
}
