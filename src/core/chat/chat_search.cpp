/*
 * Runs the username look-up and the stored-message search as coroutine tasks whose outcome is
 * shared through `SharedResult`. A search text is first reduced to a username or trimmed text, and
 * only a usable one starts a task. The tasks hold the session through a `QPointer`, because it may
 * be destroyed while they wait. Their exceptions end as an empty result, so callers see no error.
 */
#include "core/chat/chat_search.h"

#include <QHash>
#include <QPointer>
#include <QRegularExpression>

#include "core/session/session.h"
#include "core/store/store.h"

namespace {

QCoro::Task<Json> askSession(QPointer<Session> session, QString name) {
    // Thrown inside a coroutine, this surfaces where the task is awaited, in `personOf`, and
    // becomes an empty answer.
    if (!session) throw std::runtime_error("the session is gone");
    co_return co_await session->lookupUser(std::move(name));
}

// A failed look-up, or one that found the signed-in user, shows nobody.
QCoro::Task<std::optional<Json>> personOf(QCoro::Task<Json> lookUp) {
    try {
        Json answer = co_await std::move(lookUp);
        if (!answer.is_object() || json::flag(answer, "you")) co_return std::nullopt;
        co_return answer;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<QList<Json>> searchRun(QPointer<Session> session, QString text) {
    if (!session) co_return QList<Json>();
    try {
        const std::vector<Json> rows = co_await session->store().search(std::move(text));
        // The session may have gone during the wait above, so it is tested again before its chats
        // are read.
        if (!session) co_return QList<Json>();
        co_return messageHits(rows, session->chats());
    } catch (const std::exception&) {
        co_return QList<Json>();
    }
}

}  // namespace

std::optional<QString> lookupName(const QString& settledQuery) {
    static const QRegularExpression valid(QStringLiteral("^[a-z0-9._]{3,32}$"));
    // " @Ann.Lee " becomes "ann.lee"; a space inside the text stays and makes the match fail.
    const QString name = settledQuery.trimmed().remove(u'@').toLower();
    if (!valid.match(name).hasMatch()) return std::nullopt;
    return name;
}

PersonLookup::PersonLookup(Session& session)
    : lookUp_([session = QPointer<Session>(&session)](QString name) {
          // The lambda is not a coroutine itself: it passes the pointer by value, so the running
          // task does not depend on the lambda's captures.
          return askSession(session, std::move(name));
      }) {}

PersonLookup::PersonLookup(LookUp lookUp) : lookUp_(std::move(lookUp)) {}

std::optional<PersonLookup::Answer> PersonLookup::personFor(const QString& settledQuery) {
    const std::optional<QString> name = lookupName(settledQuery);
    if (!name) return std::nullopt;
    // A failed look-up is remembered too, and text without a username leaves the memory alone, so
    // coming back to the same name does not ask again.
    if (!last_ || *name != lastName_) {
        lastName_ = *name;
        last_ = Answer::start(personOf(lookUp_(*name)));
    }
    return last_;
}

QList<Json> messageHits(const std::vector<Json>& rows, const QList<ChatInfo>& chats) {
    QHash<qint64, const ChatInfo*> byId;
    byId.reserve(chats.size());
    for (const ChatInfo& chat : chats)
        if (const std::optional<qint64> id = chat.id()) byId.insert(*id, &chat);
    QList<Json> hits;
    for (const Json& row : rows) {
        // Only kept rows count towards the limit, so rows skipped below do not use up places.
        if (hits.size() == kMessageHits) break;
        const std::optional<qint64> chatId = row.is_object() ? json::optInt(row, "chat_id") : std::nullopt;
        const ChatInfo* chat = chatId ? byId.value(*chatId) : nullptr;
        if (!chat || chat->lockedHere() || chat->inVault()) continue;
        hits.append(row);
    }
    return hits;
}

std::optional<SharedResult<QList<Json>>> searchMessages(Session& session, const QString& query) {
    const QString text = query.trimmed();
    // The size counts UTF-16 units, so a single emoji stored as a surrogate pair already passes.
    if (text.size() < 2) return std::nullopt;
    return SharedResult<QList<Json>>::start(searchRun(QPointer<Session>(&session), text));
}
