// The signed-in user's own picture and who sees it, and leaving a chat.
#include <QPointer>

#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// A copy of the record (an empty one when none was fetched) for a screen or the session to change.
Json recordOf(const std::optional<Json>& user) {
    return user && user->is_object() ? *user : Json::object();
}

}  // namespace

QCoro::Task<void> Session::leave(qint64 chatId) {
    QPointer<Session> self(this);
    // Nothing local is touched until the server has accepted; a failed call throws and the chat
    // stays in the list.
    co_await api_->post(QStringLiteral("/chats/%1/leave").arg(chatId));
    if (!self) co_return;
    co_await store_.removeChat(chatId);
    if (!self) co_return;
    co_await refreshChats();
}

QCoro::Task<void> Session::forgetChat(qint64 chatId) {
    QPointer<Session> self(this);
    // This is a purely local removal, and the server is not told. The files go before the chat: if
    // deleting them throws, the chat is still there and can be forgotten again.
    co_await store_.deleteFilesOf(chatId);
    if (!self) co_return;
    co_await store_.removeChat(chatId);
    if (!self) co_return;
    co_await loadCachedChats();
}

QString Session::myAvatarVisibility() const {
    if (user_)
        if (std::optional<QString> value = json::optString(*user_, "avatar_visibility")) return *value;
    // Used when no user record has been fetched, or when it carries no visibility.
    return QStringLiteral("contacts");
}

QCoro::Task<void> Session::setAvatarVisibility(QString visibility) {
    QPointer<Session> self(this);
    Json body = Json::object();
    body["visibility"] = visibility;
    co_await api_->put(QStringLiteral("/me/avatar/visibility"), body);
    if (!self) co_return;
    // The record is changed as a copy and put back whole, which also works while user_ is still
    // empty: it then starts with this one key.
    Json record = recordOf(user_);
    record["avatar_visibility"] = visibility;
    user_ = std::move(record);
    notifyChanged();
}

QCoro::Task<void> Session::setMyAvatar(QByteArray bytes, QString fileName) {
    QPointer<Session> self(this);
    ApiUploadOptions options;
    options.field = QStringLiteral("photo");
    // The upload always carries a file name, even when the caller has none.
    options.filename = fileName.isEmpty() ? QStringLiteral("photo") : fileName;
    const Api::FormFields fields;
    const Json answer = co_await api_->upload(QStringLiteral("/me/avatar"), fields, std::move(bytes), options);
    if (!self) co_return;
    Json record = recordOf(user_);
    const Json* version = json::find(answer, "avatar");
    // An answer without "avatar" stores null, so the previous picture's value does not linger.
    record["avatar"] = version ? *version : Json();
    user_ = std::move(record);
    notifyChanged();
}

QCoro::Task<void> Session::removeMyAvatar() {
    QPointer<Session> self(this);
    co_await api_->del(QStringLiteral("/me/avatar"));
    if (!self) co_return;
    Json record = recordOf(user_);
    // Erasing a key that is absent does nothing, so a record without a picture passes through
    // unchanged.
    record.erase("avatar");
    user_ = std::move(record);
    notifyChanged();
}
