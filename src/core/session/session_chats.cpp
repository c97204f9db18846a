// The chat list: the server's listing applied to the store, the in-memory list rebuilt from the store,
// and this device's identity in each chat.
#include <QDate>
#include <QTime>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

const Json& listOr(const Json& listing, const char* key) {
    static const Json empty = Json::array();
    const Json* list = json::find(listing, key);
    return list && list->is_array() ? *list : empty;
}

bool isList(const Json& listing, const char* key) {
    const Json* list = json::find(listing, key);
    return list && list->is_array();
}

// {key: value}, built outside coroutines (GCC 12 cannot brace-initialise JSON from literals inside one).
Json singleEntry(const char* key, Json value) {
    Json object = Json::object();
    object[key] = std::move(value);
    return object;
}

std::optional<qint64> chatIdOf(const Json& chat) {
    return chat.is_object() ? json::optInt(chat, "id") : std::nullopt;
}

}  // namespace

// ---- Refresh from the server ----

QCoro::Task<void> Session::refreshChats() {
    QPointer<Session> self(this);
    const Json listing = co_await api_->get(QStringLiteral("/chats"));
    if (!self || store_.isClosed()) co_return;
    const bool chatsListed = co_await metaFlag(QStringLiteral("chats_listed"), false);
    if (!self) co_return;

    QSet<qint64> listed;
    co_await storeListed(listing, chatsListed, listed);
    if (!self) co_return;
    // A listing without one of its lists only adds and updates chats.
    if (isList(listing, "people") && isList(listing, "groups") && isList(listing, "requests")) {
        co_await removeUnlisted(listed);
        if (!self) co_return;
    }
    lastChatRefresh_ = Clock::now();
    if (!disposed_) co_await loadCachedChats();
    // Rows of a device history that waited for the chat list find their chats now.
    if (self && !disposed_ && historyAside_ && !placingHistory_) runDetached(placeAsideHistory(), "history import");
}

// Stores every chat of the listing (the stored local map is kept) and collects their ids. Once a complete
// listing has been applied to this store, a direct chat seen for the first time gets the new-chat dot.
QCoro::Task<void> Session::storeListed(const Json& listing, bool chatsListed, QSet<qint64>& listed) {
    QPointer<Session> self(this);
    QSet<qint64> known;
    if (chatsListed) {
        const std::vector<Json> stored = co_await store_.chats();
        if (!self) co_return;
        for (const Json& record : stored)
            if (auto id = chatIdOf(record)) known.insert(*id);
    }

    for (const Json& person : listOr(listing, "people")) {
        const Json* found = json::find(person, "user");
        const Json user = found ? *found : Json();
        for (const Json& thread : listOr(person, "threads")) {
            const std::optional<qint64> id = chatIdOf(thread);
            if (!id) continue;
            Json chat = thread;
            chat["other"] = user;
            co_await store_.putChat(*id, chat);
            if (!self) co_return;
            if (chatsListed && !known.contains(*id)) co_await dotIfTheirs(*id, chat);
            if (!self) co_return;
            listed.insert(*id);
        }
    }
    static const char* const kOtherLists[] = {"groups", "requests"};
    for (const char* key : kOtherLists) {
        for (const Json& chat : listOr(listing, key)) {
            const std::optional<qint64> id = chatIdOf(chat);
            if (!id) continue;
            co_await store_.putChat(*id, chat);
            if (!self) co_return;
            listed.insert(*id);
        }
    }
    co_await clearLeftMarks(listed);
}

// A chat listed again (I was added back) is no longer one I left.
QCoro::Task<void> Session::clearLeftMarks(QSet<qint64> listed) {
    QPointer<Session> self(this);
    const QList<ChatInfo> cached = chats_;
    for (const ChatInfo& chat : cached) {
        const std::optional<qint64> id = chatIdOf(chat.row());
        if (!id || !chat.left() || !listed.contains(*id)) continue;
        Json local = Json::object();
        local["left"] = nullptr;
        local["left_at"] = nullptr;
        co_await store_.setLocal(*id, local);
        if (!self) co_return;
    }
}

// Removes the stored chats that a complete listing no longer names, with everything stored for them.
// A listing that names no chat at all while this device holds chats is not believed: removing would wipe
// every chat's history on one bad answer, so the history is kept and the store is not marked as listed.
QCoro::Task<void> Session::removeUnlisted(const QSet<qint64>& listed) {
    QPointer<Session> self(this);
    const std::vector<Json> stored = co_await store_.chats();
    if (!self) co_return;
    QList<qint64> unlisted;
    for (const Json& record : stored)
        if (auto id = chatIdOf(record); id && !listed.contains(*id) && !ChatInfo(record).left())
            unlisted.append(*id);
    if (listed.isEmpty() && !unlisted.isEmpty()) {
        std::fprintf(stderr, "chats: the server listed no chats; %lld local chats kept\n",
                     static_cast<long long>(unlisted.size()));
        co_return;
    }
    for (qint64 id : unlisted) {
        co_await store_.removeChat(id);
        if (!self) co_return;
    }
    if (!disposed_) co_await store_.setMeta(QStringLiteral("chats_listed"), true);
}

// ---- One chat ----

QCoro::Task<ChatInfo> Session::chatDetail(qint64 chatId) {
    QPointer<Session> self(this);
    const Json answer = co_await api_->get(QStringLiteral("/chats/%1").arg(chatId));
    if (!self) throw ApiException::offline();
    const std::optional<Json> chat = json::optObject(answer, "chat");
    if (!chat) throw std::runtime_error("chat details: the answer holds no chat");
    const bool chatsListed = co_await metaFlag(QStringLiteral("chats_listed"), false);
    if (!self) throw ApiException::offline();
    bool isNew = false;
    if (chatsListed) {
        const std::optional<Json> stored = co_await store_.chat(chatId);
        if (!self) throw ApiException::offline();
        isNew = !stored;
    }
    co_await store_.putChat(chatId, *chat);
    if (!self) throw ApiException::offline();
    if (isNew) co_await dotIfTheirs(chatId, *chat);
    if (!self) throw ApiException::offline();
    if (const std::optional<Member> me = ChatInfo(*chat).me())
        if (const std::optional<qint64> memberId = json::optInt(me->map(), "member_id")) {
            co_await store_.setLocal(chatId, singleEntry("my_member", *memberId));
            if (!self) throw ApiException::offline();
        }
    co_await loadCachedChats();
    if (!self) throw ApiException::offline();

    const ChatInfo info = chatById(chatId).value_or(ChatInfo(*chat));
    // In a chat with anonymous names I take part under a per-chat key; fetching the recipients joins me.
    const std::optional<Json> policy = info.policy();
    if (policy && json::flag(*policy, "anonymous_names") && myIdIn(chatId) == account_.deviceId())
        runDetached(joinAnonymous(chatId), nullptr);
    co_return info;
}

QCoro::Task<void> Session::joinAnonymous(qint64 chatId) {
    try {
        co_await recipients(chatId);
    } catch (const std::exception& error) {
        consoleLine("chats", QStringLiteral("joining in to chat %1: %2").arg(chatId).arg(errorText(error)));
    }
}

// A new direct chat that the other person started (not a request) is marked unread.
QCoro::Task<void> Session::dotIfTheirs(qint64 chatId, const Json& chat) {
    const ChatInfo info(chat);
    if (!info.isDirect() || info.myRole() == QLatin1String("owner") || info.isRequest()) co_return;
    co_await store_.setLocal(chatId, singleEntry("marked_unread", true));
}

// ---- The in-memory list ----

QCoro::Task<void> Session::loadCachedChats() {
    QPointer<Session> self(this);
    const std::vector<Json> records = co_await store_.chats();
    if (!self || disposed_) co_return;
    QList<ChatInfo> chats;
    chats.reserve(static_cast<qsizetype>(records.size()));
    for (const Json& record : records) chats.append(ChatInfo(record));
    chats_ = std::move(chats);
    ++chatsRead_;
    sortChats();
    NotifyCache::saveChats(account_.id(), chats_);
    notifyChanged();
}

// Newest activity first; a chat without activity counts as 1 January 2000.
void Session::sortChats() {
    const QDateTime floor(QDate(2000, 1, 1), QTime(0, 0), Qt::LocalTime);
    std::stable_sort(chats_.begin(), chats_.end(), [&floor](const ChatInfo& a, const ChatInfo& b) {
        return a.lastAt().value_or(floor) > b.lastAt().value_or(floor);
    });
}

std::optional<ChatInfo> Session::chatById(qint64 chatId) const {
    for (const ChatInfo& chat : chats_)
        if (chat.id() == chatId) return chat;
    return std::nullopt;
}

// ---- My identity in a chat ----

qint64 Session::myIdIn(qint64 chatId) const {
    if (auto it = myRefs_.constFind(chatId); it != myRefs_.constEnd()) return *it;
    if (const std::optional<ChatInfo> chat = chatById(chatId))
        if (const Json* ref = json::find(chat->local(), "my_ref"); ref && ref->is_number())
            if (const std::optional<qint64> value = json::toInt(*ref)) return *value;
    return account_.deviceId();
}

QCoro::Task<void> Session::setChatLocal(qint64 chatId, Json values) {
    QPointer<Session> self(this);
    co_await store_.setLocal(chatId, std::move(values));
    if (self && !disposed_) co_await loadCachedChats();
}

QCoro::Task<void> Session::learnRef(qint64 chatId, qint64 ref) {
    if (ref == myIdIn(chatId) && myRefs_.contains(chatId)) co_return;
    myRefs_.insert(chatId, ref);
    const Json stored = ref == account_.deviceId() ? Json() : Json(ref);
    co_await store_.setLocal(chatId, singleEntry("my_ref", stored));
}
