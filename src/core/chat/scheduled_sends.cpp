/*
 * Keeps a queue of messages to be sent later and writes it whole to the store after changes. The
 * tick sends what is due, one item at a time in time order, while sendNow takes a single item out
 * of turn. Sends and saves suspend, so the queue, or this object itself, can change or vanish in
 * between; the code therefore finds items again by id and checks a QPointer before touching
 * members. The flag busy_ keeps ticks from overlapping, and sendingId_ tells sendNow which item a
 * tick has in hand.
 */
#include "core/chat/scheduled_sends.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <algorithm>
#include <exception>
#include <utility>

#include "core/base/clock.h"
#include "core/chat/labels.h"
#include "core/store/store.h"

namespace {

constexpr qint64 kDueSlackMs = 1000;  // an item up to 1 s ahead of the tick goes with it

// None for a missing or non-integer chat; the tick drops such an item and sendNow reports it as an
// error.
std::optional<qint64> chatOf(const Json& item) {
    const Json* chat = json::find(item, "chat");
    if (!chat || !chat->is_number_integer()) return std::nullopt;
    return chat->get<qint64>();
}

// The stored "at" text (the text form of a value that is not text).
QString atKey(const Json& item) {
    const Json* at = json::find(item, "at");
    return at ? json::text(*at) : QString();
}

// The text to send: the text form of "text".
QString textOf(const Json& item) {
    const Json* text = json::find(item, "text");
    return text ? json::text(*text) : QString();
}

}  // namespace

ScheduledSends::ScheduledSends(ChatExists chatExists, Send send, LocalStore& store, QObject* parent)
    : QObject(parent), chatExists_(std::move(chatExists)), send_(std::move(send)), store_(store) {}

// ---- Reading items ----

std::optional<QDateTime> ScheduledSends::atOf(const Json& item) {
    const std::optional<QString> text = json::optString(item, "at");
    if (!text) return std::nullopt;
    const std::optional<QDateTime> at = parseIsoTime(*text);
    if (!at) return std::nullopt;
    return at->toLocalTime();
}

bool ScheduledSends::failed(const Json& item) {
    return json::flag(item, "failed");
}

QString ScheduledSends::newId(const QDateTime& now) {
    // The clock gives milliseconds, so the last three digits of this part are zeros; the random
    // part separates items added in the same millisecond.
    const qint64 micros = now.toMSecsSinceEpoch() * 1000;
    const quint32 random = QRandomGenerator::global()->bounded(quint32(1) << 30);
    return QString::number(micros) + u'-' + QString::number(random);
}

// UTC with fixed-width fields makes the texts sort in time order, which sortDue relies on when it
// compares them as strings.
QString ScheduledSends::atText(const QDateTime& at) {
    return at.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
}

void ScheduledSends::sortDue(QList<Json>& items) {
    // Stored texts, not parsed times; stable, so equal texts keep the queue order.
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) { return atKey(a) < atKey(b); });
}

QList<Json> ScheduledSends::forChat(qint64 chatId) const {
    QList<Json> out;
    for (const Json& item : items_)
        if (chatOf(item) == chatId) out.append(item);
    sortDue(out);
    return out;
}

QList<Json> ScheduledSends::inDueOrder() const {
    QList<Json> out = items_;
    sortDue(out);
    return out;
}

qsizetype ScheduledSends::indexOf(const QString& id) const {
    for (qsizetype k = 0; k < items_.size(); ++k)
        if (json::string(items_[k], "id") == id) return k;
    return -1;
}

// ---- Changes ----

QCoro::Task<void> ScheduledSends::load() {
    // The object may be destroyed while the store is read, and the guard keeps the result from
    // being written into it.
    QPointer<ScheduledSends> self(this);
    const std::optional<Json> stored = co_await store_.meta(QString::fromLatin1(kMetaKey));
    if (!self) co_return;
    items_.clear();
    if (stored && stored->is_array())
        for (const Json& item : *stored)
            if (item.is_object()) items_.append(item);
    emit changed();
}

QCoro::Task<void> ScheduledSends::add(qint64 chatId, QString text, QDateTime at) {
    Json item = Json::object();
    item["id"] = newId(Clock::now()).toStdString();
    item["chat"] = chatId;
    item["text"] = text.toStdString();
    item["at"] = atText(at).toStdString();
    items_.append(std::move(item));
    co_await save();
}

QCoro::Task<void> ScheduledSends::change(QString id, std::optional<QDateTime> at, std::optional<QString> text) {
    for (Json& item : items_) {
        if (json::string(item, "id") != id) continue;
        if (text) item["text"] = text->toStdString();
        if (at) item["at"] = atText(*at).toStdString();
        // A changed message starts again with a clean slate.
        item.erase("tries");
        // Without this the tick would go on skipping the item, since it passes over failed ones.
        item.erase("failed");
    }
    co_await save();
}

QCoro::Task<void> ScheduledSends::remove(QString id) {
    // This may remove the item a tick is sending; sendOne copes with not finding it afterwards.
    items_.removeIf([&](const Json& item) { return json::string(item, "id") == id; });
    co_await save();
}

QCoro::Task<void> ScheduledSends::sendNow(QString id) {
    const qsizetype at = indexOf(id);
    if (at < 0) co_return;
    // The tick is sending this very item: it leaves the queue when that send completes.
    if (sendingId_ == id) co_return;
    // Taking the item out before the send starts keeps a tick from sending it a second time.
    Json item = items_.takeAt(at);
    QPointer<ScheduledSends> self(this);
    std::exception_ptr failure;
    try {
        const std::optional<qint64> chatId = chatOf(item);
        if (!chatId) throw std::runtime_error("This message has no chat to go to.");
        QCoro::Task<void> sending = send_(*chatId, textOf(item));
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    // With the object gone the queue cannot be updated, but the caller still learns of a failed
    // send.
    if (!self) {
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    // A failed item goes back at the end of the queue with its count of tries unchanged; its place
    // in the list matters little, as readers sort by time.
    if (failure) items_.append(std::move(item));
    co_await save();
    if (failure) std::rethrow_exception(failure);
}

// ---- The tick ----

// Sends one item; true when the send completed. A failure is counted on the item in the queue.
QCoro::Task<bool> ScheduledSends::sendOne(Json item) {
    const QString id = json::string(item, "id");
    // Needs an item with a valid chat, which the tick has checked before calling.
    const qint64 chatId = *chatOf(item);
    const QString text = textOf(item);
    QPointer<ScheduledSends> self(this);
    sendingId_ = id;
    bool sent = true;
    try {
        QCoro::Task<void> sending = send_(chatId, text);
        co_await std::move(sending);
    } catch (const std::exception&) {
        sent = false;
    }
    if (!self) co_return sent;
    sendingId_.reset();
    // Looked up only now, because adding or removing items during the send may have shifted the
    // positions.
    const qsizetype at = indexOf(id);
    if (sent) {
        if (at >= 0) items_.removeAt(at);
        co_return true;
    }
    if (at >= 0) {
        Json& kept = items_[at];
        const qint64 tries = json::optInt(kept, "tries").value_or(0) + 1;
        kept["tries"] = tries;
        // From here on ticks leave the item alone; it stays in the queue until it is changed,
        // removed or sent by hand.
        if (tries >= kMaxTries) kept["failed"] = true;
    }
    co_return false;
}

QCoro::Task<void> ScheduledSends::tick() {
    // A tick that fires while an earlier one waits on a send returns at once, so no item is picked
    // up twice.
    if (busy_ || items_.isEmpty()) co_return;
    busy_ = true;
    QPointer<ScheduledSends> self(this);
    std::exception_ptr failure;
    try {
        const QDateTime limit = Clock::now().toUTC().addMSecs(kDueSlackMs);
        QList<Json> due;
        for (const Json& item : items_) {
            if (failed(item)) continue;
            const std::optional<QDateTime> at = atOf(item);
            // An item without a readable time counts as due now rather than waiting forever. At
            // 12:00:00.000 the limit is 12:00:01.000, so 12:00:00.999 goes and 12:00:01.000 waits.
            if (!at || *at < limit) due.append(item);
        }
        sortDue(due);
        // Chats whose earlier item failed in this tick: their later items wait, keeping the chat's order.
        QSet<qint64> heldChats;
        for (const Json& snapshot : due) {
            const qsizetype at = indexOf(json::string(snapshot, "id"));
            // Deleted, or sent now, while an earlier send was running.
            if (at < 0) continue;
            // Read again from the queue, as the snapshot may hold a text that was edited during an
            // earlier send.
            const Json item = items_[at];
            if (failed(item)) continue;
            const std::optional<qint64> chatId = chatOf(item);
            if (!chatId || !chatExists_(*chatId)) {
                // An item whose chat no longer exists is dropped without a send or a counted try.
                items_.removeAt(at);
                continue;
            }
            if (heldChats.contains(*chatId)) continue;
            const bool sent = co_await sendOne(item);
            if (!self) co_return;
            if (!sent) heldChats.insert(*chatId);
        }
        // One write covers the sends, drops and failure counts of the whole tick.
        co_await save();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // Reset before rethrowing, or one failed save would block later ticks.
    busy_ = false;
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ScheduledSends::save() {
    QPointer<ScheduledSends> self(this);
    // The list is copied before the write suspends, so the store gets the queue as it stood at the
    // call; listeners hear of the change once the write has succeeded.
    Json list = Json::array();
    for (const Json& item : items_) list.push_back(item);
    // An empty queue deletes the key.
    Json value = items_.isEmpty() ? Json(nullptr) : std::move(list);
    co_await store_.setMeta(QString::fromLatin1(kMetaKey), std::move(value));
    if (self) emit changed();
}
