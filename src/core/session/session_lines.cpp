// What the chat list and the conversation screen read from the session: last lines and the typing line,
// the message list of a chat, answers to chat requests, the user look-up, export refusals and the
// account's display preferences.
#include <algorithm>
#include <QPointer>

#include "core/base/clock.h"
#include "core/chat/lines.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// A row whose kind reads as empty counts as text, so callers can compare kinds without handling a
// blank one.
QString kindOf(const Json& row) {
    const QString kind = json::string(row, "kind");
    return kind.isEmpty() ? QStringLiteral("text") : kind;
}

Json requestFlag(bool request) {
    Json changes = Json::object();
    changes["request"] = request;
    return changes;
}

Json usernameBody(const QString& username) {
    Json body = Json::object();
    body["username"] = username;
    return body;
}

Json lastTextOf(const Json& line) {
    Json local = Json::object();
    local["last_text"] = line;
    return local;
}

// A QSet has no fixed order, so the items are sorted: the same set then always gives the same
// stored list.
Json textList(const QSet<QString>& items) {
    QStringList sorted(items.begin(), items.end());
    sorted.sort();
    Json list = Json::array();
    for (const QString& item : sorted) list.push_back(item);
    return list;
}

}  // namespace

// ---- Line makers ----

QString Session::previewOf(const QString& kind, const Json& row) {
    return lines::previewOf(kind, row);
}

QString Session::listLine(const std::optional<ChatInfo>& chat, const QString& kind, const Json& row) {
    return lines::listLine(chat, kind, row);
}

QString Session::pingLine(const std::optional<ChatInfo>& chat, std::optional<qint64> senderMemberId,
                          const QString& line) {
    return lines::pingLine(chat, senderMemberId, line);
}

// A text row counts when it names me or, where everyoneCounts allows it, mentions everyone. After
// that a row of any kind counts when it replies to one of my messages: with my member id 7, a
// reply whose "from" is 7 gives true.
bool Session::highlight(const QString& kind, const Json& row, bool everyoneCounts,
                        const std::function<bool(const QString&)>& mentionsMe,
                        std::optional<qint64> myMemberId) {
    if (kind == QLatin1String("text")) {
        const QString body = json::string(row, "body");
        // An empty std::function throws when called, so it is tested first.
        if (mentionsMe && mentionsMe(body)) return true;
        if (everyoneCounts && lines::mentions(body, QStringLiteral("everyone"))) return true;
    }
    const Json* reply = json::find(row, "reply");
    // myMemberId is tested before the comparison because two empty optionals are equal: without
    // the test, a reply lacking "from" would count as a reply to me whenever my own id is unknown.
    return myMemberId && reply && json::optInt(*reply, "from") == myMemberId;
}

bool Session::mentionsMe(const QString& text) const {
    return lines::mentions(text, account_.username());
}

// Rebuilds the chat's stored last line from its newest stored message. Only the store is written:
// the chats held in memory keep the old line until the caller reloads them, as purgeExpired does
// once after all its chats.
QCoro::Task<void> Session::previewOf(qint64 chatId) {
    // The session can be destroyed while a coroutine is suspended, and self then turns null.
    // Members such as store_ may be touched after a co_await only once self has been checked; the
    // other coroutines here follow the same rule.
    QPointer<Session> self(this);
    const std::optional<Json> stored = co_await store_.chat(chatId);
    if (!self) co_return;
    const std::vector<Json> newest = co_await store_.messagesOf(chatId, 1);
    if (!self) co_return;
    const std::optional<ChatInfo> chat = stored ? std::optional(ChatInfo(*stored)) : std::nullopt;
    // With no message left the line is null, which replaces the text of the message that is gone.
    const Json line = newest.empty() ? Json() : Json(listLine(chat, kindOf(newest.back()), newest.back()));
    co_await store_.setLocal(chatId, lastTextOf(line));
}

// ---- Typing line ----

std::optional<QString> Session::activityLine(qint64 chatId) {
    // The table is expired before it is read, so the line does not depend on an expiry having run
    // elsewhere.
    expireTyping();
    const TypingTable::Entries entries = typing_.of(chatId);
    if (entries.isEmpty()) return std::nullopt;
    const std::optional<ChatInfo> chat = chatById(chatId);
    const QList<Member> members = chat ? chat->members() : QList<Member>();
    const QDateTime now = Clock::now();
    QStringList names;
    bool recording = false;
    for (const auto& [key, until] : entries) {
        // A negative key says that a recording is going on and adds no name; the other keys are
        // member ids. Entries 4 and -4, both still current, give one name and the recording verb.
        if (key < 0) {
            recording |= until > now;
            continue;
        }
        // The fallback stays when the chat is unknown or its member list has no such id, so the
        // entry still shows.
        QString name = QStringLiteral("Someone");
        for (const Member& member : members)
            if (json::optInt(member.map(), "member_id") == key) name = member.name();
        names.append(name);
    }
    // Reached with negative keys alone: there is nobody to name, so no line is shown even if
    // recording was set.
    if (names.isEmpty()) return std::nullopt;
    const QString verb = recording ? QStringLiteral("recording a voice note…") : QStringLiteral("typing…");
    // In a direct chat the verb stands alone, since the other person is already known.
    if (chat && chat->isDirect()) return verb;
    return names.join(QStringLiteral(", ")) + QLatin1Char(' ') + verb;
}

// ---- Messages ----

// A hidden chat shows nothing while the vault is closed; while it is open, the controls that waited for
// it are applied first, then its opened rows and any plain ones are shown together by time.
QCoro::Task<QList<Msg>> Session::messages(qint64 chatId) {
    return messages(chatId, LocalStore::kAllRows);
}

// Rows run from oldest to newest. When the vault is closed or the session ends on the way, the
// list returned is empty, so a caller cannot tell that from a chat without messages.
QCoro::Task<QList<Msg>> Session::messages(qint64 chatId, qsizetype newest) {
    QPointer<Session> self(this);
    QList<Msg> out;
    const std::optional<ChatInfo> chat = chatById(chatId);
    const bool hidden = chat && chat->inVault();
    if (hidden && !vaultKey_) co_return out;
    if (hidden) {
        co_await applyVaultControls(chatId);
        // The vault may have been closed during the wait, so vaultKey_ is tested again;
        // dereferencing it below needs a value.
        if (!self || !vaultKey_) co_return out;
    }
    std::vector<Json> rows = co_await store_.messagesOf(chatId, newest);
    if (!self) co_return out;
    if (hidden) {
        // The copy lives in this coroutine's frame and stays valid while the store reads, even if
        // vaultKey_ is cleared meanwhile.
        const DeviceKeys keys = *vaultKey_;
        std::vector<Json> opened = co_await store_.vaultMessagesOf(chatId, keys);
        if (!self) co_return out;
        rows.insert(rows.end(), std::make_move_iterator(opened.begin()), std::make_move_iterator(opened.end()));
        // The times are compared as text, which follows time order as long as they share one ISO
        // form in UTC. The sort is stable, so at equal times plain rows stay before opened ones.
        std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
            return json::string(a, "at") < json::string(b, "at");
        });
        // The vault's rows are read whole: only the newest of both count.
        if (newest >= 0 && rows.size() > size_t(newest)) rows.erase(rows.begin(), rows.end() - newest);
    }
    // The transcripts are read from the store only if some voice row lacks its own "tr"; other
    // chats are spared that read.
    bool needsTranscripts = false;
    for (const Json& row : rows)
        if (kindOf(row) == QLatin1String("voice") && !json::find(row, "tr")) needsTranscripts = true;
    if (needsTranscripts) {
        const QMap<QString, QString> transcripts = co_await store_.transcriptsOf(chatId);
        if (!self) co_return out;
        for (Json& row : rows) {
            // A transcript already in the row wins over the stored one. A voice row found in
            // neither place is shown without "tr".
            if (kindOf(row) != QLatin1String("voice") || json::find(row, "tr")) continue;
            const auto found = transcripts.constFind(json::string(row, "id"));
            if (found != transcripts.constEnd()) row["tr"] = *found;
        }
    }
    out.reserve(static_cast<qsizetype>(rows.size()));
    for (Json& row : rows) out.append(Msg(std::move(row)));
    co_return out;
}

// ---- Chat requests and look-up ----

QCoro::Task<void> Session::accept(qint64 chatId) {
    QPointer<Session> self(this);
    const std::optional<ChatInfo> chat = chatById(chatId);
    const bool wasRequest = chat && chat->isRequest();
    // The request flag is cleared and the list reloaded before the server is asked, so the chat
    // leaves the requests at once. wasRequest remembers this, because only then is there something
    // to put back on failure.
    if (wasRequest) {
        co_await store_.putChat(chatId, requestFlag(false));
        if (!self) co_return;
        co_await loadCachedChats();
        if (!self) co_return;
    }
    // C++ does not allow co_await inside a catch handler, so the exception is kept here and the
    // undoing, which has to wait for the store, happens after the block.
    std::exception_ptr failure;
    try {
        co_await api_->post(QStringLiteral("/chats/%1/accept").arg(chatId));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The chat is a request again, and the caller hears why.
        if (self && wasRequest) {
            co_await store_.putChat(chatId, requestFlag(true));
            if (self) co_await loadCachedChats();
        }
        std::rethrow_exception(failure);
    }
    if (!self) co_return;
    co_await refreshChats();
    if (!self) co_return;
    co_await chatDetail(chatId);
}

QCoro::Task<void> Session::decline(qint64 chatId) {
    QPointer<Session> self(this);
    // The server is asked first: if the call throws, the chat stays in the local store and can be
    // declined again.
    co_await api_->post(QStringLiteral("/chats/%1/decline").arg(chatId));
    if (!self) co_return;
    co_await store_.removeChat(chatId);
    if (!self) co_return;
    co_await refreshChats();
}

QCoro::Task<void> Session::block(QString username) {
    QPointer<Session> self(this);
    co_await api_->post(QStringLiteral("/blocks"), usernameBody(username));
    if (!self) co_return;
    co_await refreshChats();
}

QCoro::Task<Json> Session::lookupUser(QString text) {
    // Every @ is removed, not just a leading one, then outer spaces and capitals go: " @Some_User
    // " is looked up as "some_user".
    const QString username = text.remove(QLatin1Char('@')).trimmed().toLower();
    Api::GetOptions options;
    options.query = Api::Query{{QStringLiteral("username"), username}};
    co_return co_await api_->get(QStringLiteral("/users/lookup"), options);
}

std::optional<QString> Session::exportBlocked(qint64 chatId) const {
    const std::optional<ChatInfo> chat = chatById(chatId);
    // An unknown chat or one without a policy gets an empty object, so neither test below matches
    // and the export is allowed.
    const Json policy = chat ? chat->policy().value_or(Json::object()) : Json::object();
    // Only the exact value "blocked" refuses. Saving is tested first, so a chat that blocks both
    // gives the message about saving.
    if (json::string(policy, "save_media") == QLatin1String("blocked"))
        return QStringLiteral("Saving is turned off in this chat, so it can't be exported.");
    if (json::string(policy, "forwarding") == QLatin1String("blocked"))
        return QStringLiteral("Forwarding is turned off in this chat, so it can't be exported.");
    return std::nullopt;
}

// ---- Display preferences ----

QCoro::Task<void> Session::setGroupByType(bool on) {
    QPointer<Session> self(this);
    // The store is written before the field: if the write throws, groupByType_ and the screen stay
    // as they were.
    co_await store_.setMeta(QStringLiteral("group_by_type"), on);
    if (!self) co_return;
    groupByType_ = on;
    notifyChanged();
}

QCoro::Task<void> Session::setThreadsView(bool on) {
    QPointer<Session> self(this);
    co_await store_.setMeta(QStringLiteral("threads_view"), on);
    if (!self) co_return;
    // Choosing a view, on or off, also settles the prompt. Both writes must succeed before either
    // field changes.
    co_await store_.setMeta(QStringLiteral("threads_prompt"), true);
    if (!self) co_return;
    threadsView_ = on;
    threadsPrompt_ = true;
    notifyChanged();
}

QCoro::Task<void> Session::threadsPromptSeen() {
    QPointer<Session> self(this);
    co_await store_.setMeta(QStringLiteral("threads_prompt"), true);
    if (!self) co_return;
    threadsPrompt_ = true;
    notifyChanged();
}

QCoro::Task<void> Session::toggleTypeFold(QString section) {
    // remove() returns true when the section was in the set, so one line covers both directions: a
    // present section is taken out, an absent one put in.
    if (!typeFolds_.remove(section)) typeFolds_.insert(section);
    notifyChanged();
    // The list is built before the coroutine suspends and no member is used afterwards, so no
    // check of the session is needed here.
    co_await store_.setMeta(QStringLiteral("type_folds"), textList(typeFolds_));
}

QCoro::Task<void> Session::setDefaultPreset(QString preset) {
    QPointer<Session> self(this);
    co_await store_.setMeta(QStringLiteral("default_preset"), preset);
    if (self && !disposed()) emit defaultPresetChanged(preset);
}

QCoro::Task<QString> Session::defaultPreset() {
    const std::optional<Json> stored = co_await store_.meta(QStringLiteral("default_preset"));
    // A missing value, or one that is not a string, falls back to "standard".
    co_return stored && stored->is_string() ? json::text(*stored) : QStringLiteral("standard");
}

QCoro::Task<bool> Session::linkPreviewsOn() {
    co_return co_await metaFlag(QStringLiteral("link_previews"), true);
}

QCoro::Task<void> Session::setLinkPreviews(bool on) {
    co_await store_.setMeta(QStringLiteral("link_previews"), on);
}

QCoro::Task<void> Session::setReactNotify(bool on) {
    // Only the stored flag changes: no field is updated and no change is announced.
    co_await store_.setMeta(QStringLiteral("react_notify"), on);
}
