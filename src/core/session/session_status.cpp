// Status posts that arrive: posts, their deletions and the views of my own posts, kept in the store's
// status records until they expire a day after they were posted.
#include <QDateTime>
#include <QPointer>

#include "core/base/clock.h"
#include "core/chat/labels.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

constexpr qint64 kStatusLifeSeconds = 86'400;

const Json* findStatus(const QList<Json>& statuses, const QString& sid) {
    for (const Json& record : statuses)
        if (json::string(record, "sid") == sid) return &record;
    return nullptr;
}

// A new post may replace a stored one with its id only when both came through the same chat or both are
// mine; otherwise someone could overwrite another person's post by reusing its id.
bool mayReplace(const Json& stored, const Json& incoming) {
    if (json::flag(stored, "mine") && json::flag(incoming, "mine")) return true;
    const std::optional<qint64> storedChat = json::optInt(stored, "chat_id");
    return storedChat && storedChat == json::optInt(incoming, "chat_id");
}

// The record of a received post, or nothing when its time does not read or it expired already.
std::optional<Json> receivedPost(qint64 chatId, const QString& sid, const Json& payload, bool mine,
                                 const QString& at) {
    const std::optional<QDateTime> posted = parseUtcTime(at);
    if (!posted) return std::nullopt;
    const QDateTime expires = posted->toUTC().addSecs(kStatusLifeSeconds);
    if (expires < Clock::now()) return std::nullopt;
    Json record{{"sid", sid.toStdString()}};
    if (!mine) record["chat_id"] = chatId;  // a post of mine from another of my devices has no chat
    record["mine"] = mine;
    record["b"] = json::string(payload, "b").toStdString();
    if (const Json* background = json::find(payload, "bg")) record["bg"] = *background;
    if (const Json* media = json::find(payload, "m")) record["m"] = *media;
    record["at"] = at.toStdString();
    record["exp"] = payload::isoUtc(expires).toStdString();
    return record;
}

}  // namespace

QCoro::Task<void> Session::loadStatuses() {
    QPointer<Session> self(this);
    std::vector<Json> records = co_await store_.statuses(payload::isoUtc(Clock::now()));
    if (!self) co_return;
    statuses_ = QList<Json>(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
}

QCoro::Task<void> Session::storeStatus(qint64 chatId, QString kind, Json payload, bool mine, QString at) {
    QPointer<Session> self(this);
    const std::optional<QString> sid = json::optString(payload, "sid");
    if (!sid) co_return;
    // Posts and views of other people travel only in one-to-one chats; in a group any member could make
    // a post show under the group's name or claim a view for it.
    if (!mine && kind != QLatin1String("status_del")) {
        const std::optional<ChatInfo> chat = chatById(chatId);
        if (chat && chat->type() != QLatin1String("direct")) co_return;
    }
    co_await loadStatuses();
    if (!self) co_return;
    const Json* stored = findStatus(statuses_, *sid);

    if (kind == QLatin1String("status_seen")) {
        // A view reported by another of my devices is not a view of my post.
        if (mine || !stored || !json::flag(*stored, "mine")) co_return;
        Json seenBy = json::optObject(*stored, "seen_by").value_or(Json::object());
        const std::string viewer = std::to_string(chatId);
        if (seenBy.contains(viewer)) co_return;
        seenBy[viewer] = at.toStdString();
        Json changes = Json::object();
        changes["seen_by"] = std::move(seenBy);
        co_await store_.patchStatus(*sid, std::move(changes));
    } else if (kind == QLatin1String("status_del")) {
        if (!stored) co_return;
        const bool sameChat = json::optInt(*stored, "chat_id") == chatId;
        if (!sameChat && !(mine && json::flag(*stored, "mine"))) co_return;
        co_await store_.deleteStatus(*sid);
    } else {
        std::optional<Json> record = receivedPost(chatId, *sid, payload, mine, at);
        if (!record || (stored && !mayReplace(*stored, *record))) co_return;
        co_await store_.putStatus(std::move(*record));
    }
    if (!self) co_return;
    co_await loadStatuses();
    if (self) notifyChanged();
}
