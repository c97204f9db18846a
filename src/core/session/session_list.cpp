// What the chat list asks of the session: the username look-up, the cached pictures of people and chats,
// and the display preferences of the list.
#include <QPointer>
#include <algorithm>

#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"

namespace {

// The picture's bytes, or empty bytes when the download failed or the client is gone.
QCoro::Task<QByteArray> downloadPicture(QPointer<Api> api, QString path) {
    if (!api) co_return QByteArray();
    try {
        co_return co_await api->download(path);
    } catch (const std::exception&) {
        co_return QByteArray();
    }
}

SharedResult<QByteArray> cachedPicture(QHash<QString, SharedResult<QByteArray>>& cache, const QString& key,
                                       Api& api, const QString& path) {
    if (const auto found = cache.constFind(key); found != cache.constEnd()) return *found;
    SharedResult<QByteArray> result =
        SharedResult<QByteArray>::start(downloadPicture(QPointer<Api>(&api), path));
    cache.insert(key, result);
    return result;
}

}  // namespace

QCoro::Task<Json> Session::lookupUser(QString username) {
    const QString name = username.remove(u'@').trimmed().toLower();
    Api::GetOptions options;
    options.query = Api::Query{{QStringLiteral("username"), name}};
    co_return co_await api_->get(QStringLiteral("/users/lookup"), std::move(options));
}

SharedResult<QByteArray> Session::avatar(qint64 userId, qint64 version) {
    return cachedPicture(avatarImages_, QString::number(userId) + u':' + QString::number(version), *api_,
                         QStringLiteral("/users/%1/avatar").arg(userId));
}

SharedResult<QByteArray> Session::chatAvatar(qint64 chatId, qint64 version) {
    return cachedPicture(avatarImages_, QStringLiteral("chat:%1:%2").arg(chatId).arg(version), *api_,
                         QStringLiteral("/chats/%1/avatar").arg(chatId));
}

QCoro::Task<void> Session::setThreadsView(bool on) {
    threadsView_ = on;
    threadsPrompt_ = true;
    notifyChanged();
    LocalStore& store = store_;
    co_await store.setMeta(QStringLiteral("threads_view"), on);
    co_await store.setMeta(QStringLiteral("threads_prompt"), true);
}

QCoro::Task<void> Session::threadsPromptSeen() {
    threadsPrompt_ = true;
    notifyChanged();
    co_await store_.setMeta(QStringLiteral("threads_prompt"), true);
}

QCoro::Task<void> Session::setGroupByType(bool on) {
    groupByType_ = on;
    notifyChanged();
    co_await store_.setMeta(QStringLiteral("group_by_type"), on);
}

QCoro::Task<void> Session::toggleTypeFold(QString key) {
    if (!typeFolds_.remove(key)) typeFolds_.insert(key);
    notifyChanged();
    QStringList keys(typeFolds_.begin(), typeFolds_.end());
    std::sort(keys.begin(), keys.end());
    Json list = Json::array();
    for (const QString& fold : keys) list.push_back(fold.toStdString());
    co_await store_.setMeta(QStringLiteral("type_folds"), std::move(list));
}
